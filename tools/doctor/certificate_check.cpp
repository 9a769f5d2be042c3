// The partition certificates, verified as the tunnel verifies them: under the compiled-in root
// only, each chain position carrying its function code, an expired certificate still accepted.
// Unlike the plug-in, which only says that verification failed, the doctor keeps OpenSSL's
// reason and the position that failed.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/XmConfiguration.h"
#include "tools/doctor/checks.h"
#include "tools/host/partition_certs.h"
#include "tools/pki/pki.h"
#include "tools/version/version.h"

namespace doctor {
namespace {

// The function code each chain position must carry, leaf first.
constexpr std::uint8_t PARTITION_CHAIN[] = {122, 127, 8, 7, 1};
// A certificate that verifies but has fewer than this many whole days left draws a warning instead
// of an OK line.
constexpr int EXPIRY_WARNING_DAYS = 30;

// The deleters let unique_ptr free the OpenSSL objects and close the file on every return path of
// the functions below.
struct x509_deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct stack_deleter {
    // sk_X509_pop_free frees each certificate held in the stack as well as the stack itself, so
    // pushed certificates are owned by the stack.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct store_deleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct store_ctx_deleter {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using x509_ptr = std::unique_ptr<X509, x509_deleter>;
using stack_ptr = std::unique_ptr<STACK_OF(X509), stack_deleter>;

// What went wrong in a verification, kept by the callback.
struct verification_t {
    // Only the first reason the callback meets is kept; later failures in the same chain do not
    // overwrite it.
    std::string reason;
    // Set when any certificate of the chain, the leaf included, has expired; verification then
    // carries on as if it had not.
    bool expired = false;
};

std::string function_mismatch(const std::optional<ximora::pki::function_id_t>& function,
                              int depth) {
    // A depth past the table's end has no code to name, so the message asks for a shorter chain
    // instead; for example, depth 5 against the five-entry table.
    const bool in_chain = static_cast<std::size_t>(depth) < std::size(PARTITION_CHAIN);
    std::string found = "no function extension";
    if (function) {
        found = "function code " + std::to_string(function->code) + " under enterprise number " +
                std::to_string(function->pen);
    }
    return "wrong function code at chain depth " + std::to_string(depth) + ": " + found +
           ", the plug-in needs " +
           (in_chain ? std::to_string(PARTITION_CHAIN[depth]) : std::string("a shorter chain")) +
           " under enterprise number " + std::to_string(version::function_pen());
}

// The plug-in's rule, keeping the first reason it refuses a chain for.
int verify_callback(int ok, X509_STORE_CTX* ctx) {
    auto* result = static_cast<verification_t*>(X509_STORE_CTX_get_app_data(ctx));
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    const auto function = ximora::pki::function_of(X509_STORE_CTX_get_current_cert(ctx));
    // fits needs all of these: a depth inside the table, a function extension, the enterprise
    // number from version::function_pen(), and the code the table holds for that depth; depth 2,
    // for instance, must carry PARTITION_CHAIN[2].
    const bool fits = depth >= 0 && static_cast<std::size_t>(depth) < std::size(PARTITION_CHAIN) &&
                      function && function->pen == version::function_pen() &&
                      function->code == PARTITION_CHAIN[depth];
    const int error = X509_STORE_CTX_get_error(ctx);
    // Expiry is forgiven at any depth: the error is cleared and verification goes on, while
    // expired records it for the report.
    if (ok == 0 && error == X509_V_ERR_CERT_HAS_EXPIRED) {
        result->expired = true;
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    // OpenSSL also calls back with ok set for each certificate it accepts, and with INVALID_CA
    // when a CA certificate is not marked as one; both cases are decided by the function-code rule
    // alone.
    if (ok != 0 || error == X509_V_ERR_INVALID_CA) {
        if (fits) {
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        }
        if (result->reason.empty()) {
            result->reason = function_mismatch(function, depth);
        }
        // The error is set to INVALID_CA and 0 is returned, so a certificate OpenSSL accepted
        // still stops the verification when its function code is wrong.
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_INVALID_CA);
        return 0;
    }
    // Any other error, such as a bad signature or an untrusted issuer, stops verification, and
    // OpenSSL's text is kept along with the depth it failed at.
    if (result->reason.empty()) {
        result->reason = std::string(X509_verify_cert_error_string(error)) + " at chain depth " +
                         std::to_string(depth);
    }
    return 0;
}

stack_ptr read_pem_certs(const std::string& path, std::string& error) {
    std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "r"));
    if (!file) {
        error = std::strerror(errno);
        return {};
    }
    stack_ptr stack(sk_X509_new_null());
    // Certificates are read until PEM_read_X509 returns null, which happens at end of file or at
    // the first block it cannot parse.
    while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        if (sk_X509_push(stack.get(), cert) <= 0) {
            // When the push fails, the stack does not own the certificate, so it is freed here.
            X509_free(cert);
            break;
        }
    }
    // A null pointer with error filled in is returned both for an unopenable file and for one
    // without any certificate.
    if (sk_X509_num(stack.get()) == 0) {
        error = "no PEM certificate in it";
        return {};
    }
    return stack;
}

std::string common_name(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    // Only the first commonName entry of the subject is read; a subject without one gives an empty
    // string.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    // std::max clamps a negative ASN1_STRING_length to zero before it becomes a size.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                       static_cast<std::size_t>(std::max(0, ASN1_STRING_length(cn))));
}

// From now until the certificate's end, in whole days and the seconds beyond them; both are
// negative once it has ended, the days zero in its first or last day.
struct time_left_t {
    int days = 0;
    int seconds = 0;
    bool ended() const { return days < 0 || seconds < 0; }
};

time_left_t time_left(X509* cert) {
    time_left_t left;
    // A null from argument makes ASN1_TIME_diff measure from the current time; the returned days
    // and seconds carry the same sign.
    ASN1_TIME_diff(&left.days, &left.seconds, nullptr, X509_get0_notAfter(cert));
    return left;
}

verification_t verify(X509* leaf, STACK_OF(X509) * intermediates) {
    verification_t result;
    // Only the compiled-in root goes into the store as trusted; the CA file's certificates are
    // passed as untrusted intermediates, so no file can add a trust anchor.
    const auto root_der = version::built_in_root();
    const unsigned char* cursor = root_der.data();
    x509_ptr root(d2i_X509(nullptr, &cursor, static_cast<long>(root_der.size())));
    std::unique_ptr<X509_STORE, store_deleter> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, store_ctx_deleter> ctx(X509_STORE_CTX_new());
    if (!root || !store || !ctx || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates) != 1) {
        result.reason = "cannot set up the verification";
        return result;
    }
    // The callback finds result through the context's app data, so result must outlive
    // X509_verify_cert, which it does as a local of this function.
    X509_STORE_CTX_set_app_data(ctx.get(), &result);
    X509_STORE_CTX_set_verify_cb(ctx.get(), verify_callback);
    // If verification failed without the callback naming a reason, OpenSSL's final error text is
    // used; an empty reason therefore means the chain was accepted.
    if (X509_verify_cert(ctx.get()) != 1 && result.reason.empty()) {
        result.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    }
    return result;
}

}  // namespace

std::vector<partition_t> check_certificates(Report& report) {
    const XmConfiguration config;
    std::vector<partition_t> verified;
    const std::string ca_path = config.GetXtcPartitionCAPath();
    const std::string ca_origin = origin_of(SECTION_XTC, "PartitionCAPath");
    std::string error;
    stack_ptr intermediates = read_pem_certs(ca_path, error);
    if (!intermediates) {
        report.fail("CA file", (ca_path.empty() ? std::string("none") : ca_path) + ": " + error,
                    ca_origin,
                    "set PartitionCAPath in XTC to the CA file of the deployment (PEM, the "
                    "domain's certificate first)");
        // An empty stack replaces the missing CA file so that each partition certificate is still
        // verified and reported, now with no intermediates at all.
        intermediates.reset(sk_X509_new_null());
    } else {
        report.ok("CA file",
                  ca_path + ", " + std::to_string(sk_X509_num(intermediates.get())) +
                      " certificate(s), domain '" +
                      common_name(sk_X509_value(intermediates.get(), 0)) + "'",
                  ca_origin);
    }
    const auto paths = config.GetXtcPartitionCertPaths();
    if (paths.empty()) {
        report.fail("partition certificates", "none", origin_of(SECTION_XTC, "PartitionCertPath00"),
                    "set PartitionCertPath00 (then 01, 02, ...) in XTC to each partition's "
                    "certificate");
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The key is rebuilt from the position in the list: i = 3 gives PartitionCertPath03, and i
        // = 12 gives PartitionCertPath12.
        const std::string key =
            std::string("PartitionCertPath") + (i < 10 ? "0" : "") + std::to_string(i);
        const std::string check = std::string("certificate ") + key;
        stack_ptr leaf = read_pem_certs(paths[i], error);
        if (!leaf) {
            report.fail(
                check, paths[i] + ": " + error, "file",
                std::string("correct ") + key + " in XTC, or install the certificate there");
            continue;
        }
        // Only the first certificate of a partition file is verified, as the leaf.
        X509* cert = sk_X509_value(leaf.get(), 0);
        const auto serial = host::partition_serial_of(paths[i]);
        const auto result = verify(cert, intermediates.get());
        const std::string who =
            paths[i] + ", partition " + (serial ? std::to_string(*serial) : std::string("?"));
        // Verification is reported before the serial check, so a bad chain is named even when the
        // common name is not a serial.
        if (!result.reason.empty()) {
            report.fail(check, who + ": " + result.reason, "file",
                        "install the certificate issued for this deployment under this build's "
                        "trust root (ximora-host --version shows its fingerprint), with the CA "
                        "file that issued it");
            continue;
        }
        if (!serial) {
            report.fail(check, paths[i] + ": its common name is not a partition serial number",
                        "file", "use the partition's own certificate");
            continue;
        }
        const auto left = time_left(cert);
        // Example: days = -3 gives "expired 3 day(s) ago"; an end passed a few hours ago leaves
        // days 0 with negative seconds, hence "less than a day".
        std::string validity = !left.ended() ? "valid for " + std::to_string(left.days) + " day(s)"
                               : left.days == 0
                                   ? std::string("expired less than a day ago")
                                   : "expired " + std::to_string(-left.days) + " day(s) ago";
        // The verification also counts the certificate's own end among the chain's.
        if (!left.ended() && result.expired) {
            validity += ", but a CA certificate of its chain has expired";
        }
        // The plug-in accepts an expired certificate, so the deployment works today: a warning,
        // and the tunnel check below shows whether the service agrees.
        if (left.ended() || result.expired) {
            report.warn(check, who + ", " + validity, "file",
                        "renew it: the plug-in still accepts it, the service need not");
        } else if (left.days < EXPIRY_WARNING_DAYS) {
            report.warn(check, who + ", " + validity, "file", "renew it before it expires");
        } else {
            report.ok(check, who + ", " + validity);
        }
        // Certificates that draw an expiry warning are still returned, because the plug-in accepts
        // them and the tunnel checks can use them.
        verified.push_back({paths[i], *serial});
    }
    return verified;
}

}  // namespace doctor
