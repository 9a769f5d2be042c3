// What the other families need of the sessions: the session a command names, the end of one
// session, of an application's sessions and of what a session runs, a login challenge's answer
// opened, and the challenge chain the answers are encrypted under.
#include "service/hsm_sessions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "service/crypto.h"
#include "tools/pki/pki.h"

namespace service {
namespace {

using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// The plaintext of a login answer, wiped by the caller; false when it does not decrypt.
bool oaep_decrypt(EVP_PKEY* key, std::span<const std::uint8_t> encrypted, bytes& plain) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) <= 0) {
        return false;
    }
    std::size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, encrypted.data(), encrypted.size()) <= 0) {
        return false;
    }
    plain.assign(length, 0);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, encrypted.data(), encrypted.size()) <=
        0) {
        // On failure the partly written plaintext is wiped before the buffer is emptied, so no
        // decrypted bytes remain in it.
        crypto::wipe(plain);
        plain.clear();
        return false;
    }
    // The first call gives only an upper bound; this trims the buffer to the length the second
    // call reported.
    plain.resize(length);
    return true;
}

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // This throws rather than returning empty bytes, so load_challenge_chain fails with the
        // name of the missing file.
        throw std::runtime_error("missing file " + path.string());
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The session's searches and operations, with their saved contexts, go first. Erasing a handle
// that is not in the map leaves the sessions unchanged.
void close_session_record(partition_t& partition, std::uint32_t handle) {
    end_searches_of(partition, handle);
    end_operations_of(partition, handle);
    partition.state().sessions.erase(handle);
}

std::size_t end_app_sessions(partition_t& partition, const app_id_t& app) {
    auto& sessions = partition.state().sessions;
    // Handles are gathered first because close_session_record erases from this same map, which
    // would invalidate the loop's iterator.
    std::vector<std::uint32_t> closing;
    for (const auto& [handle, record] : sessions) {
        if (record.app == app) {
            closing.push_back(handle);
        }
    }
    for (auto handle : closing) {
        close_session_record(partition, handle);
    }
    // Both counters move once per call, and only when something ended. For example, an application
    // with three sessions returns 3 and bumps each counter once; one with none returns 0 and bumps
    // nothing.
    if (!closing.empty()) {
        partition.bump_version();
        partition.bump_app_sessions(app);
    }
    return closing.size();
}

session_record_t* session_of(command_t& command) {
    auto& sessions = command.partition.state().sessions;
    auto it = sessions.find(command.word0());
    // A handle that is open for another application counts as not open, so a command can reach
    // only its own application's sessions.
    if (it == sessions.end() || it->second.app != command.app_id()) {
        return nullptr;
    }
    return &it->second;
}

void end_searches_of(partition_t& partition, std::uint32_t session) {
    auto& searches = partition.state().searches;
    // erase returns the following element, so the iterator advances by hand only when nothing was
    // erased.
    for (auto it = searches.begin(); it != searches.end();) {
        if (it->second.session == session) {
            partition.forget_saved_context(it->first);
            it = searches.erase(it);
        } else {
            ++it;
        }
    }
}

void end_operations_of(partition_t& partition, std::uint32_t session) {
    auto& operations = partition.state().operations;
    for (auto it = operations.begin(); it != operations.end();) {
        if (it->second.session == session) {
            partition.forget_saved_context(it->first);
            it = operations.erase(it);
        } else {
            ++it;
        }
    }
}

// The challenge is compared in constant time; the caller compares the secret likewise.
std::uint32_t open_challenge_answer(command_t& command, const bytes& challenge,
                                    std::span<const std::uint8_t> encrypted,
                                    crypto::secret_bytes& secret) {
    const auto& chain = command.hsm.options().challenge_chain;
    // Without an outstanding challenge or a configured chain, the answer is refused before any
    // decryption is tried.
    if (challenge.empty() || !chain) {
        return ORVA_RET_DATA_INVALID;
    }
    bytes plain;
    if (!oaep_decrypt(chain->leaf_key.get(), encrypted, plain)) {
        return ORVA_RET_DATA_INVALID;
    }
    // The plaintext must begin with the whole challenge. For example, a 32-byte challenge and a
    // 48-byte plaintext match on the first 32 bytes, and the last 16 become the secret. A
    // plaintext exactly as long as the challenge yields an empty secret.
    const bool answered = plain.size() >= challenge.size() &&
                          CRYPTO_memcmp(plain.data(), challenge.data(), challenge.size()) == 0;
    if (answered) {
        secret = crypto::secret_bytes(std::span(plain).subspan(challenge.size()));
    }
    // The plaintext is wiped whether or not it answered, since it holds the secret too.
    crypto::wipe(plain);
    return answered ? ORVA_RET_OK : ORVA_RET_DATA_INVALID;
}

std::shared_ptr<const challenge_chain_t> load_challenge_chain(const std::filesystem::path& dir) {
    // A missing directory means no chain, so open_challenge_answer refuses every answer. A
    // directory that exists must hold all four files.
    if (!std::filesystem::is_directory(dir)) {
        return nullptr;
    }
    auto chain = std::make_shared<challenge_chain_t>();
    chain->leaf = read_file(dir / "leaf.der");
    chain->second = read_file(dir / "8.der");
    chain->third = read_file(dir / "7.der");
    chain->leaf_key = ximora::pki::load_key(dir / "leaf.key");
    // The key must be RSA because oaep_decrypt applies RSA-OAEP padding to it.
    if (!chain->leaf_key || EVP_PKEY_is_a(chain->leaf_key.get(), "RSA") != 1) {
        throw std::runtime_error("not an RSA private key: " + (dir / "leaf.key").string());
    }
    return chain;
}

}  // namespace service
