#pragma once
// How host calls name partitions: by session (through the session map) or by container number
// (through the tunnel layer's registry). An operation given a session or a container resolves
// it here, or a session together with the container it must belong to. Calls that concern the
// HSM as a whole (mechanism information, information items, HSM-wide sets, policy validation)
// name no partition and send to DEFAULT_PARTITION.

#include <cstdint>
#include <string>

/// The serial a command carries to reach the default partition; the send path replaces it with
/// the serial of the tunnel it uses.
inline constexpr std::uint64_t DEFAULT_PARTITION = 0;

/// The partition serial of a container number, 0 when it names none (or there is no tunnel
/// layer yet).
std::uint64_t container_to_partition(std::uint32_t container);
/// The container number of a partition serial, 0 when there is none.
std::uint32_t partition_to_container(std::uint64_t partition);

/// The session's partition into `partition`: 0, or ORVA_RET_SM_SESSION_HANDLE_INVALID for a
/// session the plug-in does not know (RC_TOKEN_STATE_INVALID in a forked child that has not
/// initialised yet).
std::uint32_t resolve_session(std::uint32_t session, std::uint64_t& partition);
/// The container's partition into `partition`: 0, or RC_SLOT_ID_INVALID for a container that
/// names no partition.
std::uint32_t resolve_container(std::uint32_t container, std::uint64_t& partition);
/// The session's partition into `partition`, which `container` must name as well: 0,
/// ORVA_RET_SM_SESSION_HANDLE_INVALID for an unknown session (checked first), or
/// ORVA_RET_CONTAINER_HANDLE_INVALID for a container of another partition.
std::uint32_t resolve_session_container(std::uint32_t session, std::uint32_t container,
                                        std::uint64_t& partition);

/// The domain identifier of the partitions, from the CA file of the XTC settings; raises a
/// runtime error naming what failed.
std::string partition_domain_id();
