#pragma once
// The challenge-response sequence that login, the PIN and partition initialisation operations
// and the key check value share: the HSM issues a fresh challenge, the challenge and each
// secret go back encrypted under the partition's verified challenge key, and the command that
// carries the responses is sent. The secret never travels in the clear, and a busy service or a
// lost context reruns the whole sequence, since a challenge answers for one command only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "config/codes.h"
#include "plugin/host_types.h"
#include "plugin/send_path.h"

/// The mode or authentication word of a request that carries a response computed from a
/// secret: the login mode, the PIN and initialisation authentication word, the key check value
/// mode.
inline constexpr std::uint32_t SECRET_MODE = 7;
/// The only challenge type the plug-in asks for, of a session or of a partition in its null
/// state.
inline constexpr std::uint32_t CHALLENGE_TYPE = 0;
/// The challenge buffer of login and of the PIN, partition and key-check-value operations.
inline constexpr std::size_t CHALLENGE_CAPACITY = 64;
/// Challenge and secret together, as they are encrypted.
inline constexpr std::size_t MAX_CHALLENGE_PLAINTEXT = 512;
/// The largest response do_challenge_response produces: one RSA-OAEP block of a 4096-bit
/// challenge key.
inline constexpr std::size_t MAX_OAEP_OUTPUT = 512;

struct challenge_t {
    std::uint32_t first_word = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, CHALLENGE_CAPACITY> bytes{};
    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

/// Asks for a challenge of CHALLENGE_TYPE for the session, on the partition of the host's
/// container: its first word into `*first_out` (when asked for), its whole length into
/// `challenge.length`, and at most the capacity passed in copied to `challenge.data` (when
/// given). Slot 122 (request_challenge) and obtain_challenge send it.
std::uint32_t send_challenge_request(std::uint32_t session, std::uint32_t container,
                                     std::uint32_t* first_out, api_memory_block& challenge);

/// A challenge for the session (send_challenge_request into a CHALLENGE_CAPACITY buffer). A
/// challenge longer than the buffer is refused with RC_CHALLENGE_BUFFER_SIZE: the HSM checks the
/// whole challenge it issued, so a cut one could only fail there.
std::uint32_t obtain_challenge(std::uint32_t session, std::uint32_t container, challenge_t& out);

/// Fetches the partition's challenge certificates (ORVA_GET_PEC), verifies them and encrypts
/// the challenge followed by the secret with RSA-OAEP (SHA-512, MGF1 SHA-512) under the
/// leaf's key into `out`.
std::uint32_t do_challenge_response(std::span<const std::uint8_t> challenge,
                                    const api_memory_block* secret, std::vector<std::uint8_t>& out,
                                    std::uint64_t partition, std::uint32_t session);

/// One run of a challenge-response sequence: the challenge the HSM issued, the partition and
/// session its responses go to, and the responses, one per secret in the order given.
struct challenge_run_t {
    challenge_t challenge;
    std::uint64_t partition = 0;
    std::uint32_t session = 0;
    std::vector<std::vector<std::uint8_t>> responses;
};

/// The session's challenge, asked for the host's container, which must be on the session's
/// partition (looked up again once the challenge is in).
std::uint32_t issue_container_challenge(std::uint32_t session, std::uint32_t container,
                                        challenge_run_t& run);
/// The challenge of the session's own partition.
std::uint32_t issue_session_challenge(std::uint32_t session, challenge_run_t& run);

/// The responses to the run's challenge, one per secret in order; each fetches and verifies the
/// certificates afresh. The first failure ends it.
std::uint32_t answer_challenge(challenge_run_t& run,
                               std::span<const api_memory_block* const> secrets);

/// Runs the sequence under the retry wrapper: each run asks `issue` (a function of
/// challenge_run_t&) for a fresh challenge, answers it with each of `secrets` and hands the run
/// to `send`, which builds and sends the command that carries the responses.
template <typename Issue, typename Send>
std::uint32_t challenge_response(Issue&& issue,
                                 std::initializer_list<const api_memory_block*> secrets,
                                 Send&& send) {
    const std::span<const api_memory_block* const> answered(secrets.begin(), secrets.size());
    return retried([&] {
        challenge_run_t run;
        if (std::uint32_t rc = issue(run); rc != RC_OK) {
            return rc;
        }
        if (std::uint32_t rc = answer_challenge(run, answered); rc != RC_OK) {
            return rc;
        }
        return send(run);
    });
}
