#pragma once
// One multi-part cryptographic operation of the emulated HSM: a cipher, a digest, a MAC or a
// signature in progress. A step runs on a clone, and the command keeps the clone only when its
// reply fits, so a refused reply leaves the operation where it was.

#include <cstdint>
#include <memory>
#include <span>

#include "service/keys.h"
#include "service/mechanisms.h"
#include "service/wire.h"

namespace service {

class crypto_operation_t {
  public:
    virtual ~crypto_operation_t() = default;
    virtual std::unique_ptr<crypto_operation_t> clone() const = 0;
    /// Takes data in; a cipher appends its output to `out`.
    virtual std::uint32_t update(std::span<const std::uint8_t> data, bytes& out) = 0;
    /// Ends the work: a cipher's last output, or the digest, MAC or signature.
    virtual std::uint32_t finish(bytes& out) = 0;
    /// Ends a verification with the verdict on `signature`.
    virtual std::uint32_t verify(std::span<const std::uint8_t> signature) = 0;
};

/// An operation of `function` (MECH_ENCRYPT, MECH_DECRYPT, MECH_DIGEST, MECH_SIGN or
/// MECH_VERIFY) with the mechanism, its parameters and the key (none for a digest); the
/// mechanism must serve that function. The key is checked against the mechanism.
std::uint32_t start_operation(std::uint32_t function, const mechanism_t& mechanism,
                              std::span<const std::uint8_t> params, const key_material_t* key,
                              std::unique_ptr<crypto_operation_t>& operation);

}  // namespace service
