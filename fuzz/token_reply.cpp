// The token reply's scanner over arbitrary reply bodies, against the JSON library it stands in
// for: both must read every body alike, to the token's last byte and the type they report.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rest/token_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    wiped_string token;
    const token_reply_t scanned = scan_token_reply(reply, token);

    const auto document = nlohmann::json::parse(reply, nullptr, false);
    token_reply_status status = token_reply_status::found;
    std::string detail;
    if (document.is_discarded()) {
        status = token_reply_status::not_json;
    } else if (!document.is_object()) {
        status = token_reply_status::not_object;
        detail = document.type_name();
    } else if (const auto member = document.find("access_token"); member == document.end()) {
        status = token_reply_status::missing;
    } else if (!member->is_string()) {
        status = token_reply_status::not_string;
        detail = member->type_name();
    } else {
        detail = member->get<std::string>();
    }
    const std::string_view scanned_detail =
        scanned.status == token_reply_status::found ? std::string_view(token.text) : scanned.type;
    if (scanned.status != status || scanned_detail != detail) {
        std::abort();
    }
    return 0;
}
