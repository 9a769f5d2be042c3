// Linked into the test programs that mint deployments: one RSA key per size and role for the
// whole program instead of a new one for every test's TLS server and challenge chain.
#include "tools/pki/pki.h"

namespace {

const bool s_shared = (ximora::pki::share_rsa_keys_for_testing(), true);

}  // namespace
