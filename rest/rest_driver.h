#pragma once
// The transport of protected commands to the service: one HTTPS POST per command, with the
// retry policy, the status mapping and the version bookkeeping of the service's replies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "config/cmd.h"

// The tests' and the operations fuzz target's scripted partition (ximora_fake_hsm,
// tests/support/fake_hsm.cpp) defines rest_send, rest_initialize and rest_finalize too and
// replaces these at link time: its object file is linked whole, so the linker never takes this
// driver's object out of the ximora_rest archive.

/// Sends cmd.request and replaces cmd.response with the reply body; a result code, also when
/// the request cannot be built or no client can carry it (RC_GENERAL_ERROR, logged).
std::uint32_t rest_send(cmd_t& cmd);
/// Brings the transport up for the configured partitions (their versions start at 0); false
/// (after a log line) when it cannot.
bool rest_initialize(const std::vector<std::uint64_t>& partitions);
/// Always true: the pool and the versions stay until the next initialisation.
bool rest_finalize();

/// For tests: how the driver pauses between attempts (null restores sleeping), and how long
/// start-up waits for the first bearer token.
using rest_sleep_t = void (*)(std::chrono::milliseconds);
void set_rest_sleep_for_testing(rest_sleep_t sleep);
void set_rest_token_waits_for_testing(std::chrono::milliseconds first,
                                      std::chrono::milliseconds second);
/// For tests: the source of the salt's random bytes, with RAND_bytes' contract (1 on
/// success); null restores RAND_bytes.
using rest_random_t = int (*)(unsigned char* out, int length);
void set_rest_random_for_testing(rest_random_t random);
