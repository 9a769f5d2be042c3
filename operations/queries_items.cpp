// Information items of ORVA_GET, addressed by the host's own index numbers. Two items come from
// the HSM in larger records than the host's: their elements are cut down in place in the reply
// before the host sees them.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/queries.h"
#include "operations/queries_common.h"

namespace {

using namespace request_layout;
using query_ops::MAX_PAYLOAD;

constexpr std::uint32_t NO_ITEM = 0xFFFFFFFF;

// The item behind each of the host's information indexes. The order is the host's, not the
// item codes': some items appear twice, others only near the end.
constexpr std::array<std::uint32_t, 73> GT_ITEMS = {
    ORVA_GT_LABEL,                            // 0
    ORVA_GT_MFG,                              // 1
    ORVA_GT_MODEL,                            // 2
    ORVA_GT_TSN,                              // 3
    ORVA_GT_TSN,                              // 4
    ORVA_GT_FLAGS,                            // 5
    ORVA_GT_SESSIONS,                         // 6
    ORVA_GT_SRAM,                             // 7
    ORVA_GT_FLASH,                            // 8
    ORVA_GT_TPC,                              // 9
    ORVA_GT_CAV,                              // 10
    ORVA_GT_XM_FWV,                           // 11
    ORVA_GT_FWV,                              // 12
    ORVA_GT_TSV,                              // 13
    ORVA_GT_TWC,                              // 14
    ORVA_GT_M_OF_N_INFO,                      // 15
    ORVA_GT_M_OF_N_STATUS,                    // 16
    ORVA_GT_TWK,                              // 17
    ORVA_GT_USER_ILD,                         // 18
    ORVA_GT_SO_ILD,                           // 19
    ORVA_GT_ROOT_CERT,                        // 20
    ORVA_GT_HW_ORIGIN_CERT,                   // 21
    ORVA_GT_TCTRUST_DAC,                      // 22
    ORVA_GT_TCTRUST_MAC,                      // 23
    ORVA_GT_CITS_DAC,                         // 24
    ORVA_GT_PPID,                             // 25
    ORVA_GT_HARDWARE_PLATFORM,                // 26
    ORVA_GT_DEFAULT_MIN_MAX_PIN_LEN,          // 27
    ORVA_GT_TWC2,                             // 28
    ORVA_GT_RPV_STATUS,                       // 29
    ORVA_GT_ECC_MIC,                          // 30
    ORVA_GT_ECC_HOC,                          // 31
    ORVA_GT_ECC_DAC,                          // 32
    ORVA_GT_ROLLBACK_FWV,                     // 33
    ORVA_GT_MIC,                              // 34
    ORVA_GT_HOC,                              // 35
    ORVA_GT_CITS_MAC,                         // 36
    ORVA_GT_DIAGNOSTIC_LOG,                   // 37
    ORVA_GT_SAVED_DIAGNOSTIC_LOG,             // 38
    ORVA_GT_VPD_EEPROM,                       // 39
    ORVA_GT_HSM_SN,                           // 40
    ORVA_GT_SP_RAWREAD,                       // 41
    ORVA_GT_SP_RAWWRITE,                      // 42
    ORVA_GT_PED_CALLBACK_PROTOCOL,            // 43
    ORVA_GT_TWK3,                             // 44
    ORVA_GT_TWC3,                             // 45
    ORVA_GT_HSM_STORAGE_INFO,                 // 46
    ORVA_GT_NUMBER_OF_CONTAINERS_ALLOWED,     // 47
    ORVA_GT_MAX_SINGLE_PART_SIZE,             // 48
    ORVA_GT_PARTITION_ROLE_POLICIES,          // 49
    ORVA_GT_PARTITION_ROLE_DESCRIPTORS,       // 50
    ORVA_GT_ADMIN_PARTITION_HANDLE,           // 51
    ORVA_GT_TIME_OF_DAY,                      // 52
    ORVA_GT_MONO_COUNTER,                     // 53
    ORVA_GT_TEMP_K2,                          // 54
    ORVA_GT_RTC_TEMP,                         // 55
    ORVA_GT_DS3644_TEMP,                      // 56
    ORVA_GT_DIE_TEMP,                         // 57
    ORVA_GT_PKA_TEMP,                         // 58
    ORVA_GT_TAMPER_INFO,                      // 59
    ORVA_GT_LIVE_TAMPER_INFO,                 // 60
    ORVA_GT_FP_MIN_KEK_REPLACEMENT_INTERVAL,  // 61
    ORVA_GT_FP_MAX_KEK_REPLACEMENT_INTERVAL,  // 62
    ORVA_GT_PEC,                              // 63
    NO_ITEM,                                  // 64
    NO_ITEM,                                  // 65
    NO_ITEM,                                  // 66
    ORVA_GT_PIN,                              // 67
    ORVA_GT_TPV,                              // 68
    ORVA_GT_FPV,                              // 69
    ORVA_GT_EXTENDED_TPV,                     // 70
    NO_ITEM,                                  // 71
    NO_ITEM,                                  // 72
};

// The indexes whose records the host keeps shorter than the HSM.
constexpr std::uint32_t ROLE_POLICIES_INDEX = 49;
constexpr std::uint32_t ROLE_DESCRIPTORS_INDEX = 50;

// ORVA_GET: the item in the first word, parameter words after it; the reply holds the item's
// length and bytes.
namespace get_layout {
constexpr std::size_t ITEM = SESSIONLESS_BODY;
constexpr std::size_t PARAMS = ITEM + 4;
constexpr std::size_t REQUEST_SIZE = PARAMS;
constexpr std::size_t LENGTH = response_layout::BODY;
constexpr std::size_t DATA = LENGTH + 4;
constexpr std::size_t RESPONSE_SIZE = DATA + MAX_PAYLOAD;
}  // namespace get_layout

// Role records: the HSM's elements are 84 bytes, of which the host keeps the first 44. A role
// policy record is a head and three sub-records, each a head and four elements.
namespace role_layout {
constexpr std::size_t HEAD = 28;
constexpr std::size_t SUB_RECORDS = 3;
constexpr std::size_t ELEMENTS = 4;
constexpr std::size_t HSM_ELEMENT = 84;
constexpr std::size_t HOST_ELEMENT = 44;
constexpr std::size_t HSM_RECORD = HEAD + SUB_RECORDS * (HEAD + ELEMENTS * HSM_ELEMENT);
static_assert(HSM_RECORD == 1120);
static_assert(HEAD + SUB_RECORDS * (HEAD + ELEMENTS * HOST_ELEMENT) == 640);
}  // namespace role_layout

std::optional<std::uint32_t> item_for(std::uint32_t index) {
    if (index >= GT_ITEMS.size() || GT_ITEMS[index] == NO_ITEM) {
        return std::nullopt;
    }
    return GT_ITEMS[index];
}

// Moves the kept runs of a buffer towards its front. Every run lands at or before where it
// was, so one pass front to back never overwrites a byte it has still to move.
class compactor_t {
  public:
    explicit compactor_t(std::span<std::uint8_t> data) : data_(data) {}
    void keep(std::size_t n) {
        std::memmove(data_.data() + to_, data_.data() + from_, n);
        to_ += n;
        from_ += n;
    }
    void skip(std::size_t n) { from_ += n; }
    std::size_t kept() const { return to_; }

  private:
    std::span<std::uint8_t> data_;
    std::size_t from_ = 0;
    std::size_t to_ = 0;
};

void keep_elements(compactor_t& records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        records.keep(role_layout::HOST_ELEMENT);
        records.skip(role_layout::HSM_ELEMENT - role_layout::HOST_ELEMENT);
    }
}

// `data` holds whole role policy records; returns the length of the host's form.
std::size_t reshape_role_policies(std::span<std::uint8_t> data) {
    namespace layout = role_layout;
    compactor_t records(data);
    for (std::size_t r = 0; r < data.size() / layout::HSM_RECORD; ++r) {
        records.keep(layout::HEAD);
        for (std::size_t s = 0; s < layout::SUB_RECORDS; ++s) {
            records.keep(layout::HEAD);
            keep_elements(records, layout::ELEMENTS);
        }
    }
    return records.kept();
}

// `data` holds whole role descriptors; returns the length of the host's form.
std::size_t reshape_role_descriptors(std::span<std::uint8_t> data) {
    compactor_t records(data);
    keep_elements(records, data.size() / role_layout::HSM_ELEMENT);
    return records.kept();
}

cmd_t get_cmd(std::uint64_t partition, std::uint32_t item, std::size_t request_size) {
    cmd_t cmd = make_cmd(partition, {ORVA_GET, NO_FLAGS, request_size, get_layout::RESPONSE_SIZE});
    cmd.subcode = item;  // names the item to the transport
    ops::put_u32(cmd, get_layout::ITEM, item);
    return cmd;
}

// The item's bytes in the reply, none when the reply lacks bytes its length claims.
std::optional<std::span<std::uint8_t>> item_data(cmd_t& cmd) {
    namespace layout = get_layout;
    auto length = wire::get_u32(cmd.response, layout::LENGTH);
    if (!length || !wire::fits(cmd.response.size(), layout::DATA, *length)) {
        return std::nullopt;
    }
    return std::span<std::uint8_t>(cmd.response).subspan(layout::DATA, *length);
}

// The first `length` bytes of the item to `dest`, when they fit its capacity.
std::uint32_t copy_item(std::span<const std::uint8_t> data, std::size_t length,
                        std::uint32_t capacity, std::uint8_t* dest) {
    if (length > capacity) {
        return RC_BUFFER_TOO_SMALL;
    }
    std::copy_n(data.begin(), length, dest);
    return RC_OK;
}

}  // namespace

std::uint32_t get_command(void*, std::uint32_t index, std::uint8_t* dest, std::uint32_t* length) {
    if (length == nullptr) {
        return RC_POINTER_INVALID;
    }
    const std::uint32_t capacity = *length;
    auto item = item_for(index);
    if (!item) {
        return ORVA_RET_DATA_INVALID;
    }
    cmd_t cmd = get_cmd(DEFAULT_PARTITION, *item, get_layout::REQUEST_SIZE);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    auto data = item_data(cmd);
    if (!data) {
        return REPLY_TOO_SHORT;
    }
    // A length query reports the HSM's length, which is never less than the host's form.
    *length = static_cast<std::uint32_t>(data->size());
    if (dest == nullptr) {
        return RC_OK;
    }
    std::size_t produced = data->size();
    if (index == ROLE_POLICIES_INDEX && data->size() % role_layout::HSM_RECORD == 0) {
        produced = reshape_role_policies(*data);
        *length = static_cast<std::uint32_t>(produced);
    }
    return copy_item(*data, produced, capacity, dest);
}

std::uint32_t get_command2(void*, std::uint32_t index, const std::uint32_t* params,
                           std::uint32_t count, std::uint8_t* dest, std::uint32_t* length) {
    namespace layout = get_layout;
    if (count == 0) {
        return RC_DATA_INVALID;
    }
    if (params == nullptr || length == nullptr) {
        return RC_POINTER_INVALID;
    }
    const std::uint32_t capacity = dest != nullptr ? *length : MAX_PAYLOAD;
    auto item = item_for(index);
    if (!item) {
        return ORVA_RET_DATA_INVALID;
    }
    std::uint64_t partition = DEFAULT_PARTITION;
    if (index == ROLE_DESCRIPTORS_INDEX) {
        if (std::uint32_t rc = resolve_container(params[0], partition); rc != RC_OK) {
            return rc;
        }
    }
    // The HSM takes a body as large as the caller's capacity, and it must hold every parameter.
    // The capacity only tells the room for the reply, which is never more than the transport
    // delivers, so its body stops there; the parameters must go whole.
    auto parameters_size = ops::bounded_size(layout::PARAMS, count, ops::WORD_SIZE);
    if (!parameters_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd =
        get_cmd(partition, *item,
                std::max(*parameters_size, ops::capped_response_size(layout::PARAMS, capacity)));
    for (std::uint32_t i = 0; i < count; ++i) {
        ops::put_u32(cmd, layout::PARAMS + std::size_t{i} * ops::WORD_SIZE, params[i]);
    }
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    auto data = item_data(cmd);
    if (!data) {
        return REPLY_TOO_SHORT;
    }
    *length = static_cast<std::uint32_t>(data->size());
    std::size_t produced = data->size();
    if (index == ROLE_DESCRIPTORS_INDEX) {
        if (data->size() % role_layout::HSM_ELEMENT != 0) {
            return RC_GENERAL_ERROR;
        }
        produced = reshape_role_descriptors(*data);
        *length = static_cast<std::uint32_t>(produced);
    }
    return dest != nullptr ? copy_item(*data, produced, capacity, dest) : RC_OK;
}

std::uint32_t get_twc3(void*, std::uint32_t session, api_memory_block* out) {
    if (out == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = get_cmd(partition, ORVA_GT_TWC3, get_layout::REQUEST_SIZE);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return ops::hand_over_bytes(cmd, get_layout::LENGTH, *out);
}
