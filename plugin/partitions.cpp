#include "plugin/partitions.h"

#include <stdexcept>

#include "config/XmConfiguration.h"
#include "config/codes.h"
#include "config/process_state.h"
#include "plugin/plugin_state.h"
#include "plugin/session_maps.h"
#include "xtc/xtc.h"

std::uint64_t container_to_partition(std::uint32_t container) {
    auto state = xtc_state();
    return state ? xtc::containerToSerialNumber(*state, container) : 0;
}

std::uint32_t partition_to_container(std::uint64_t partition) {
    auto state = xtc_state();
    return state ? xtc::serialNumberToContainer(*state, partition) : 0;
}

std::uint32_t resolve_session(std::uint32_t session, std::uint64_t& partition) {
    partition = session_to_partition(session);
    if (partition != 0) {
        return RC_OK;
    }
    // A forked child starts without sessions. Until it initialises, a call on one of the
    // parent's answers as every call that would reach the service does there.
    return inherited_from_fork() ? RC_TOKEN_STATE_INVALID : ORVA_RET_SM_SESSION_HANDLE_INVALID;
}

std::uint32_t resolve_container(std::uint32_t container, std::uint64_t& partition) {
    partition = container_to_partition(container);
    if (partition != 0) {
        return RC_OK;
    }
    // A forked child knows no partitions until it initialises. A call naming one of the parent's
    // containers answers as every call that would reach the service does there.
    return inherited_from_fork() ? RC_TOKEN_STATE_INVALID : RC_SLOT_ID_INVALID;
}

std::uint32_t resolve_session_container(std::uint32_t session, std::uint32_t container,
                                        std::uint64_t& partition) {
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    if (container_to_partition(container) != partition) {
        return ORVA_RET_CONTAINER_HANDLE_INVALID;
    }
    return RC_OK;
}

std::string partition_domain_id() {
    auto cert = xtc::read_cert(XmConfiguration().GetXtcPartitionCAPath());
    if (!cert) {
        throw std::runtime_error("Error: Failed to read cert (PartitionCAPath)");
    }
    auto domain = xtc::get_domain_id(cert);
    if (!domain) {
        throw std::runtime_error("Error: Failed to extract Domain ID from cert (PartitionCAPath)");
    }
    return *domain;
}
