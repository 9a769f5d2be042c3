#include "config/tls_policy.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

const int TLS_PROTOCOL_VERSION = TLS1_2_VERSION;

// OpenSSL 1.1 and later always use single-use (EC)DH keys and define the first two bits as 0,
// so only SSL_OP_NO_COMPRESSION still has to be asked for; the names stay so the intent
// survives a library change. OpenSSL keeps the last record it decrypted unless asked to wipe
// it: a token reply's would stay there.
const std::uint64_t TLS_CONNECTION_OPTIONS = SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
                                             SSL_OP_NO_COMPRESSION | SSL_OP_CLEANSE_PLAINTEXT;

const unsigned int TLS_HOST_CHECK_FLAGS = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

namespace {

const char* const CONFIGURED_DESCRIPTION = "file specified by CA bundle file";
const char* const BUILT_IN_DESCRIPTION = "built-in search path for system CA bundles";
const char* const NO_SYSTEM_BUNDLE =
    "No system CA bundle found using built-in search path. Specify with SSLClientSideVerifyFile";

using file_ptr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;

// The same kind of context the clients load the bundle into.
ssl_ctx_ptr new_client_context() {
    ssl_ctx_ptr context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (context) {
        SSL_CTX_set_min_proto_version(context.get(), TLS_PROTOCOL_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), TLS_PROTOCOL_VERSION);
    }
    return context;
}

std::optional<std::string> load_failure(const std::string& path) {
    ssl_ctx_ptr context = new_client_context();
    ERR_clear_error();
    if (context && SSL_CTX_load_verify_locations(context.get(), path.c_str(), nullptr) == 1) {
        return std::nullopt;
    }
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) {
        return std::nullopt;  // nothing to report: the clients will not fail on it either
    }
    const char* reason = ERR_reason_error_string(error);
    return std::string("load_verify_file: ") + (reason != nullptr ? reason : "unknown error");
}

}  // namespace

std::optional<std::string> isCAFileValid(const std::string& path, const std::string& description) {
    if (path.empty()) {
        return "Unspecified " + description;
    }
    errno = 0;
    const file_ptr file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) {
        const int error = errno;
        return "Unable to open " + description + " (" + path + ") for reading" + ", " +
               std::generic_category().message(error);
    }
    return load_failure(path);
}

ca_bundle_choice_t choose_ca_bundle(const std::string& configured, std::string_view root) {
    if (!configured.empty()) {
        auto problem = isCAFileValid(configured, CONFIGURED_DESCRIPTION);
        return {problem ? std::string() : configured, std::move(problem)};
    }
    for (const char* location : SYSTEM_CA_BUNDLES) {
        std::string path = std::string(root) + location;
        if (!isCAFileValid(path, BUILT_IN_DESCRIPTION)) {
            return {std::move(path), std::nullopt};
        }
    }
    return {std::string(), NO_SYSTEM_BUNDLE};
}
