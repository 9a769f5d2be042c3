// The CA bundle that every TLS client of the process trusts, settled once.

#include <mutex>

#include "config/XmConfiguration.h"
#include "config/tls_policy.h"
#include "rest/ca_bundle.h"

namespace {

// Settled once by the first getCAFile, then only read; kept by a forked child.
std::once_flag s_choice_once;  // guards s_choice
ca_bundle_choice_t s_choice;

}  // namespace

std::optional<std::string> getCAFile(std::string& path) {
    std::call_once(s_choice_once,
                   [] { s_choice = choose_ca_bundle(XmConfiguration().GetRestCABundleFile()); });
    path = s_choice.path;
    return s_choice.problem;
}

std::optional<std::string> isValidSSLClientConfiguration() {
    std::string ignored;
    return getCAFile(ignored);
}
