/*
 * Loads the service's key material at start-up from one directory. Each partition-<serial>.key
 * file and its .pem certificate become one partition entry, and tls/server.pem and tls/server.key
 * must sit beside them. load_pki_dir() scans the directory and load_partition() validates each
 * pair. Any problem is thrown as start_error naming the path, so a bad directory stops start-up
 * instead of yielding partial material.
 */
#include "service/pki_dir.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "tools/pki/pki.h"

namespace service {
namespace {

constexpr std::string_view PARTITION_PREFIX = "partition-";
constexpr std::string_view KEY_SUFFIX = ".key";

// Only decimal digits may sit between the prefix and the suffix. "partition-42.key" gives 42 and
// "partition-007.key" gives 7, while "partition-.key", "partition-4a.key" or a value beyond 64
// bits give nullopt.
std::optional<std::uint64_t> serial_of(const std::string& file_name) {
    std::string_view name = file_name;
    if (!name.starts_with(PARTITION_PREFIX) || !name.ends_with(KEY_SUFFIX)) {
        return std::nullopt;
    }
    name = name.substr(PARTITION_PREFIX.size(),
                       name.size() - PARTITION_PREFIX.size() - KEY_SUFFIX.size());
    std::uint64_t serial = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), serial);
    if (name.empty() || error != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return serial;
}

// Takes the raw bytes of the first CN entry without charset conversion; a certificate without a CN
// gives an empty string, which never equals a serial.
std::string common_name(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// The issuer's common name in UTF-8: the partition certificate is issued by the CA that
// names the deployment's domain, which clients send as their Domain-ID.
std::optional<std::string> issuer_domain(X509* cert) {
    X509_NAME* issuer = X509_get_issuer_name(cert);
    const int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer, so the bytes are copied into a std::string and the
    // buffer is freed with OPENSSL_free.
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index)));
    if (length < 0) {
        return std::nullopt;
    }
    std::string domain(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return domain;
}

partition_key_t load_partition(const std::filesystem::path& key_path, std::uint64_t serial) {
    auto cert_path = key_path;
    // The certificate is the key path with .pem in place of .key, for example partition-42.pem.
    cert_path.replace_extension(".pem");
    if (!std::filesystem::exists(cert_path)) {
        throw start_error("missing certificate " + cert_path.string() + " for " +
                          key_path.string());
    }
    partition_key_t partition{serial, nullptr, std::nullopt};
    ximora::pki::x509_ptr cert;
    try {
        partition.key = ximora::pki::load_key(key_path);
        cert = ximora::pki::load_cert(cert_path);
    } catch (const std::runtime_error& error) {
        // Loader failures are rethrown as start_error, so every start-up problem reaches the
        // caller as one exception type.
        throw start_error(error.what());
    }
    if (!crypto::is_p384_private_key(partition.key.get())) {
        throw start_error("not an EC P-384 private key: " + key_path.string());
    }
    if (X509_check_private_key(cert.get(), partition.key.get()) != 1) {
        throw start_error(key_path.string() + " does not match " + cert_path.string());
    }
    // The CN must be the serial in plain decimal, so partition-007.key needs the CN "7", not
    // "007".
    if (common_name(cert.get()) != std::to_string(serial)) {
        throw start_error("the common name of " + cert_path.string() + " is not " +
                          std::to_string(serial));
    }
    // A missing or unconvertible issuer CN leaves domain as nullopt; header_disagreement checks
    // Domain-ID only when it is given a domain.
    partition.domain = issuer_domain(cert.get());
    return partition;
}

void require_file(const std::filesystem::path& path) {
    if (!std::filesystem::is_regular_file(path)) {
        throw start_error("missing file " + path.string());
    }
}

}  // namespace

pki_material_t load_pki_dir(const std::filesystem::path& dir) {
    std::error_code error;
    // The error_code overloads keep a filesystem failure from throwing its own exception type; a
    // read error is reported once the loop has ended.
    if (!std::filesystem::is_directory(dir, error)) {
        throw start_error("no such PKI directory: " + dir.string());
    }
    pki_material_t material;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        // Files whose names do not fit partition-<serial>.key are ignored, including the .pem
        // certificates.
        if (auto serial = serial_of(entry.path().filename().string())) {
            material.partitions.push_back(load_partition(entry.path(), *serial));
        }
    }
    if (error) {
        throw start_error("cannot read " + dir.string() + ": " + error.message());
    }
    if (material.partitions.empty()) {
        throw start_error("no partition-<serial>.key in " + dir.string());
    }
    // Directory iteration order is unspecified, so the partitions are sorted by serial to give a
    // stable order.
    std::sort(material.partitions.begin(), material.partitions.end(),
              [](const auto& a, const auto& b) { return a.serial < b.serial; });
    material.tls_certificate = dir / "tls" / "server.pem";
    material.tls_key = dir / "tls" / "server.key";
    require_file(material.tls_certificate);
    require_file(material.tls_key);
    return material;
}

}  // namespace service
