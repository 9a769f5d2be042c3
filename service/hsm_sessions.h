#pragma once
// What the session family's commands (hsm_session_commands.cpp), the partition and the object,
// crypto, key and administration families need of the sessions. Apart from the commands, so that
// the administration family may build on it while the login command builds on administration.

#include <cstdint>
#include <span>

#include "service/crypto.h"
#include "service/hsm.h"

namespace service {

/// The session the command names at its first word, when it is open on this partition for
/// the command's application; nullptr otherwise.
session_record_t* session_of(command_t& command);

/// Ends one session, with its searches and operations.
void close_session_record(partition_t& partition, std::uint32_t handle);

/// Ends every session of `app` on the partition, with its searches and operations; returns
/// how many ended.
std::size_t end_app_sessions(partition_t& partition, const app_id_t& app);

/// Drops the searches a session runs, with their sequence records.
void end_searches_of(partition_t& partition, std::uint32_t session);
/// Drops the multi-part operations a session runs, with their sequence records.
void end_operations_of(partition_t& partition, std::uint32_t session);

/// Opens an answer to `challenge`: the client encrypted the challenge followed by a secret
/// with RSA-OAEP (SHA-512, MGF1 SHA-512) under the challenge chain's leaf. On success `secret`
/// holds what followed the challenge; ORVA_RET_DATA_INVALID when there was no challenge or
/// the answer does not decrypt to it.
std::uint32_t open_challenge_answer(command_t& command, const bytes& challenge,
                                    std::span<const std::uint8_t> encrypted,
                                    crypto::secret_bytes& secret);

}  // namespace service
