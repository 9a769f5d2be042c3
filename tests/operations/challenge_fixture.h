#pragma once
// A scripted partition that holds a challenge chain minted under the compiled-in development
// root: every challenge request (of a session or of a partition in its null state) gets a fresh
// challenge, the certificates request gets the chain, and the fixture decrypts what the plug-in
// sends back as the partition would.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "plugin/host_types.h"
#include "tests/operations/operations_fixture.h"
#include "tools/pki/pki.h"

namespace optest {

/// The first word of every challenge reply.
constexpr std::uint32_t CHALLENGE_FIRST_WORD = 0xC1;
/// One block of the minted 2048-bit challenge key: the length of every response.
constexpr std::size_t RESPONSE_SIZE = 256;

/// `size` bytes counting up from `start`.
bytes_t pattern(std::size_t size, std::uint8_t start);
/// The little-endian word at the start of `bytes`; 0 when it holds fewer than four.
std::uint32_t word_at(const bytes_t& bytes);
/// RSA-OAEP (SHA-512, MGF1 SHA-512) decryption under `key`; none when it fails.
std::optional<bytes_t> oaep_decrypt(const ximora::pki::pkey_ptr& key, const bytes_t& encrypted);

class ChallengeResponseTest : public OperationsTest {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    /// Leaf, second and third certificate lengths, then the three DER certificates.
    static bytes_t pec_reply();
    /// A challenge of challenge_size_ bytes, each one different from the one before.
    fake::reply_t issue_challenge();

    /// What the partition reads from the `length` response bytes at `offset` of a command.
    std::optional<bytes_t> decrypt(const sent_t& cmd, std::size_t offset,
                                   std::size_t length = RESPONSE_SIZE) const;
    /// The plaintext of a response to the latest challenge from `secret`.
    bytes_t answered(const bytes_t& secret) const;

    /// A host block over `bytes` that lives as long as the test.
    api_memory_block* block(bytes_t& bytes);

    static inline std::vector<ximora::pki::issued_t>* chain_ = nullptr;
    std::size_t challenge_size_ = 40;
    int challenges_ = 0;
    bytes_t challenge_;  // the latest challenge issued
    std::deque<api_memory_block> blocks_;
};

/// A command as the script received it, for reading its fields.
sent_t as_sent(const fake::received_t& received);

}  // namespace optest
