#pragma once
// Result codes compared by value and printed by name, so that a failure reads
// "ORVA_RET_SM_SESSION_HANDLE_INVALID (0x00B30000)" rather than a bare number:
//   EXPECT_THAT(open_session(...), IsRc(RC_SLOT_ID_INVALID));

#include <gmock/gmock.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/code_names.h"

namespace rc_matcher {

inline std::string rc_text(std::uint32_t rc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", rc);
    return std::string(ResultCode(rc).AsString()) + " (" + hex + ")";
}

}  // namespace rc_matcher

MATCHER_P(IsRc, expected,
          std::string(negation ? "is not " : "is ") +
              rc_matcher::rc_text(static_cast<std::uint32_t>(expected))) {
    const auto actual = static_cast<std::uint32_t>(arg);
    if (actual == static_cast<std::uint32_t>(expected)) {
        return true;
    }
    *result_listener << "which is " << rc_matcher::rc_text(actual);
    return false;
}
