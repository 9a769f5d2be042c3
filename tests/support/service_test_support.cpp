/*
 * Implements the test client's side of the tunnel from the offsets below. open() sends a 312-byte
 * request carrying a fresh ephemeral P-384 point and nonce, derives a sealing key by ECDH and the
 * tunnel KDF, and takes the 64-byte token and 32-byte key from the sealed reply. send() then
 * numbers each command, wrap() seals it under that key with the token in the authenticated header,
 * and read_reply() opens the reply and checks it against the number sent. headers_for() derives
 * the HTTP headers from the command tables; the remaining helpers parse vectors, build keys and
 * mint a temporary PKI directory.
 */
#include "tests/support/service_test_support.h"

#include <ostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include "service/crypto.h"
#include "tests/support/service_client_tables.h"
#include "tools/pki/pki.h"

namespace service_test {
namespace {

// Request layout, as the client lays it out.
constexpr std::size_t PREFIX_LIMIT = 0;
constexpr std::size_t PREFIX_WORD1 = 4;
constexpr std::size_t PREFIX_WORD3 = 12;
constexpr std::uint32_t PREFIX_WORD1_VALUE = 600000;
// Request offsets: the 64-byte token at 24, the 16-byte IV at 88 and tag at 104, then the
// encrypted part from 120 (expiry, sequence, the command at 136). The open request instead carries
// its point from 176, a 16-byte nonce at 280, both lengths and the serial, 312 bytes in all.
constexpr std::size_t TYPE = 16;
constexpr std::size_t LENGTH = 20;
constexpr std::size_t TOKEN = 24;
constexpr std::size_t IV = 88;
constexpr std::size_t TAG = 104;
constexpr std::size_t EXPIRY = 120;
constexpr std::size_t SEQUENCE = 128;
constexpr std::size_t COMMAND = 136;
constexpr std::size_t ENCRYPTED_FROM = 120;
constexpr std::size_t POINT = 176;
constexpr std::size_t NONCE = 280;
constexpr std::size_t POINT_LENGTH = 296;
constexpr std::size_t NONCE_LENGTH = 300;
constexpr std::size_t SERIAL = 304;
constexpr std::size_t OPEN_SIZE = 312;
constexpr std::size_t OPEN_REPLY_SIZE = 224;

// Reply layout.
constexpr std::size_t RSP_STATUS = 24;
// Reply offsets: IV at 32, tag at 48, plaintext from 64 with sequence, result at 72 and body from
// 76. The 224-byte open reply seals 112 bytes from 76: the token at their start, the key at 140,
// and their lengths at 172 and 176.
constexpr std::size_t RSP_IV = 32;
constexpr std::size_t RSP_TAG = 48;
constexpr std::size_t RSP_SEQUENCE = 64;
constexpr std::size_t RSP_RESULT = 72;
constexpr std::size_t RSP_BODY = 76;
constexpr std::size_t OPEN_SEALED = 76;
constexpr std::size_t OPEN_SEALED_SIZE = 112;
constexpr std::size_t OPEN_KEY = 140;
constexpr std::size_t OPEN_TOKEN_LENGTH = 172;
constexpr std::size_t OPEN_KEY_LENGTH = 176;
constexpr std::size_t OPEN_TAG = 188;
constexpr std::size_t OPEN_IV = 204;

// Copies N bytes from `offset` without a bounds check, so callers make sure offset + N fits in
// `buffer` first.
template <std::size_t N>
std::array<std::uint8_t, N> array_at(const bytes& buffer, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

constexpr std::uint32_t GET_CODE = 0x02;
constexpr std::size_t COMMAND_WORD0 = 36;  // within the HSM command

// The first entry with that code, or nullptr, which callers print as UNKNOWN.
const char* name_in(std::span<const tables::name_t> table, std::uint32_t code) {
    for (const auto& entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

bool listed(std::span<const std::uint32_t> codes, std::uint32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The COMMAND header value: the table name, or "UNKNOWN (7)" in decimal for a code 7 the table
// lacks; for GET the item named by word0 follows after a colon.
std::string command_header(std::uint32_t code, std::uint32_t item) {
    const char* name = name_in(tables::COMMAND_NAMES, code);
    std::string value = name ? name : "UNKNOWN (" + std::to_string(code) + ")";
    if (code == GET_CODE) {
        const char* item_name = name_in(tables::GET_ITEM_NAMES, item);
        value += std::string(":") + (item_name ? item_name : "UNKNOWN");
    }
    return value;
}

// SHA-256 of the salt and the session word, in unpadded base64url, as a client hashes it.
std::string hashed_session(const std::array<std::uint8_t, 16>& salt, std::uint32_t session) {
    // 20 input bytes: the 16-byte salt, then the session word least significant byte first,
    // whatever the host byte order.
    bytes input(salt.begin(), salt.end());
    for (int i = 0; i < 4; ++i) {
        input.push_back(static_cast<std::uint8_t>(session >> (8 * i)));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char text[48];
    // The 32-byte digest encodes to 44 characters ending in one '=', which with the terminating
    // NUL fits text[48]; the edits below turn it into base64url and strip the padding, leaving 43
    // characters.
    const int written = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    out.erase(out.find_last_not_of('=') + 1);
    return out;
}

// Every request starts with the reply limit at 0, the fixed word at 4 and 1 at 12; the words in
// between stay zero.
void put_prefix(bytes& request, std::uint32_t reply_limit) {
    put32(request, PREFIX_LIMIT, reply_limit);
    put32(request, PREFIX_WORD1, PREFIX_WORD1_VALUE);
    put32(request, PREFIX_WORD3, 1);
}

}  // namespace

// Reads two characters at a time; an odd last character is dropped, and std::stoul throws on a
// pair that starts with no hex digit.
bytes hex(std::string_view text) {
    bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

const nlohmann::json& vectors() {
    // Parsed once, on the first call; a missing or malformed file makes parse throw, and the next
    // call tries again.
    static const nlohmann::json parsed = [] {
        std::ifstream file(XIMORA_TEST_DATA_DIR "/tunnel-vectors.json");
        return nlohmann::json::parse(file);
    }();
    return parsed;
}

bytes hex_at(const nlohmann::json& node, const char* name) {
    return hex(node.at(name).get<std::string>());
}

std::uint32_t u32_at(const bytes& buffer, std::size_t offset) {
    return service::get_u32(buffer, offset);
}
std::uint64_t u64_at(const bytes& buffer, std::size_t offset) {
    return service::get_u64(buffer, offset);
}
void put32(bytes& buffer, std::size_t offset, std::uint32_t value) {
    service::put_u32(buffer, offset, value);
}
void put64(bytes& buffer, std::size_t offset, std::uint64_t value) {
    service::put_u64(buffer, offset, value);
}

// Builds the key through OSSL_PARAM: group secp384r1, the encoded point and, when a scalar is
// given, the private value, giving a key pair then and a public key otherwise. Any failure throws.
pkey_ptr ec_key(const bytes& point, std::string_view private_scalar) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> scalar(nullptr, BN_clear_free);
    if (private_scalar.starts_with("0x")) {
        private_scalar.remove_prefix(2);
    }
    if (!private_scalar.empty()) {
        BIGNUM* parsed = nullptr;
        BN_hex2bn(&parsed, std::string(private_scalar).c_str());
        scalar.reset(parsed);
    }
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp384r1", 0);
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    if (scalar) {
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        throw std::runtime_error("EC key from vector");
    }
    return pkey_ptr(key, EVP_PKEY_free);
}

pkey_ptr new_p384_key() {
    return ximora::pki::generate_key(ximora::pki::EC_P384);
}

// The buffer is cut to the length OpenSSL reports, 97 bytes (1 + 2 × 48) for an uncompressed P-384
// point.
bytes public_point(const EVP_PKEY* key) {
    bytes point(133);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &length) != 1) {
        throw std::runtime_error("public point");
    }
    point.resize(length);
    return point;
}

std::optional<std::string> reply_t::header(std::string_view name) const {
    return service::find_header(headers, name);
}

std::optional<std::string> header_of(const header_list_t& headers, std::string_view name) {
    return service::find_header(headers, name);
}

// Captures `engine` by reference, so it must outlive the transport; every call goes to it as a
// POST.
transport_fn engine_transport(service::engine& engine) {
    return [&engine](const std::string& target, const bytes& body, const header_list_t& headers) {
        auto reply = engine.handle({"POST", target, headers, body});
        return reply_t{reply.status, reply.headers, reply.body};
    };
}

// 40 bytes plus body: code at 0, LEVEL at 4, the 16-byte app id at 8, zeros from 24 to 36, word0
// at 36 and the body from 40.
bytes command(std::uint32_t code, const app_id_t& app, std::uint32_t word0, const bytes& body) {
    bytes out(40 + body.size(), 0);
    put32(out, 0, code);
    put32(out, 4, LEVEL);
    std::copy(app.begin(), app.end(), out.begin() + 8);
    put32(out, 36, word0);
    std::copy(body.begin(), body.end(), out.begin() + 40);
    return out;
}

// Each change first drops every header of that name, then appends its value at the end unless that
// value is empty; of two changes to one name the later one wins.
header_list_t with_headers(header_list_t base, const header_list_t& changes) {
    for (const auto& [name, value] : changes) {
        std::erase_if(base, [&](const auto& header) {
            // find_header on a one-element list decides whether this header bears the name, so
            // names compare as find_header compares them.
            return service::find_header({header}, name).has_value();
        });
        if (!value.empty()) {
            base.emplace_back(name, value);
        }
    }
    return base;
}

xtc_client::xtc_client(transport_fn transport, std::uint64_t serial, pkey_ptr partition_public,
                       std::function<std::int64_t()> clock, std::uint64_t timeout)
    : transport_(std::move(transport)),
      serial_(serial),
      partition_public_(std::move(partition_public)),
      clock_(std::move(clock)),
      timeout_(timeout) {
    // A random salt per client: one session word hashes to the same Session-ID across one client's
    // commands, but to a different one in another client.
    service::crypto::random_bytes(session_salt_);
}

header_list_t xtc_client::headers_for(const bytes& hsm_command) const {
    const std::uint32_t code = hsm_command.size() >= 4 ? u32_at(hsm_command, 0) : 0;
    const std::uint32_t word0 =
        hsm_command.size() >= COMMAND_WORD0 + 4 ? u32_at(hsm_command, COMMAND_WORD0) : 0;
    header_list_t headers{{"COMMAND", command_header(code, word0)}};
    if (domain_) {
        headers.emplace_back("Domain-ID", *domain_);
    }
    if (listed(tables::MULTIPART_COMMANDS, code)) {
        headers.emplace_back("Multipart-Request", "True");
        headers.emplace_back("Session-ID", hashed_session(session_salt_, word0));
    }
    if (listed(tables::MUTATING_COMMANDS, code)) {
        headers.emplace_back("Mutates-Object", "True");
    }
    return headers;
}

result_t xtc_client::open(const app_id_t& app, const header_list_t& headers,
                          const std::function<void(bytes&)>& tweak) {
    auto ephemeral = new_p384_key();
    const auto point = public_point(ephemeral.get());
    bytes nonce(16);
    service::crypto::random_bytes(nonce);
    bytes request(OPEN_SIZE, 0);
    put_prefix(request, OPEN_REPLY_SIZE);
    put32(request, TYPE, 0x106);
    put32(request, LENGTH, OPEN_SIZE - ENCRYPTED_FROM);
    put64(request, EXPIRY, static_cast<std::uint64_t>(clock_()) + timeout_);
    put32(request, COMMAND, 0x106);
    put32(request, COMMAND + 4, LEVEL);
    std::copy(app.begin(), app.end(), request.begin() + COMMAND + 8);
    std::copy(point.begin(), point.end(), request.begin() + POINT);
    std::copy(nonce.begin(), nonce.end(), request.begin() + NONCE);
    put32(request, POINT_LENGTH, static_cast<std::uint32_t>(point.size()));
    put32(request, NONCE_LENGTH, 16);
    put64(request, SERIAL, serial_);
    // Copied before `tweak` runs, so the default headers describe the command as built, not as
    // tweaked.
    const bytes open_command(request.begin() + COMMAND, request.end());
    if (tweak) {
        tweak(request);
    }
    auto reply = transport_(target(), request, with_headers(headers_for(open_command), headers));
    result_t result;
    result.status = reply.status;
    result.headers = reply.headers;
    result.raw = reply.body;
    // A reply of the wrong status, size or type returns with only status, headers and raw set and
    // authentic false.
    if (reply.status != 200 || reply.body.size() != OPEN_REPLY_SIZE ||
        u32_at(reply.body, TYPE) != 0x107) {
        return result;
    }
    result.tunnel_status = u32_at(reply.body, RSP_STATUS);
    std::array<std::uint8_t, 48> shared;
    std::array<std::uint8_t, 32> sealing;
    const auto partition_point = public_point(partition_public_.get());
    bytes sealed(reply.body.begin() + OPEN_SEALED,
                 reply.body.begin() + OPEN_SEALED + OPEN_SEALED_SIZE);
    // ECDH of the ephemeral key with the partition's point, fed with the nonce and serial to the
    // tunnel KDF, gives the key that opens the sealed part with no AAD. A non-zero tunnel status
    // or any failed step returns before the tunnel state changes, so an earlier tunnel stays in
    // use.
    if (*result.tunnel_status != 0 ||
        !service::crypto::ecdh_p384(ephemeral.get(), partition_point, shared) ||
        !service::crypto::tunnel_kdf(shared, nonce, serial_, sealing) ||
        !service::crypto::gcm_open(sealing, array_at<16>(reply.body, OPEN_IV), {}, sealed,
                                   array_at<16>(reply.body, OPEN_TAG))) {
        return result;
    }
    // Maps a reply offset to its place within the sealed part: 172 becomes 96.
    const auto tokens = [&](std::size_t at) { return u32_at(sealed, at - OPEN_SEALED); };
    if (tokens(OPEN_TOKEN_LENGTH) != 64 || tokens(OPEN_KEY_LENGTH) != 32) {
        return result;
    }
    // Only here does the client take on a tunnel; each open restarts the sequence at 0.
    std::copy_n(sealed.begin(), 64, token_.begin());
    std::copy_n(sealed.begin() + (OPEN_KEY - OPEN_SEALED), 32, key_.begin());
    open_ = true;
    sequence_ = 0;
    result.authentic = true;
    return result;
}

bytes xtc_client::wrap(const bytes& hsm_command, std::uint64_t sequence, std::uint32_t reply_limit,
                       std::optional<std::uint64_t> expiry, const std::optional<bytes>& iv) const {
    // 136 header bytes plus the command: a 40-byte command gives 176 bytes and a length word of
    // 56, counted from 120.
    bytes request(COMMAND + hsm_command.size(), 0);
    put_prefix(request, reply_limit);
    put32(request, TYPE, 0x102);
    put32(request, LENGTH, static_cast<std::uint32_t>(request.size() - ENCRYPTED_FROM));
    std::copy(token_.begin(), token_.end(), request.begin() + TOKEN);
    std::array<std::uint8_t, 16> fresh_iv;
    service::crypto::random_bytes(fresh_iv);
    // A given IV replaces the random one only when it is exactly 16 bytes; any other size is
    // ignored.
    if (iv && iv->size() == fresh_iv.size()) {
        std::copy(iv->begin(), iv->end(), fresh_iv.begin());
    }
    std::copy(fresh_iv.begin(), fresh_iv.end(), request.begin() + IV);
    put64(request, EXPIRY, expiry.value_or(static_cast<std::uint64_t>(clock_()) + timeout_));
    put64(request, SEQUENCE, sequence);
    std::copy(hsm_command.begin(), hsm_command.end(), request.begin() + COMMAND);
    // The AAD is bytes 16 to 88, the type, length and token; the prefix before 16 lies outside it.
    const bytes aad(request.begin() + TYPE, request.begin() + IV);
    std::array<std::uint8_t, 16> tag;
    // Encrypts everything from 120, expiry and sequence included, and the tag then goes to 104.
    service::crypto::gcm_seal(key_, fresh_iv, aad, std::span(request).subspan(ENCRYPTED_FROM), tag);
    std::copy(tag.begin(), tag.end(), request.begin() + TAG);
    return request;
}

result_t xtc_client::send(const bytes& hsm_command, std::uint32_t reply_limit,
                          const header_list_t& headers) {
    // The number is used up even if the exchange fails, so the next send goes out with the
    // following one.
    const auto sequence = sequence_++;
    last_request_ = wrap(hsm_command, sequence, reply_limit);
    return read_reply(post(last_request_, with_headers(headers_for(hsm_command), headers)),
                      sequence);
}

reply_t xtc_client::post(const bytes& body, const header_list_t& headers) {
    return transport_(target(), body, headers);
}

result_t xtc_client::read_reply(reply_t reply, std::uint64_t sequence) const {
    result_t result;
    result.status = reply.status;
    result.headers = std::move(reply.headers);
    result.raw = std::move(reply.body);
    const auto& raw = result.raw;
    if (raw.size() < RSP_SEQUENCE || u32_at(raw, TYPE) != 0x103) {
        return result;
    }
    result.tunnel_status = u32_at(raw, RSP_STATUS);
    // Read as signed, so a word above 2^31 turns negative and fails the length < 12 test.
    const auto length = static_cast<std::int32_t>(u32_at(raw, LENGTH));
    // The ciphertext runs from 64 for `length` bytes and must hold the 8-byte sequence and the
    // 4-byte result: an 80-byte reply with length 16 yields a 4-byte body.
    if (raw.size() <= 75 || length < 12 || raw.size() < static_cast<std::size_t>(length) + 64 ||
        *result.tunnel_status != 0) {
        return result;
    }
    bytes plain(raw.begin() + RSP_SEQUENCE, raw.begin() + RSP_SEQUENCE + length);
    const bytes aad(raw.begin() + TYPE, raw.begin() + RSP_IV);
    if (!service::crypto::gcm_open(key_, array_at<16>(raw, RSP_IV), aad, plain,
                                   array_at<16>(raw, RSP_TAG))) {
        return result;
    }
    // Result and body are filled once the tag checks, even if the sequence differs; only authentic
    // tells the two apart.
    result.result = u32_at(plain, RSP_RESULT - RSP_SEQUENCE);
    result.body.assign(plain.begin() + (RSP_BODY - RSP_SEQUENCE), plain.end());
    result.authentic = u64_at(plain, 0) == sequence;
    return result;
}

pki_dir::pki_dir(std::vector<std::uint64_t> partitions) {
    // One generator, seeded once, names every directory under the temporary path.
    static std::mt19937_64 names{std::random_device{}()};
    path_ =
        std::filesystem::temp_directory_path() / ("ximora-service-test-" + std::to_string(names()));
    const auto root = ximora::pki::self_signed(ximora::pki::root_spec());
    ximora::pki::deployment_options_t options;
    options.partitions = std::move(partitions);
    ximora::pki::mint_deployment(root, path_, options);
}

// Removal errors are ignored, so the destructor never throws over a leftover directory.
pki_dir::~pki_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

pkey_ptr pki_dir::partition_public_key(std::uint64_t serial) const {
    auto cert = ximora::pki::load_cert(path_ / ("partition-" + std::to_string(serial) + ".pem"));
    EVP_PKEY* key = X509_get_pubkey(cert.get());
    return pkey_ptr(key, EVP_PKEY_free);
}

}  // namespace service_test
