/*
 * Reads a partition serial number from a PEM certificate's first common name and pairs each
 * configured certificate path with it, so that a serial can be traced back to its file. The file
 * and the OpenSSL certificate are held by unique_ptr, so every early return releases them.
 */
#include "tools/host/partition_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "config/XmConfiguration.h"

namespace host {
namespace {

struct x509_deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Longer names cannot be a 64-bit serial number; the plug-in cuts them the same way.
constexpr std::size_t SERIAL_MAX_CHARS = 20;

}  // namespace

std::optional<std::uint64_t> partition_serial_of(const std::string& pem_path) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(pem_path.c_str(), "r"));
    if (!file) {
        return std::nullopt;
    }
    // Only the first certificate in the file is read; a file that holds no PEM certificate gives
    // nullopt.
    std::unique_ptr<X509, x509_deleter> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        return std::nullopt;
    }
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Starting the search at -1 gives the subject's first common-name entry.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    if (cn == nullptr || ASN1_STRING_length(cn) < 0) {
        return std::nullopt;
    }
    // Longer names are cut, so a 25-character name is read by its first 20 characters.
    const auto length =
        std::min(static_cast<std::size_t>(ASN1_STRING_length(cn)), SERIAL_MAX_CHARS);
    return stringToOptional<std::uint64_t>(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), length));
}

std::vector<partition_cert_t> configured_partition_certs() {
    std::vector<partition_cert_t> certs;
    for (auto& path : XmConfiguration().GetXtcPartitionCertPaths()) {
        // The serial is read before the path is moved into the list; an unreadable file still gets
        // an entry, one with no serial.
        auto serial = partition_serial_of(path);
        certs.push_back({std::move(path), serial});
    }
    return certs;
}

std::string certificate_path_of(const std::vector<partition_cert_t>& certs, std::uint64_t serial) {
    for (const auto& cert : certs) {
        // An entry without a serial never compares equal, and the first match wins.
        if (cert.serial == serial) {
            return cert.path;
        }
    }
    return {};
}

}  // namespace host
