/*
 * Plays the HSM behind the REST driver in tests: rest_send hands each command to a process-wide
 * transport function, which hsm::install points at the instance after loading the xtc state with
 * the public halves of its partition keys. An open request gets a fresh token and tunnel key,
 * sealed under a key derived by ECDH from the partition key and the client's point. Later requests
 * are found by token, decrypted, recorded in received_ and answered as the script says. mutex_
 * guards the script, records, tunnel keys and open count, so tests may read them while plug-in
 * threads send; uninstall clears both transport and state.
 */
#include "tests/support/fake_hsm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

#include "config/codes.h"
#include "config/wire.h"
#include "plugin/plugin_state.h"
#include "plugin/send_path.h"
#include "rest/rest_driver.h"
#include "xtc/crypto.h"
#include "xtc/envelope.h"
#include "xtc/xtc.h"

namespace fake {
namespace {

constexpr std::uint32_t XTC_REQ = 0x102;
constexpr std::uint32_t XTC_RSP = 0x103;
constexpr std::uint32_t XTC_OPEN_REQ = 0x106;
constexpr std::uint32_t XTC_OPEN_RSP = 0x107;
constexpr std::size_t POINT_SIZE = 97;

xtc::pkey_handle public_key_from_point(std::span<const std::uint8_t> point) {
    // The OSSL_PARAM constructors take non-const pointers, hence the casts.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp384r1"),
                                         0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // Any failure returns a null handle rather than throwing.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        return nullptr;
    }
    return xtc::pkey_handle(key, EVP_PKEY_free);
}

xtc::pkey_handle public_half(const xtc::pkey_handle& key) {
    // The buffer has to hold the whole encoded point; a larger one makes the get fail and the
    // function throw.
    unsigned char point[POINT_SIZE];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length) != 1) {
        throw std::runtime_error("no public point");
    }
    // Rebuilding from the point alone gives a key with only the public part, so the xtc state
    // never receives a private key.
    return public_key_from_point({point, length});
}

std::vector<std::uint8_t> random_vector(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    xtc::random_bytes(bytes);
    return bytes;
}

// The reply as the REST driver hands it on: a body larger than the response buffer the
// command offered is refused, whatever it holds.
std::uint32_t deliver(cmd_t& cmd, std::vector<std::uint8_t> reply) {
    if (reply.size() > cmd.response.size()) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    cmd.response = std::move(reply);
    return 0;
}

// Process-wide: one installed transport serves every thread that sends.
std::mutex s_transport_mutex;  // guards s_transport
transport_t s_transport;

transport_t current_transport() {
    std::lock_guard lock(s_transport_mutex);
    // Returns a copy so the transport runs with this mutex released, and set_transport need not
    // wait for a call in flight.
    return s_transport;
}

}  // namespace

void set_transport(transport_t transport) {
    std::lock_guard lock(s_transport_mutex);
    s_transport = std::move(transport);
}

hsm::hsm(std::map<std::uint64_t, xtc::pkey_handle> partition_keys)
    : keys_(std::move(partition_keys)) {}

xtc::pkey_handle hsm::make_key() {
    return xtc::create_ec_key(xtc::XTC_CURVE);
}

void hsm::install(std::uint64_t timeout) {
    std::unordered_map<std::uint64_t, xtc::pkey_handle> public_keys;
    // Only the public halves go to the xtc state; keys_ keeps the private keys for answer_open.
    for (const auto& [serial, key] : keys_) {
        public_keys.emplace(serial, public_half(key));
    }
    set_xtc_state(xtc::make_state(timeout, std::move(public_keys)));
    install_transport();
}

void hsm::install_transport() {
    // The function captures this, so the hsm must be uninstalled before it is destroyed.
    set_transport([this](cmd_t& cmd) { return transport(cmd); });
}

void hsm::uninstall() {
    // With the transport cleared, rest_send answers RC_GENERAL_ERROR and rest_initialize false
    // from here on.
    set_transport(nullptr);
    set_xtc_state(nullptr);
}

void hsm::set_script(script_t script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void hsm::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
    // shrink_to_fit releases the vector's capacity as well as its elements.
    received_.shrink_to_fit();
}

std::vector<received_t> hsm::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

int hsm::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::uint32_t hsm::transport(cmd_t& cmd) {
    // Both request layouts keep the message type at req_v1::TYPE; a missing type reads as 0 and
    // reaches the throw.
    switch (wire::get_u32(cmd.request, xtc::req_v1::TYPE).value_or(0)) {
        case XTC_OPEN_REQ:
            return answer_open(cmd);
        case XTC_REQ:
            return answer_command(cmd);
        default:
            throw std::runtime_error("fake hsm: unexpected message type");
    }
}

std::uint32_t hsm::answer_open(cmd_t& cmd) {
    namespace req = xtc::open_req_v1;
    namespace rsp = xtc::open_rsp_v1;
    const std::uint64_t serial = *wire::get_u64(cmd.request, req::SERIAL);
    // at throws for a serial the hsm was not built with.
    auto own = keys_.at(serial);
    auto peer = public_key_from_point(
        *wire::get_bytes(cmd.request, req::POINT, *wire::get_u32(cmd.request, req::POINT_LENGTH)));
    std::uint8_t z[xtc::ECDH_SECRET_SIZE];
    std::uint8_t k[xtc::XTC_KEY_SIZE];
    // k depends on the shared secret, the request's nonce and the serial; the client must derive
    // the same k to open the sealed part.
    if (xtc::do_ecdh(peer, own, z, sizeof z) != sizeof z ||
        xtc::xtc_kdf(z, sizeof z, cmd.request.data() + req::NONCE, xtc::NONCE_SIZE, serial, k) !=
            static_cast<int>(sizeof k)) {
        throw std::runtime_error("fake hsm: key agreement failed");
    }
    // The token names the tunnel in later requests; the key is what both sides then use for GCM.
    auto token = random_vector(xtc::TOKEN_SIZE);
    auto key = random_vector(xtc::KEY_SIZE);
    std::vector<std::uint8_t> reply(rsp::SIZE, 0);
    if (!wire::put_u32(reply, rsp::TYPE, XTC_OPEN_RSP) ||
        !wire::put_bytes(reply, rsp::TOKEN, token) || !wire::put_bytes(reply, rsp::KEY, key) ||
        !wire::put_u32(reply, rsp::TOKEN_LENGTH, xtc::TOKEN_SIZE) ||
        !wire::put_u32(reply, rsp::KEY_LENGTH, xtc::KEY_SIZE)) {
        throw std::runtime_error("fake hsm: open reply field outside the reply");
    }
    // Each reply gets a fresh random IV; the sealed region is encrypted in place under k with no
    // AAD, its tag written at rsp::TAG.
    xtc::random_bytes(std::span(reply).subspan(rsp::IV, xtc::GCM_IV_SIZE));
    xtc::encrypt_gcm(reply.data() + rsp::SEALED, rsp::SEALED_SIZE, nullptr, 0, k,
                     reply.data() + rsp::IV, reply.data() + rsp::SEALED, reply.data() + rsp::TAG);
    {
        std::lock_guard lock(mutex_);
        // A repeated token replaces the earlier key; opens_ counts every answered open, including
        // one deliver then refuses.
        tunnel_keys_[token] = key;
        ++opens_;
    }
    return deliver(cmd, std::move(reply));
}

std::uint32_t hsm::answer_command(cmd_t& cmd) {
    namespace req = xtc::req_v1;
    namespace rsp = xtc::rsp_v1;
    std::vector<std::uint8_t> token(cmd.request.begin() + req::TOKEN,
                                    cmd.request.begin() + req::TOKEN + xtc::TOKEN_SIZE);
    std::vector<std::uint8_t> key;
    script_t script;
    {
        std::lock_guard lock(mutex_);
        // at throws for a token that no open has issued.
        key = tunnel_keys_.at(token);
        // The script is copied under the lock and called after release, so set_script may replace
        // it while a call runs.
        script = script_;
    }
    const int length = static_cast<int>(cmd.request.size() - req::ENCRYPTED);
    std::uint8_t* data = cmd.request.data() + req::ENCRYPTED;
    // Decrypts in place from req::ENCRYPTED to the end, checked against the AAD; any length other
    // than the input's counts as failure.
    if (xtc::decrypt_gcm(data, length, cmd.request.data() + req::AAD, req::AAD_SIZE, key.data(),
                         cmd.request.data() + req::IV, data,
                         cmd.request.data() + req::TAG) != length) {
        throw std::runtime_error("fake hsm: request does not authenticate");
    }
    // The record holds the plaintext from COMMAND on and the response capacity the caller offered,
    // so tests can check both.
    received_t received{cmd.partition,
                        *wire::get_u32(cmd.request, req::COMMAND),
                        *wire::get_u64(cmd.request, req::SEQUENCE),
                        {cmd.request.begin() + req::COMMAND, cmd.request.end()},
                        cmd.response.size()};
    {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
    }
    // Without a script the answer is a default reply_t.
    reply_t answer = script ? script(received) : reply_t{};
    // A transport failure goes back as the call's code with no response written.
    if (answer.transport_failure != 0) {
        return answer.transport_failure;
    }
    // empty gives a successful call with a zero-length response.
    if (answer.empty) {
        cmd.response.clear();
        return 0;
    }
    // The encrypted span runs from SEQUENCE through the body, so its length is the fixed distance
    // BODY − SEQUENCE plus the body size; that length is written to LENGTH.
    const std::size_t encrypted = rsp::BODY - rsp::SEQUENCE + answer.body.size();
    std::vector<std::uint8_t> reply(rsp::SEQUENCE + encrypted, 0);
    if (!wire::put_u32(reply, rsp::TYPE, XTC_RSP) ||
        !wire::put_u32(reply, rsp::LENGTH, static_cast<std::uint32_t>(encrypted)) ||
        !wire::put_u64(reply, rsp::SEQUENCE, received.sequence) ||
        !wire::put_u32(reply, rsp::RESULT, answer.result) ||
        !wire::put_bytes(reply, rsp::BODY, answer.body)) {
        throw std::runtime_error("fake hsm: reply field outside the reply");
    }
    xtc::random_bytes(std::span(reply).subspan(rsp::IV, xtc::GCM_IV_SIZE));
    xtc::encrypt_gcm(reply.data() + rsp::SEQUENCE, static_cast<int>(encrypted),
                     reply.data() + rsp::AAD, rsp::AAD_SIZE, key.data(), reply.data() + rsp::IV,
                     reply.data() + rsp::SEQUENCE, reply.data() + rsp::TAG);
    // clear_tail is appended after sealing, so it lies outside the encrypted span and the LENGTH
    // field.
    reply.insert(reply.end(), answer.clear_tail.begin(), answer.clear_tail.end());
    // With the tail counted, the reply can exceed the offered buffer and be refused by deliver.
    return deliver(cmd, std::move(reply));
}

}  // namespace fake

// The transport as the send path sees it, standing in for the REST driver.
std::uint32_t rest_send(cmd_t& cmd) {
    auto transport = fake::current_transport();
    // With no transport installed every send fails with RC_GENERAL_ERROR.
    return transport ? transport(cmd) : RC_GENERAL_ERROR;
}

bool rest_initialize(const std::vector<std::uint64_t>&) {
    // Initialisation succeeds only while a transport is installed; the serial list is not used.
    return static_cast<bool>(fake::current_transport());
}

bool rest_finalize() {
    // Nothing to release here; the transport stays until uninstall.
    return true;
}
