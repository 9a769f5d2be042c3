#pragma once
// What the session, object and crypto families of the emulated HSM keep per partition, the
// codes, results and attributes they speak, and the challenge chain that login answers are
// encrypted under.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/codes.h"
#include "service/crypto.h"
#include "service/wire.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace service {

// Command codes of the session and object families.
constexpr std::uint32_t ORVA_LOGIN = 0x0D;
constexpr std::uint32_t ORVA_GET_OBJECT_SIZE = 0x12;
constexpr std::uint32_t ORVA_GET_ATTRIBUTE_VALUE = 0x13;
constexpr std::uint32_t ORVA_GET_ATTRIBUTE_SIZE = 0x14;
constexpr std::uint32_t ORVA_GET_SESSION_INFO = 0x27;
constexpr std::uint32_t ORVA_CLEAN_ACCESS = 0x29;
constexpr std::uint32_t ORVA_CLOSE_ACCESS = 0x2A;
constexpr std::uint32_t ORVA_REQUEST_CHALLENGE = 0x86;
constexpr std::uint32_t ORVA_GET_OUID = 0x9D;
constexpr std::uint32_t ORVA_FIND_OBJECTS_INIT = 0xF2;
constexpr std::uint32_t ORVA_FIND_OBJECTS_UPDATE = 0xF3;
constexpr std::uint32_t ORVA_FIND_OBJECTS_FINAL = 0xF4;
constexpr std::uint32_t ORVA_GET_PEC = 0x10C;

// Their result words.
constexpr std::uint32_t ORVA_RET_ATTRIBUTE_TYPE_INVALID = 0x120000;
constexpr std::uint32_t ORVA_RET_CHALLENGE_TYPE_INVALID = 0x200B00;
constexpr std::uint32_t ORVA_RET_MAX_OBJECT_COUNT = 0x820001;
constexpr std::uint32_t ORVA_RET_MAX_SESSION_COUNT = 0x820003;
constexpr std::uint32_t ORVA_RET_OBJECT_HANDLE_INVALID = 0x820000;
constexpr std::uint32_t ORVA_RET_UM_PIN_INCORRECT = 0xA00000;
constexpr std::uint32_t ORVA_RET_SM_SESSION_HANDLE_INVALID = 0xB30000;
constexpr std::uint32_t ORVA_RET_TEMPLATE_INCOMPLETE = 0xD00000;
constexpr std::uint32_t ORVA_RET_TEMPLATE_INCONSISTENT = 0xD10000;
constexpr std::uint32_t ORVA_RET_USER_ALREADY_LOGGED_IN = 0x1000000;
constexpr std::uint32_t ORVA_RET_USER_NOT_LOGGED_IN = 0x1010000;
constexpr std::uint32_t ORVA_RET_SM_ACCESS_ID_INVALID = 0x80000400;

// Attribute numbers the service reads or sets itself (PKCS#11's); every other type is kept
// as given. Numbers are 32-bit little-endian words (8-byte words are read too), flags one byte.
constexpr std::uint32_t CKA_CLASS = 0x000;
constexpr std::uint32_t CKA_LABEL = 0x003;
constexpr std::uint32_t CKA_VALUE = 0x011;
constexpr std::uint32_t CKA_KEY_TYPE = 0x100;
constexpr std::uint32_t CKA_SENSITIVE = 0x103;
constexpr std::uint32_t CKA_ENCRYPT = 0x104;
constexpr std::uint32_t CKA_DECRYPT = 0x105;
constexpr std::uint32_t CKA_WRAP = 0x106;
constexpr std::uint32_t CKA_UNWRAP = 0x107;
constexpr std::uint32_t CKA_SIGN = 0x108;
constexpr std::uint32_t CKA_VERIFY = 0x10A;
constexpr std::uint32_t CKA_DERIVE = 0x10C;
constexpr std::uint32_t CKA_MODULUS = 0x120;
constexpr std::uint32_t CKA_MODULUS_BITS = 0x121;
constexpr std::uint32_t CKA_PUBLIC_EXPONENT = 0x122;
constexpr std::uint32_t CKA_PUBLIC_KEY_INFO = 0x129;
constexpr std::uint32_t CKA_VALUE_LEN = 0x161;
constexpr std::uint32_t CKA_EXTRACTABLE = 0x162;
constexpr std::uint32_t CKA_LOCAL = 0x163;
constexpr std::uint32_t CKA_KEY_GEN_MECHANISM = 0x166;
constexpr std::uint32_t CKA_EC_PARAMS = 0x180;
constexpr std::uint32_t CKA_EC_POINT = 0x181;

// Object classes and key types.
constexpr std::uint32_t CKO_PUBLIC_KEY = 2;
constexpr std::uint32_t CKO_PRIVATE_KEY = 3;
constexpr std::uint32_t CKO_SECRET_KEY = 4;
constexpr std::uint32_t CKK_RSA = 0x00;
constexpr std::uint32_t CKK_EC = 0x03;
constexpr std::uint32_t CKK_GENERIC_SECRET = 0x10;
constexpr std::uint32_t CKK_AES = 0x1F;

/// The secrets every partition starts with unless the options say otherwise.
inline constexpr char DEFAULT_USER_PIN[] = "userpin";
inline constexpr char DEFAULT_SO_PIN[] = "sopin";

/// The roles that log in (the user word of ORVA_LOGIN): the partition's security officer,
/// who administers it, and its user, who works with its objects.
constexpr std::uint32_t ROLE_SO = 0;
constexpr std::uint32_t ROLE_USER = 1;
constexpr std::size_t ROLE_COUNT = 2;
/// The attribute under which an object's unique id can be read and searched.
constexpr std::uint32_t OUID_ATTRIBUTE = 0x80000005;
constexpr std::size_t OUID_SIZE = 12;

/// The challenge chain of `ximora-pki mint` (pec-chain/): the leaf and the two certificates
/// above it as DER, and the leaf's RSA key that opens login answers.
struct challenge_chain_t {
    bytes leaf;
    bytes second;
    bytes third;
    std::shared_ptr<EVP_PKEY> leaf_key;
};

/// The chain under `dir` (leaf.der, 8.der, 7.der, leaf.key); nullptr when the directory does
/// not exist. Throws std::runtime_error naming a missing or unusable file.
std::shared_ptr<const challenge_chain_t> load_challenge_chain(const std::filesystem::path& dir);

struct session_record_t {
    std::array<std::uint8_t, APP_ID_SIZE> app{};
    std::uint32_t container = 0;
    std::uint32_t flags = 0;
    bool logged_in = false;
    std::uint32_t user = 0;
    std::uint32_t challenges_issued = 0;
    bytes challenge;  // the outstanding one; empty when none
};

struct attribute_t {
    std::uint32_t type = 0;
    bytes value;
    bool operator==(const attribute_t&) const = default;
};

struct object_record_t {
    std::vector<attribute_t> attributes;  // no two of one type; never the unique id
    std::array<std::uint8_t, OUID_SIZE> ouid{};
    ~object_record_t();  // wipes the values: a key's value is its key material
};

struct search_record_t {
    std::uint32_t session = 0;
    std::vector<std::uint32_t> handles;  // matches when the search began, ascending
    std::size_t next = 0;
};

class crypto_operation_t;

/// A multi-part operation a session runs, named by its saved context id.
struct operation_record_t {
    std::uint32_t session = 0;
    std::uint32_t kind = 0;  // MECH_ENCRYPT, MECH_DECRYPT, MECH_DIGEST, MECH_SIGN or MECH_VERIFY
    std::shared_ptr<crypto_operation_t> operation;
};

struct role_record_t {
    std::optional<crypto::secret_bytes> secret;  // none: the role cannot log in yet
    std::uint32_t failures = 0;                  // failed attempts in a row
    bool locked = false;
};

/// A clone or replication the partition expects as a target, named by its exchange nonce.
struct clone_exchange_t {
    std::uint32_t session = 0;
    bool replicate = false;
};

using exchange_nonce_t = std::array<std::uint8_t, 16>;

/// The sessions, objects, searches and multi-part operations of one partition, and what
/// administration sets: the roles' secrets, the label and the container policies.
struct hsm_state_t {
    std::map<std::uint32_t, session_record_t> sessions;
    std::map<std::uint32_t, object_record_t> objects;
    std::uint32_t next_object = 1;
    std::uint64_t objects_made = 0;  // feeds unique ids, never reused
    std::map<std::array<std::uint8_t, 16>, search_record_t> searches;
    std::map<std::array<std::uint8_t, 16>, operation_record_t> operations;

    std::array<role_record_t, ROLE_COUNT> roles;
    std::string label;
    std::map<std::uint32_t, std::uint32_t> policies;  // container policy id -> value
    /// Outstanding challenges of partition initialisation, one per application.
    std::map<std::array<std::uint8_t, APP_ID_SIZE>, bytes> init_challenges;
    std::uint32_t init_challenges_issued = 0;
    std::map<exchange_nonce_t, clone_exchange_t> clone_exchanges;
    std::deque<exchange_nonce_t> clone_order;  // oldest first
};

}  // namespace service
