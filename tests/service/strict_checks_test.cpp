// What a strict service refuses and counts, one case per offence: a lean client with its own
// tunnel code sends the offending request, and the violation is counted under its name. A
// lenient service lets the same requests through, except what no GCM service may accept.

#include <gtest/gtest.h>

#include <functional>

#include "tests/service/engine_fixture.h"

namespace service_test {
namespace {

// ORVA_GET, FIRMWARE_VERSION, KEEPALIVE and OPEN_CONTEXT_SESSION are the commands and items the
// helpers below build. CONTAINER and SESSION are arguments they pass along with them.
constexpr std::uint32_t ORVA_GET = 0x02;
constexpr std::uint32_t FIRMWARE_VERSION = 13;
constexpr std::uint32_t KEEPALIVE = 0x109;
constexpr std::uint32_t OPEN_CONTEXT_SESSION = 0x10A;
constexpr std::uint32_t CONTAINER = 1000000;
constexpr std::uint32_t SESSION = 7;
constexpr std::uint32_t ACCESS_ID_INVALID = 0x80000400;
constexpr std::uint32_t XTC_ERROR = 0x80001600;
// This is the byte offset in the open request that OpenWithASequenceNumber sets to 1. A strict
// service counts any nonzero value there as open_request_field.
constexpr std::size_t SEQUENCE_FIELD = 128;
using service::violation;

// What came back: the HTTP status, and the tunnel status and result word when there were any.
struct answer_t {
    unsigned status = 0;
    std::optional<std::uint32_t> tunnel_status;
    std::optional<std::uint32_t> result;
};

// Keeps only the three fields the offence table compares, so every case is judged on status,
// tunnel status and result alone.
answer_t answer_of(const result_t& result) {
    return {result.status, result.tunnel_status, result.result};
}

// Each helper builds one request through the fixture's client_ or a fresh client, and returns what
// came back. The constructor hands the options to EngineTest, so LenientService can run the same
// helpers with strict off.
class Offences : public EngineTest {
  public:
    explicit Offences(service::engine_options_t options = {}) : EngineTest(std::move(options)) {}

    // Flipping the top bit of the last byte gives an id one bit away from the issued app_, which
    // the engine never handed out.
    app_id_t forged_app() const {
        auto forged = app_;
        forged[15] ^= 0x80;
        return forged;
    }
    // A null app means the issued app_. Each helper passes the same 4096 to send and wrap.
    answer_t get(const header_list_t& headers = {}, const app_id_t* app = nullptr) {
        return answer_of(
            client_.send(command(ORVA_GET, app ? *app : app_, FIRMWARE_VERSION), 4096, headers));
    }
    answer_t open_context(const header_list_t& headers) {
        return answer_of(client_.send(command(OPEN_CONTEXT_SESSION, app_, SESSION), 4096, headers));
    }
    // KEEPALIVE carries the id's own bytes as its payload.
    answer_t keepalive(const header_list_t& headers) {
        const bytes app(app_.begin(), app_.end());
        return answer_of(client_.send(command(KEEPALIVE, app_, CONTAINER, app), 4096, headers));
    }
    // The command is wrapped as a protected request but posted straight to "/vHSM" through
    // engine_transport, bypassing client_.send. The reply is still read against the same sequence.
    answer_t to_plain_target() {
        const auto cmd = command(ORVA_GET, app_, FIRMWARE_VERSION);
        const auto sequence = client_.next_sequence();
        auto reply = engine_transport(engine_)("/vHSM", client_.wrap(cmd, sequence, 4096),
                                               client_.headers_for(cmd));
        return answer_of(client_.read_reply(reply, sequence));
    }
    // Adds a second COMMAND header whose value is copied from the first header that headers_for
    // returned.
    answer_t command_twice() {
        const auto cmd = command(ORVA_GET, app_, FIRMWARE_VERSION);
        auto headers = client_.headers_for(cmd);
        headers.emplace_back("COMMAND", headers.front().second);
        const auto sequence = client_.next_sequence();
        return answer_of(
            client_.read_reply(client_.post(client_.wrap(cmd, sequence, 4096), headers), sequence));
    }
    // The next sequence number under the IV of the last request; being refused, it stays
    // unused for the next command.
    answer_t reused_iv() {
        const auto cmd = command(ORVA_GET, app_, FIRMWARE_VERSION);
        // A good command is sent first, so last_request holds a wrapped request whose IV can be
        // copied.
        client_.send(cmd);
        const auto& first = client_.last_request();
        const auto sequence = client_.next_sequence();
        // Bytes 88 to 104 are the 16-byte IV, the same span the WrapVector test reads from a
        // wrapped request.
        const bytes iv(first.begin() + 88, first.begin() + 104);
        return answer_of(
            client_.read_reply(client_.post(client_.wrap(cmd, sequence, 4096, std::nullopt, iv),
                                            client_.headers_for(cmd)),
                               sequence));
    }
    // Builds a fresh xtc_client that shares the engine, SERIAL, key_ and the fixture's clock now_.
    // Its transport posts to target when one is given, otherwise to the path the client chose.
    // tweak is handed to open to alter the open request.
    answer_t open(const header_list_t& headers, const std::function<void(bytes&)>& tweak = {},
                  const char* target = nullptr) {
        xtc_client fresh(
            [this, target](const std::string& own, const bytes& body, const header_list_t& h) {
                return engine_transport(engine_)(target ? target : own, body, h);
            },
            SERIAL, key_, [this] { return now_; });
        return answer_of(fresh.open(app_, headers, tweak));
    }
};

// A row is one offence. kind is the counter it must raise, and commit runs it against a fixture.
struct offence_t {
    const char* name;
    violation kind;
    std::function<answer_t(Offences&)> commit;
    answer_t refused;  // what a strict service answers
};

// Sets `at` of the open request to 1.
std::function<void(bytes&)> set_byte(std::size_t at) {
    // This is used for the token, IV and tag cases. 24 + 63 is the last byte of a 64-byte span
    // starting at 24. 88 and 119 lie inside 88 to 120, the span the WrapVector test zeroes as IV
    // and tag.
    return [at](bytes& request) { request[at] = 1; };
}

// BAD_REQUEST is a 400 with no tunnel reply at all. TUNNEL_REFUSED is a 200 whose tunnel status is
// XTC_ERROR. ACCESS_REFUSED gets through the tunnel with status 0, but the command result is
// ACCESS_ID_INVALID.
const answer_t BAD_REQUEST{400, std::nullopt, std::nullopt};
const answer_t TUNNEL_REFUSED{200, XTC_ERROR, std::nullopt};
const answer_t ACCESS_REFUSED{200, 0, ACCESS_ID_INVALID};

// Both suites run every row. The names double as test names through name_of, so each must be
// unique.
const offence_t OFFENCES[] = {
    {"ProtectedRequestToPlainTarget", violation::unrouted_request,
     [](Offences& t) { return t.to_plain_target(); }, BAD_REQUEST},
    {"OpenRequestToPlainTarget", violation::unrouted_request,
     [](Offences& t) { return t.open({}, {}, "/vHSM"); }, BAD_REQUEST},
    {"ZeroApplicationId", violation::unissued_app_id,
     [](Offences& t) {
         // An all-zero id counts as unissued for ORVA_GET. The last test shows command 0x108
         // accepting it.
         const app_id_t zero{};
         return t.get({}, &zero);
     },
     ACCESS_REFUSED},
    {"NeverIssuedApplicationId", violation::unissued_app_id,
     [](Offences& t) {
         const auto forged = t.forged_app();
         return t.get({}, &forged);
     },
     ACCESS_REFUSED},
    {"IvUsedTwice", violation::iv_reuse, [](Offences& t) { return t.reused_iv(); }, TUNNEL_REFUSED},
    {"OpenWithASequenceNumber", violation::open_request_field,
     [](Offences& t) { return t.open({}, [](bytes& request) { request[SEQUENCE_FIELD] = 1; }); },
     TUNNEL_REFUSED},
    {"OpenWithAToken", violation::open_request_field,
     [](Offences& t) { return t.open({}, set_byte(24 + 63)); }, TUNNEL_REFUSED},
    {"OpenWithAnIv", violation::open_request_field,
     [](Offences& t) { return t.open({}, set_byte(88)); }, TUNNEL_REFUSED},
    {"OpenWithATag", violation::open_request_field,
     [](Offences& t) { return t.open({}, set_byte(119)); }, TUNNEL_REFUSED},
    {"OpenNamedAsAnotherCommand", violation::header_mismatch,
     [](Offences& t) {
         return t.open({{"COMMAND", "ORVA_GEN_APPID"}});
     },
     BAD_REQUEST},
    {"NoCommandHeader", violation::header_mismatch,
     [](Offences& t) {
         // COMMAND is sent with an empty value.
         return t.get({{"COMMAND", ""}});
     },
     BAD_REQUEST},
    {"CommandHeaderOfAnotherCommand", violation::header_mismatch,
     [](Offences& t) {
         return t.get({{"COMMAND", "ORVA_GEN_APPID"}});
     },
     BAD_REQUEST},
    {"CommandHeaderOfAnotherItem", violation::header_mismatch,
     [](Offences& t) {
         return t.get({{"COMMAND", "ORVA_GET:ORVA_GT_LABEL"}});
     },
     BAD_REQUEST},
    {"CommandHeaderTwice", violation::header_mismatch,
     [](Offences& t) { return t.command_twice(); }, BAD_REQUEST},
    {"NoMultipartFlag", violation::header_mismatch,
     [](Offences& t) {
         // Both the flag and Session-ID are sent empty.
         return t.open_context({{"Multipart-Request", ""}, {"Session-ID", ""}});
     },
     BAD_REQUEST},
    {"MultipartFlagNotTrue", violation::header_mismatch,
     [](Offences& t) {
         // Lowercase "true" is refused here, while the next row sends "True". So the expected flag
         // value is case-sensitive.
         return t.open_context({{"Multipart-Request", "true"}});
     },
     BAD_REQUEST},
    {"MultipartFlagOnASingleCommand", violation::header_mismatch,
     [](Offences& t) {
         // A 43-character Session-ID is sent alongside the flag, on a command that is not
         // multipart.
         return t.get({{"Multipart-Request", "True"},
                       {"Session-ID", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
     },
     BAD_REQUEST},
    {"NoSessionId", violation::header_mismatch,
     [](Offences& t) {
         return t.open_context({{"Session-ID", ""}});
     },
     BAD_REQUEST},
    {"SessionIdNotAHash", violation::header_mismatch,
     [](Offences& t) {
         return t.open_context({{"Session-ID", "7"}});
     },
     BAD_REQUEST},
    {"NoMutatesFlag", violation::header_mismatch,
     [](Offences& t) {
         return t.keepalive({{"Mutates-Object", ""}});
     },
     BAD_REQUEST},
    {"MutatesFlagOnAReadingCommand", violation::header_mismatch,
     [](Offences& t) {
         // ORVA_GET only reads, so a Mutates-Object flag of True contradicts it.
         return t.get({{"Mutates-Object", "True"}});
     },
     BAD_REQUEST},
    {"DomainOfAnotherDeployment", violation::header_mismatch,
     [](Offences& t) {
         return t.get({{"Domain-ID", "elsewhere"}});
     },
     BAD_REQUEST},
    {"NoDomain", violation::header_mismatch,
     [](Offences& t) {
         return t.get({{"Domain-ID", ""}});
     },
     BAD_REQUEST},
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const offence_t& offence, std::ostream* out) {
    *out << offence.name;
}

std::string name_of(const ::testing::TestParamInfo<offence_t>& info) {
    return info.param.name;
}

// Uses the default engine options passed through Offences.
class StrictService : public Offences, public ::testing::WithParamInterface<offence_t> {};

TEST_P(StrictService, RefusesCountsAndNames) {
    const auto& offence = GetParam();
    const auto answer = offence.commit(*this);
    EXPECT_EQ(answer.status, offence.refused.status);
    EXPECT_EQ(answer.tunnel_status, offence.refused.tunnel_status);
    EXPECT_EQ(answer.result, offence.refused.result);
    const auto counts = violations();
    // Exactly one count must appear: under the offence's kind, in the total, and under SERIAL.
    EXPECT_EQ(counts[offence.kind], 1u);
    EXPECT_EQ(counts.total(), 1u);
    EXPECT_EQ(violations(SERIAL)[offence.kind], 1u);
    // The engine's record of the last request carries the violation's described name. For
    // IvUsedTwice this is the second request, not the good one before it.
    EXPECT_EQ(engine_.requests().back().violation, service::describe(offence.kind).name);
    // The client's next good command goes through.
    EXPECT_EQ(get().result, 0u);
    EXPECT_EQ(violations().total(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Offences, StrictService, ::testing::ValuesIn(OFFENCES), name_of);

class LenientService : public Offences, public ::testing::WithParamInterface<offence_t> {
  protected:
    // Only strict is changed from the default options.
    static service::engine_options_t lenient() {
        service::engine_options_t options;
        options.strict = false;
        return options;
    }
    LenientService() : Offences(lenient()) {}
};

TEST_P(LenientService, LetsThroughWhatOnlyAStrictServiceRefuses) {
    const auto& offence = GetParam();
    const auto answer = offence.commit(*this);
    // For kinds that are not strict-only, only the count is checked, not the answer.
    if (service::describe(offence.kind).strict_only) {
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.tunnel_status, 0u);
        EXPECT_EQ(violations().total(), 0u);
    } else {
        EXPECT_EQ(violations()[offence.kind], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Offences, LenientService, ::testing::ValuesIn(OFFENCES), name_of);

TEST_F(Offences, ApplicationIdRequestsMayCarryAnyId) {
    // A client's first request for an id carries zeros, a restarted one its old id.
    const app_id_t zero{};
    // Command 0x108 succeeds under a zero id.
    EXPECT_EQ(client_.send(command(0x108, zero, 0)).result, 0u);
    auto old = app_;
    // It also succeeds under an id with its first bit flipped, and neither request is counted.
    old[0] ^= 1;
    EXPECT_EQ(client_.send(command(0x108, old, 0)).result, 0u);
    EXPECT_EQ(violations().total(), 0u);
}

}  // namespace
}  // namespace service_test
