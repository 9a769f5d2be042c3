#pragma once
// Cryptography and keys end to end: the host's structures and slots as this test host calls
// them, a logged-in session, whole multi-part operations as a host runs them, and OpenSSL's
// answers for the same keys and data, computed apart from the service.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tools/host/templates.h"

namespace e2e {

using bytes = std::vector<std::uint8_t>;
using u32 = std::uint32_t;

// The host's structures, laid out as the host lays them out.
struct api_memory_block {
    std::uint8_t* data;
    u32 length;
};
struct api_mechanism {
    u32 type;
    u32 param_length;
    std::uint8_t* params;
    std::uint64_t* value_out;
    u32 out_flags;
    u32 value_bit1;
    u32 value_bit0;
    u32 out_status;
};
struct api_cipher_mode {
    u32 block_size;
    std::uint8_t keystream;
    std::uint8_t small_output;
};

namespace slots {
constexpr std::size_t GENERATE_KCV = 16;
constexpr std::size_t CREATE_OBJECT = 64;
constexpr std::size_t DESTROY_OBJECT = 65;
constexpr std::size_t GET_ATTRIBUTE_SIZE = 69;
constexpr std::size_t GET_ATTRIBUTE_VALUE = 70;
constexpr std::size_t LOGIN = 61;
constexpr std::size_t ENCRYPT_INIT = 75;
constexpr std::size_t ENCRYPT_UPDATE = 76;
constexpr std::size_t ENCRYPT_FINAL = 77;
constexpr std::size_t DECRYPT_INIT = 80;
constexpr std::size_t DECRYPT_UPDATE = 81;
constexpr std::size_t DECRYPT_FINAL = 82;
constexpr std::size_t DIGEST_INIT = 85;
constexpr std::size_t DIGEST_UPDATE = 86;
constexpr std::size_t DIGEST_FINAL = 88;
constexpr std::size_t SIGN_INIT = 90;
constexpr std::size_t SIGN_SINGLE_PART = 91;
constexpr std::size_t SIGN_UPDATE = 92;
constexpr std::size_t SIGN_FINAL = 93;
constexpr std::size_t VERIFY_INIT = 95;
constexpr std::size_t VERIFY_SINGLE_PART = 96;
constexpr std::size_t VERIFY_UPDATE = 97;
constexpr std::size_t VERIFY_FINAL = 98;
constexpr std::size_t GENERATE_KEY = 100;
constexpr std::size_t GENERATE_KEY_PAIR = 101;
constexpr std::size_t WRAP_KEY = 102;
constexpr std::size_t UNWRAP_KEY = 103;
constexpr std::size_t DERIVE_KEY = 104;
constexpr std::size_t GENERATE_RANDOM = 110;

using login_fn = u32 (*)(void*, u32, u32, u32, const api_memory_block*, u32, bool);
using create_object_fn = u32 (*)(void*, u32, const api_memory_block*, u32, u32*);
using destroy_object_fn = u32 (*)(void*, u32, u32);
using get_attribute_size_fn = u32 (*)(void*, u32, u32, u32, u32*);
using get_attribute_value_fn = u32 (*)(void*, u32, u32, u32, api_memory_block*);
using keyed_init_fn = u32 (*)(void*, u32, const api_mechanism*, u32);
using digest_init_fn = u32 (*)(void*, u32, const api_mechanism*);
using cipher_update_fn = u32 (*)(void*, u32, const api_cipher_mode*, std::uint64_t,
                                 const api_memory_block*, api_memory_block*);
using data_update_fn = u32 (*)(void*, u32, const api_memory_block*);
using final_fn = u32 (*)(void*, u32, api_memory_block*);
using sign_final_fn = u32 (*)(void*, u32, u32, api_memory_block*);
using sign_single_part_fn = u32 (*)(void*, u32, const api_mechanism*, u32, const api_memory_block*,
                                    u32, api_memory_block*);
using verify_final_fn = u32 (*)(void*, u32, const api_memory_block*);
using verify_single_part_fn = u32 (*)(void*, u32, const api_mechanism*, u32,
                                      const api_memory_block*, const api_memory_block*);
using generate_key_fn = u32 (*)(void*, u32, const api_mechanism*, const api_memory_block*, u32,
                                u32*);
using generate_key_pair_fn = u32 (*)(void*, u32, const api_mechanism*, const api_memory_block*,
                                     const api_memory_block*, u32, u32*, u32*);
using wrap_key_fn = u32 (*)(void*, u32, const api_mechanism*, u32, u32, api_memory_block*);
using unwrap_key_fn = u32 (*)(void*, u32, const api_mechanism*, u32, const api_memory_block*,
                              const api_memory_block*, u32, u32*);
using derive_key_fn = u32 (*)(void*, u32, api_mechanism*, u32, const api_memory_block*, u32, u32*);
using generate_kcv_fn = u32 (*)(void*, u32, const api_memory_block*, std::uint64_t, u32);
using generate_random_fn = u32 (*)(void*, u32, api_memory_block*);
}  // namespace slots

// PKCS #11 numbers, as the stand-in service documents them.
constexpr u32 CKM_SHA256_RSA_PKCS = 0x0040;
constexpr u32 CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0000;
constexpr u32 CKM_SHA256 = 0x0250;
constexpr u32 CKM_SHA256_HMAC = 0x0251;
constexpr u32 CKM_EC_KEY_PAIR_GEN = 0x1040;
constexpr u32 CKM_ECDSA_SHA256 = 0x1044;
constexpr u32 CKM_AES_KEY_GEN = 0x1080;
constexpr u32 CKM_AES_CBC_PAD = 0x1085;
constexpr u32 CKM_AES_CTR = 0x1086;
constexpr u32 CKM_AES_CMAC = 0x108A;
constexpr u32 CKM_AES_KEY_WRAP = 0x2109;
constexpr u32 CKM_AES_KEY_WRAP_PAD = 0x210A;
constexpr u32 XM_KEY_CHECK = 0x80000E00;

constexpr u32 CKA_CLASS = 0x0;
constexpr u32 CKA_LABEL = 0x3;
constexpr u32 CKA_VALUE = 0x11;
constexpr u32 CKA_KEY_TYPE = 0x100;
constexpr u32 CKA_MODULUS_BITS = 0x121;
constexpr u32 CKA_VALUE_LEN = 0x161;
constexpr u32 CKA_EC_PARAMS = 0x180;
constexpr u32 CKO_PUBLIC_KEY = 2;
constexpr u32 CKO_PRIVATE_KEY = 3;
constexpr u32 CKO_SECRET_KEY = 4;
constexpr u32 CKK_RSA = 0x0;
constexpr u32 CKK_EC = 0x3;
constexpr u32 CKK_GENERIC_SECRET = 0x10;
constexpr u32 CKK_AES = 0x1F;

constexpr std::size_t AES_BLOCK = 16;
/// Larger than any update the plug-in sends in one command, so that it cuts the data.
constexpr std::size_t WHOLE = SIZE_MAX;

/// A 32-bit little-endian attribute value.
bytes u32_value(u32 value);
/// `size` bytes of a pattern seeded by `seed`, so that misplaced pieces show.
bytes pattern(std::size_t size, unsigned seed = 0);

/// The host's mechanism over `params`, which must outlive it.
api_mechanism mechanism_of(u32 type, const bytes& params = {});

/// OpenSSL's results for the same keys and data.
namespace reference {
/// `name` is OpenSSL's cipher name ("AES-256-CBC", "AES-256-CTR", "AES-256-WRAP", ...).
bytes cipher(const char* name, const bytes& key, const bytes& iv, const bytes& data, bool encrypt);
/// `mac` "HMAC" with a digest name, or "CMAC" with a cipher name.
bytes mac(const char* mac, const char* algorithm, const bytes& key, const bytes& data);
bytes sha256(const bytes& data);
}  // namespace reference

/// A plug-in initialised, with a session logged in on the first container.
class CryptoFixture : public PluginFixture {
  protected:
    void SetUp() override;

    u32 session() const { return session_; }
    /// Opens another session on the first container and logs it in.
    u32 logged_in_session(u32& session);

    /// A secret key made with create_object from its value, so that OpenSSL can use it too.
    u32 create_secret(u32 session, u32 key_type, const bytes& value, u32& handle);
    u32 generate_key(u32 session, u32 mechanism, const std::vector<host::attribute_t>& tmpl,
                     u32& handle);
    u32 generate_key_pair(u32 session, u32 mechanism,
                          const std::vector<host::attribute_t>& public_tmpl,
                          const std::vector<host::attribute_t>& private_tmpl, u32& public_key,
                          u32& private_key);

    // The steps of a multi-part operation.
    u32 init(std::size_t slot, u32 session, const api_mechanism& mechanism, u32 key);
    /// A cipher update: `out` becomes what came back for `in`.
    u32 cipher_update(std::size_t slot, u32 session, const api_cipher_mode& mode, const bytes& in,
                      bytes& out);
    /// A digest, sign or verify update.
    u32 data_update(std::size_t slot, u32 session, const bytes& in);
    /// An encrypt, decrypt, digest or sign final step.
    u32 final_step(std::size_t slot, u32 session, bytes& out);

    // Whole operations as a host runs them, input in updates of `update_size` bytes; the first
    // failing slot's code.
    u32 cipher(bool encrypt, u32 session, const api_mechanism& mechanism,
               const api_cipher_mode& mode, u32 key, const bytes& in, bytes& out,
               std::size_t update_size = WHOLE);
    u32 sign(u32 session, const api_mechanism& mechanism, u32 key, const bytes& data,
             bytes& signature);
    u32 verify(u32 session, const api_mechanism& mechanism, u32 key, const bytes& data,
               const bytes& signature);
    u32 digest(u32 session, const api_mechanism& mechanism, const bytes& data, bytes& out);

    void expect_no_violations();

  private:
    u32 container_ = 0;
    u32 session_ = 0;
};

}  // namespace e2e
