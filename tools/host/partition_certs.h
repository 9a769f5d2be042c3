#pragma once
// The partition certificates the configuration names, read with the plug-in's own settings
// code, each with the partition serial number its common name gives: how the tools tie a
// container to its partition and to the file an operator wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct partition_cert_t {
    std::string path;
    std::optional<std::uint64_t> serial;  // none: unreadable, or no serial as common name
};

/// The certificates of PartitionCertPath00, 01, ... in key order, as the plug-in lists them.
std::vector<partition_cert_t> configured_partition_certs();

/// The serial number a PEM certificate's first common name gives, as the plug-in reads it.
std::optional<std::uint64_t> partition_serial_of(const std::string& pem_path);

/// The path of the configured certificate of partition `serial`; empty when none.
std::string certificate_path_of(const std::vector<partition_cert_t>& certs, std::uint64_t serial);

}  // namespace host
