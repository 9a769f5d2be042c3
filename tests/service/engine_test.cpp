// What the engine makes of requests that are not what a good client sends: broken tunnels,
// replays, expired requests, bad targets, reply limits and plain garbage.

#include <gtest/gtest.h>

#include <random>

#include "tests/service/engine_fixture.h"

namespace service_test {
namespace {

constexpr std::uint32_t ORVA_GET = 0x02;
constexpr std::uint32_t ORVA_GEN_APPID = 0x108;
constexpr std::uint32_t XTC_ERROR = 0x80001600;
constexpr std::uint32_t BUFFER_TOO_SMALL = 0x01500000;

// Passes no headers and converts the engine's reply into the reply_t that the client-side helpers
// read, so raw bodies can be sent without any client framing.
reply_t call(service::engine& engine, std::string method, std::string target, bytes body) {
    auto reply = engine.handle({std::move(method), std::move(target), {}, std::move(body)});
    return {reply.status, reply.headers, reply.body};
}

TEST_F(EngineTest, OpenExchangeReportsThePartitionVersion) {
    // A second client on the other partition opens its own tunnel with the application id that the
    // fixture already issued, then uses that id in a command there.
    xtc_client other(engine_transport(engine_), OTHER_SERIAL, other_key_, [this] { return now_; });
    auto opened = other.open(app_);
    ASSERT_TRUE(opened.authentic);
    EXPECT_EQ(header_of(opened.headers, "Partition-Version"), "1");
    EXPECT_EQ(other.send(command(ORVA_GET, app_, 13)).result, 0u);
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(EngineTest, OpenExchangeRefusals) {
    // The wrong partition key cannot unseal; an unknown serial and an expired request are
    // refused with a status.
    xtc_client wrong_key(engine_transport(engine_), SERIAL, other_key_, [this] { return now_; });
    // The wrong key only stops the client from unsealing the answer, so authentic is the only
    // thing checked here.
    EXPECT_FALSE(wrong_key.open().authentic);

    // The transport ignores the target the client asks for and always posts to /vHSM/1001, so a
    // client built for any serial reaches the first partition with that serial in its exchange.
    auto unknown = [this](std::uint64_t serial) {
        return xtc_client(
            [this](const std::string&, const bytes& body, const header_list_t& h) {
                return engine_transport(engine_)("/vHSM/1001", body, h);
            },
            serial, key_, [this] { return now_; });
    };
    // The refusal for serial 4242 is carried inside the tunnel protocol as XTC_ERROR under HTTP
    // 200, not as an HTTP error status.
    auto refused = unknown(4242).open();
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.tunnel_status, XTC_ERROR);

    // This clock runs one hour behind the engine's clock, so the request's expiry is already past
    // when the engine reads it, and it is counted as expired.
    xtc_client stale(engine_transport(engine_), SERIAL, key_, [this] { return now_ - 3600; });
    EXPECT_EQ(stale.open().tunnel_status, XTC_ERROR);
    EXPECT_EQ(violations().expired_requests, 1u);
}

TEST_F(EngineTest, RequestWithoutSerialIsRefusedAndCounted) {
    const auto cmd = command(ORVA_GET, app_, 13);
    // Sent to the bare /vHSM target, which names no partition, while the headers are still those a
    // good client sends.
    auto request = client_.wrap(cmd, client_.next_sequence(), 4096);
    auto reply = engine_transport(engine_)("/vHSM", request, client_.headers_for(cmd));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(violations().unrouted_requests, 1u);
    EXPECT_EQ(violations(SERIAL).unrouted_requests, 1u);  // the token names the partition
    // The log entry records which counter the refusal went to.
    EXPECT_EQ(engine_.requests().back().violation, "unrouted_requests");
    // Nothing ran: the same body to the partition's own target is still fresh.
    reply = engine_transport(engine_)(client_.target(), request, client_.headers_for(cmd));
    // The same sequence number is read back and accepted, which shows the refused request neither
    // ran nor used that sequence.
    EXPECT_TRUE(client_.read_reply(reply, client_.next_sequence()).authentic);
}

// Runs the same fixture with strict turned off, so a request without a serial in its target is
// routed by its token instead of being refused.
class LenientEngineTest : public EngineTest {
  protected:
    static service::engine_options_t lenient() {
        service::engine_options_t options;
        options.strict = false;
        return options;
    }
    LenientEngineTest() : EngineTest(lenient()) {}
};

TEST_F(LenientEngineTest, RequestWithoutSerialIsRoutedByItsToken) {
    auto request = client_.wrap(command(ORVA_GET, app_, 13), client_.next_sequence(), 4096);
    // Posted with no headers at all, yet it is answered and nothing is counted.
    auto reply = engine_transport(engine_)("/vHSM", request, {});
    EXPECT_TRUE(client_.read_reply(reply, client_.next_sequence()).authentic);
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(EngineTest, TokenOfAnotherPartitionIsUnknownThere) {
    const auto cmd = command(ORVA_GET, app_, 13);
    // A token from the first partition's tunnel is posted to the second partition, which has no
    // tunnel with that token.
    auto request = client_.wrap(cmd, 0, 4096);
    auto reply = engine_transport(engine_)("/vHSM/" + std::to_string(OTHER_SERIAL), request,
                                           client_.headers_for(cmd));
    EXPECT_EQ(client_.read_reply(reply, 0).tunnel_status, XTC_ERROR);
    EXPECT_EQ(violations().unknown_tokens, 1u);
}

// One tampering case: the byte to corrupt and the violation counter that must then read exactly
// one.
struct tampering_t {
    const char* name;
    std::size_t offset;  // byte of the protected request to flip
    std::uint64_t service::violation_counts_t::*counter;
};

class RequestTampering : public EngineTest, public ::testing::WithParamInterface<tampering_t> {};

TEST_P(RequestTampering, IsRefusedAndCounted) {
    auto request = client_.wrap(command(ORVA_GET, app_, 13), 0, 4096);
    // XOR with 0x04 flips a single bit, so the length and layout stay valid and only the checks on
    // that byte's content can catch it.
    request[GetParam().offset] ^= 0x04;
    auto result = client_.read_reply(client_.post(request), 0);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.tunnel_status, XTC_ERROR);
    EXPECT_FALSE(result.authentic);
    auto counts = violations();
    EXPECT_EQ(counts.*(GetParam().counter), 1u);
    EXPECT_EQ(counts.total(), 1u);
    // The tunnel stays usable for the requests that follow.
    EXPECT_EQ(client_.send(command(ORVA_GET, app_, 13)).result, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, RequestTampering,
    ::testing::Values(tampering_t{"Token", 30, &service::violation_counts_t::unknown_tokens},
                      tampering_t{"Iv", 90, &service::violation_counts_t::tag_failures},
                      tampering_t{"Tag", 110, &service::violation_counts_t::tag_failures},
                      tampering_t{"Expiry", 121, &service::violation_counts_t::tag_failures},
                      tampering_t{"Command", 150, &service::violation_counts_t::tag_failures}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, ExpiryOutsideTheLifetimeIsCounted) {
    // The first expiry is one second before the test clock and the second is 661 seconds after it;
    // the engine refuses both as outside the lifetime.
    for (auto expiry : {START_TIME - 1, START_TIME + 661}) {
        auto request =
            client_.wrap(command(ORVA_GET, app_, 13), 0, 4096, static_cast<std::uint64_t>(expiry));
        EXPECT_EQ(client_.read_reply(client_.post(request), 0).tunnel_status, XTC_ERROR);
    }
    // The two refusals are counted only as expired requests and nothing else.
    EXPECT_EQ(violations().expired_requests, 2u);
    EXPECT_EQ(violations().total(), 2u);
}

TEST_F(EngineTest, ReusedSequenceIsRefusedAndNotRun) {
    const auto cmd = command(ORVA_GEN_APPID, app_, 0);
    ASSERT_EQ(client_.send(cmd).result, 0u);
    // The sequence that the send just used, one below the next unused one.
    const auto sequence = client_.next_sequence() - 1;
    // The same sequence number in a new request (a fresh IV, so another ciphertext).
    auto result = client_.read_reply(post(client_.wrap(cmd, sequence, 4096), cmd), sequence);
    EXPECT_EQ(result.tunnel_status, XTC_ERROR);
    EXPECT_EQ(violations().sequence_reuses, 1u);
    EXPECT_EQ(violations().total(), 1u);
    // The entry is logged but has no HSM result, so the repeated ORVA_GEN_APPID did not issue a
    // second id.
    EXPECT_FALSE(engine_.requests().back().result);  // the HSM never saw it
}

TEST_F(EngineTest, IdenticalResendIsAnsweredFromTheReplyCache) {
    const auto cmd = command(ORVA_GEN_APPID, app_, 0);
    const auto first = client_.send(cmd);
    ASSERT_EQ(first.result, 0u);
    const auto sequence = client_.next_sequence() - 1;
    // last_request() is the exact byte string sent before (same IV, same ciphertext), which sets
    // it apart from the sequence reuse above.
    auto again = client_.read_reply(post(client_.last_request(), cmd), sequence);
    EXPECT_TRUE(again.authentic);
    EXPECT_EQ(again.raw, first.raw);  // the very reply, not a second application id
    EXPECT_TRUE(engine_.requests().back().replayed);
    EXPECT_EQ(violations().total(), 0u);
}

// A resend whose reply the cache no longer holds must not run the command again, and the
// client did nothing wrong: it is told to ask again, and nothing is counted.
TEST_F(EngineTest, AResendWhoseReplyIsNoLongerKeptIsRefusedWithoutAViolation) {
    const auto cmd = command(ORVA_GET, app_, 13);
    ASSERT_EQ(client_.send(cmd).result, 0u);
    const auto first = client_.last_request();
    // Each send gets a new reply, so ENTRIES newer replies are enough to push the first one out of
    // the cache.
    for (std::size_t i = 0; i < service::reply_cache::ENTRIES; ++i) {
        ASSERT_EQ(client_.send(cmd).result, 0u);  // pushes the first reply out of the cache
    }
    const auto runs = engine_.requests().size();
    const auto again = post(first, cmd);
    EXPECT_EQ(again.status, 503u);
    EXPECT_EQ(again.header("Retry-After"), "1");
    EXPECT_EQ(violations().total(), 0u);
    // The refused resend still adds one entry to the request log.
    ASSERT_EQ(engine_.requests().size(), runs + 1);
    EXPECT_FALSE(engine_.requests().back().result);  // the HSM never saw it
}

TEST_F(EngineTest, ReusedIvIsRefusedAndCounted) {
    const auto cmd = command(ORVA_GET, app_, 13);
    ASSERT_TRUE(client_.send(cmd).authentic);
    // The next sequence number under the IV of the last request.
    const auto& last = client_.last_request();
    // The 16 bytes at offsets 88 to 104 of the protected request are its IV.
    const auto iv = bytes(last.begin() + 88, last.begin() + 104);
    // std::nullopt leaves the expiry at the client's default, and the copied IV replaces a fresh
    // one.
    auto reused = client_.wrap(cmd, client_.next_sequence(), 4096, std::nullopt, iv);
    auto result = client_.read_reply(post(reused, cmd), client_.next_sequence());
    EXPECT_EQ(result.tunnel_status, XTC_ERROR);
    EXPECT_EQ(violations().iv_reuses, 1u);
    EXPECT_EQ(violations().total(), 1u);
    // The IV check comes before the command reaches the HSM.
    EXPECT_FALSE(engine_.requests().back().result);
    // Refused before its sequence number was taken: the next command may use it.
    EXPECT_TRUE(client_.send(cmd).authentic);
    EXPECT_EQ(violations().total(), 1u);
}

TEST_F(EngineTest, SequencesOutOfOrderAreAccepted) {
    const auto command_bytes = command(ORVA_GET, app_, 13);
    // Sequence numbers 5, 3, 4 and 1, each used once, are all accepted; only a repeat is refused,
    // not a gap or a lower number.
    for (std::uint64_t sequence : {5u, 3u, 4u, 1u}) {
        auto reply = post(client_.wrap(command_bytes, sequence, 4096), command_bytes);
        EXPECT_TRUE(client_.read_reply(reply, sequence).authentic) << sequence;
    }
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(EngineTest, ReplyLargerThanTheLimitBecomesBufferTooSmall) {
    // The issued id makes a 20-byte body, so with a 76-byte reply frame the reply needs 76 + 20 =
    // 96 bytes, and a limit of 96 fits.
    auto fitting = send(ORVA_GEN_APPID, 0, {}, 96);
    EXPECT_EQ(fitting.result, 0u);
    // At 95 the id no longer fits, so the engine answers with BUFFER_TOO_SMALL and a body-less
    // 76-byte reply.
    auto small = send(ORVA_GEN_APPID, 0, {}, 95);
    ASSERT_TRUE(small.authentic);
    EXPECT_EQ(small.result, BUFFER_TOO_SMALL);
    EXPECT_EQ(small.raw.size(), 76u);
    // Below 76 bytes not even that reply fits, and the request is refused with HTTP 400.
    EXPECT_EQ(send(ORVA_GEN_APPID, 0, {}, 75).status, 400u);
}

struct target_case_t {
    const char* name;
    const char* method;
    const char* target;
    unsigned status;
};

class Targets : public EngineTest, public ::testing::WithParamInterface<target_case_t> {};

// Each case drives engine_.handle directly with the method and target that the client's transport
// would otherwise choose.
TEST_P(Targets, AreRouted) {
    const auto cmd = command(ORVA_GET, app_, 13);
    auto request = client_.wrap(cmd, client_.next_sequence(), 4096);
    auto reply = engine_.handle(
        {GetParam().method, GetParam().target, client_.headers_for(cmd), std::move(request)});
    EXPECT_EQ(reply.status, GetParam().status);
    // The reply should read back as authentic exactly when the status is 200.
    EXPECT_EQ(client_.read_reply({reply.status, reply.headers, reply.body}, client_.next_sequence())
                  .authentic,
              reply.status == 200);
}

// Only POST to /vHSM followed by the decimal serial of a known partition is answered with 200. A
// bare /vHSM is 400 because it names no partition. Unknown, empty, non-numeric, too long, queried
// or suffixed targets are 404, and GET is 405.
INSTANTIATE_TEST_SUITE_P(
    Cases, Targets,
    ::testing::Values(target_case_t{"Partition", "POST", "/vHSM/1001", 200},
                      target_case_t{"NoPartition", "POST", "/vHSM", 400},
                      target_case_t{"UnknownPartition", "POST", "/vHSM/999", 404},
                      target_case_t{"EmptySerial", "POST", "/vHSM/", 404},
                      target_case_t{"NotANumber", "POST", "/vHSM/10a1", 404},
                      target_case_t{"TooLong", "POST", "/vHSM/123456789012345678901", 404},
                      target_case_t{"Query", "POST", "/vHSM/1001?x=1", 404},
                      target_case_t{"Suffix", "POST", "/vHSMx", 404},
                      target_case_t{"Elsewhere", "POST", "/token", 404},
                      target_case_t{"Get", "GET", "/vHSM/1001", 405}),
    [](const auto& info) { return std::string(info.param.name); });

// make turns a good protected request into a broken body.
struct garbage_t {
    const char* name;
    std::function<bytes(const bytes& good)> make;
};

class Garbage : public EngineTest, public ::testing::WithParamInterface<garbage_t> {};

TEST_P(Garbage, IsAnsweredWithoutRunningAnything) {
    const auto good = client_.wrap(command(ORVA_GEN_APPID, app_, 0), 0, 4096);
    auto result = client_.read_reply(client_.post(GetParam().make(good)), 0);
    // Garbage may be turned away at the HTTP level or answered inside the tunnel; either outcome
    // passes.
    EXPECT_TRUE(result.status == 400 || result.tunnel_status == XTC_ERROR) << result.status;
    EXPECT_FALSE(result.authentic);
    EXPECT_FALSE(engine_.requests().back().result);
    // A normal command afterwards still succeeds, so the garbage left the tunnel and partition as
    // they were.
    EXPECT_EQ(send(ORVA_GET, 13).result, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, Garbage,
    ::testing::Values(
        garbage_t{"Empty", [](const bytes&) { return bytes{}; }},
        garbage_t{"PrefixOnly", [](const bytes& g) { return bytes(g.begin(), g.begin() + 16); }},
        garbage_t{"ZeroType", [](const bytes&) { return bytes(400, 0); }},
        garbage_t{"UnknownType",
                  [](bytes g) {
                      // Overwrites the 32-bit word at offset 16, the same word that ZeroType
                      // zeroes and the random test varies.
                      put32(g, 16, 0x103);
                      return g;
                  }},
        garbage_t{"LengthTooLarge",
                  [](bytes g) {
                      // The word at offset 20 is the one the length cases vary; here it claims far
                      // more bytes than the body has.
                      put32(g, 20, 0xFFFFFFFF);
                      return g;
                  }},
        garbage_t{"LengthTooSmall",
                  [](bytes g) {
                      put32(g, 20, 16);
                      return g;
                  }},
        garbage_t{"EnvelopeCut", [](const bytes& g) { return bytes(g.begin(), g.begin() + 100); }},
        garbage_t{"OneByteShort",
                  [](bytes g) {
                      // Removes the last byte, so the declared size is one more than what arrives.
                      g.pop_back();
                      return g;
                  }},
        garbage_t{"OpenTypeShort",
                  [](const bytes&) {
                      bytes b(200, 0);
                      // A body of 200 zero bytes with only the word at offset 16 set to the
                      // open-request type 0x106.
                      put32(b, 16, 0x106);
                      return b;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, RandomBodiesNeverBreakTheEngine) {
    // A fixed seed, so every run posts the same 3000 bodies and any failure can be reproduced.
    std::mt19937 random(12345);
    const std::uint32_t types[] = {0x102, 0x106, 0x103, 0};
    for (int i = 0; i < 3000; ++i) {
        bytes body(random() % 400);
        for (auto& b : body) {
            b = static_cast<std::uint8_t>(random());
        }
        // Bodies under 24 bytes are too short to hold the two words at offsets 16 and 20, so they
        // stay fully random.
        if (body.size() >= 24) {
            put32(body, 16, types[random() % 4]);
            if (random() % 2) {
                // For bodies shorter than 120 bytes the unsigned subtraction wraps to a very large
                // value, so both plausible and huge lengths get tried.
                put32(body, 20, static_cast<std::uint32_t>(body.size() - 120));
            }
        }
        auto reply = call(engine_, "POST", "/vHSM/1001", body);
        // Only 200 or 400 is accepted for any body; the ASSERT stops at the first body that gets
        // anything else.
        ASSERT_TRUE(reply.status == 200 || reply.status == 400) << reply.status;
    }
    EXPECT_EQ(send(ORVA_GET, 13).result, 0u);
}

}  // namespace
}  // namespace service_test
