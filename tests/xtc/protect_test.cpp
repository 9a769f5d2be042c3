// Protection of commands and replies: the independent vectors, the envelope fields, and the
// checks a reply must pass. Buffers are sized exactly, so the sanitizer build catches any read
// past them.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <string>

#include "config/codes.h"
#include "config/wire.h"
#include "tests/support/xtc_test_support.h"
#include "xtc/crypto.h"
#include "xtc/envelope.h"

namespace {

using xtc_test::bytes;
using xtc_test::hex_at;

// Expiry in every wrapped request is the hook clock plus this value: for example 1000 + 300 = 1300
// in WrapLength.
constexpr std::uint64_t TIMEOUT = 300;

const nlohmann::json& wrap_vector() {
    return xtc_test::vectors().at("wrap");
}
const nlohmann::json& unwrap_vector() {
    return xtc_test::vectors().at("unwrap");
}

// next_sequence sets where the tunnel counter starts: WrapLength passes 7 and reads sequence 7
// from the request, and a not-open wrap leaves a counter started at 9 untouched.
xtc::tunnel_handle vector_tunnel(std::uint64_t next_sequence = 0) {
    return xtc_test::open_tunnel(hex_at(wrap_vector(), "tunnel_key"),
                                 hex_at(wrap_vector(), "token"), TIMEOUT, next_sequence);
}

// Decrypts a wrapped request with the tunnel key; the plaintext from offset 120 or nothing.
std::optional<bytes> open_request(const bytes& wrapped, const xtc::tunnel_t& tunnel) {
    // Copies everything from ENCRYPTED to the end and decrypts it with the header at AAD as
    // associated data; a tag mismatch yields nullopt.
    bytes plain(wrapped.begin() + xtc::req_v1::ENCRYPTED, wrapped.end());
    const int length = static_cast<int>(plain.size());
    if (xtc::decrypt_gcm(plain.data(), length, wrapped.data() + xtc::req_v1::AAD,
                         static_cast<int>(xtc::req_v1::AAD_SIZE), tunnel.key.data(),
                         wrapped.data() + xtc::req_v1::IV, plain.data(),
                         wrapped.data() + xtc::req_v1::TAG) != length) {
        return std::nullopt;
    }
    return plain;
}

// The defaults produce a reply that unwrap accepts: a protected-reply type, status 0, and a
// sequence that matches a vector_tunnel, as the OtherSequenceNumber case shows.
struct reply_spec_t {
    std::uint32_t type = ORVA_XTC_RSP_V1;
    std::uint32_t status = 0;
    std::uint64_t sequence = 0;
    bytes body;
    std::optional<std::size_t> sealed_length;  // fewer bytes than sequence + result + body

    reply_spec_t& with_type(std::uint32_t value) {
        type = value;
        return *this;
    }
    reply_spec_t& with_status(std::uint32_t value) {
        status = value;
        return *this;
    }
    reply_spec_t& with_sequence(std::uint64_t value) {
        sequence = value;
        return *this;
    }
    reply_spec_t& with_body(bytes value) {
        body = std::move(value);
        return *this;
    }
    reply_spec_t& with_sealed_length(std::size_t value) {
        sealed_length = value;
        return *this;
    }
};

// A reply as the partition seals it, under the vector's tunnel key.
bytes seal_reply(const reply_spec_t& profile) {
    const bytes key = hex_at(wrap_vector(), "tunnel_key");
    // The buffer holds exactly the header plus the body, so any read past the end is out of
    // bounds.
    bytes reply(xtc::rsp_v1::BODY + profile.body.size());
    const std::size_t sealed =
        profile.sealed_length.value_or(reply.size() - xtc::rsp_v1::ENCRYPTED);
    EXPECT_TRUE(wire::put_u32(reply, xtc::rsp_v1::TYPE, profile.type));
    // The LENGTH field records the number of sealed bytes, even when sealed_length is shorter than
    // the buffer.
    EXPECT_TRUE(wire::put_u32(reply, xtc::rsp_v1::LENGTH, static_cast<std::uint32_t>(sealed)));
    EXPECT_TRUE(wire::put_u32(reply, xtc::rsp_v1::STATUS, profile.status));
    // A constant IV is enough here because each sealed reply is built only for its own check.
    std::fill_n(reply.begin() + xtc::rsp_v1::IV, xtc::GCM_IV_SIZE, std::uint8_t{0x5c});
    EXPECT_TRUE(wire::put_u64(reply, xtc::rsp_v1::SEQUENCE, profile.sequence));
    EXPECT_TRUE(wire::put_bytes(reply, xtc::rsp_v1::BODY, profile.body));
    std::uint8_t* text = reply.data() + xtc::rsp_v1::ENCRYPTED;
    // Encrypts in place; with a short sealed_length, the trailing body bytes stay in the clear
    // after the tag is computed.
    EXPECT_EQ(
        xtc::encrypt_gcm(text, static_cast<int>(sealed), reply.data() + xtc::rsp_v1::AAD,
                         static_cast<int>(xtc::rsp_v1::AAD_SIZE), key.data(),
                         reply.data() + xtc::rsp_v1::IV, text, reply.data() + xtc::rsp_v1::TAG),
        static_cast<int>(sealed));
    return reply;
}

// Rewrites LENGTH after sealing; the signed value is cast, so -1 becomes 0xFFFFFFFF and INT_MIN
// becomes 0x80000000.
bytes with_length(bytes reply, std::int32_t length) {
    EXPECT_TRUE(wire::put_u32(reply, xtc::rsp_v1::LENGTH, static_cast<std::uint32_t>(length)));
    return reply;
}

TEST(Wrap, ProducesTheVectorsProtectedRequest) {
    xtc_test::fixed_hooks hooks;
    // The clock is set so that the wrapped expiry equals the vector's.
    hooks.now = wrap_vector().at("expiry").get<std::uint64_t>() - TIMEOUT;
    // The vector's IV is the one random block wrap draws.
    hooks.random_blocks.push_back(hex_at(wrap_vector(), "iv"));
    bytes request = hex_at(wrap_vector(), "plain_request_176_bytes_prefix_zero");
    // Whatever the envelope held before, wrap must write all of it.
    std::fill(request.begin() + xtc::req_v1::TYPE, request.begin() + xtc::req_v1::COMMAND, 0xEE);
    auto tunnel = vector_tunnel();

    ASSERT_TRUE(xtc::wrap(request, tunnel));

    EXPECT_EQ(request, hex_at(wrap_vector(), "wrapped_request"));
    // wrap records the sequence it used on the tunnel copy.
    EXPECT_EQ(tunnel->last_sequence, wrap_vector().at("sequence").get<std::uint64_t>());
    // The counter started at 0 and wrap advanced it by one.
    EXPECT_EQ(tunnel->counter->load(), 1u);
}

TEST(Unwrap, OpensTheVectorsProtectedReply) {
    bytes reply = hex_at(unwrap_vector(), "protected_reply");
    // An open tunnel with the unwrap key, an empty token and timeout 0.
    auto tunnel = xtc_test::open_tunnel(hex_at(unwrap_vector(), "tunnel_key"), {}, 0);
    // Setting last_sequence to the vector's value lets the sequence check on the reply pass.
    tunnel->last_sequence = unwrap_vector().at("sequence").get<std::uint64_t>();

    ASSERT_TRUE(xtc::unwrap(reply, tunnel));

    // After unwrap, RESULT and the body are readable in the clear in the same buffer.
    EXPECT_EQ(wire::get_u32(reply, xtc::rsp_v1::RESULT),
              unwrap_vector().at("result").get<std::uint32_t>());
    EXPECT_EQ(bytes(reply.begin() + xtc::rsp_v1::BODY, reply.end()),
              hex_at(unwrap_vector(), "body"));
}

TEST(Wrap, ConsecutiveRequestsOnOneTunnelTakeSequence0And1WithFreshIvs) {
    auto registry = vector_tunnel();
    auto first = std::make_shared<xtc::tunnel_t>(*registry);  // copies share the counter
    auto second = std::make_shared<xtc::tunnel_t>(*registry);
    bytes a(176, 0x11), b(176, 0x11);

    // No hooks here, so the real random source supplies both IVs.
    ASSERT_TRUE(xtc::wrap(a, first));
    ASSERT_TRUE(xtc::wrap(b, second));

    // Both requests are opened with the registry key, which the copies share.
    const auto plain_a = open_request(a, *registry);
    const auto plain_b = open_request(b, *registry);
    ASSERT_TRUE(plain_a && plain_b);
    // Sequence is read relative to the plaintext, which starts at ENCRYPTED.
    EXPECT_EQ(wire::get_u64(*plain_a, xtc::req_v1::SEQUENCE - xtc::req_v1::ENCRYPTED), 0u);
    EXPECT_EQ(wire::get_u64(*plain_b, xtc::req_v1::SEQUENCE - xtc::req_v1::ENCRYPTED), 1u);
    EXPECT_EQ(first->last_sequence, 0u);
    EXPECT_EQ(second->last_sequence, 1u);
    // The IV bytes of the two requests must differ.
    EXPECT_FALSE(std::equal(a.begin() + xtc::req_v1::IV, a.begin() + xtc::req_v1::TAG,
                            b.begin() + xtc::req_v1::IV));
}

struct length_case_t {
    std::size_t size;
    std::uint32_t length_field;
};

class WrapLength : public ::testing::TestWithParam<length_case_t> {};

TEST_P(WrapLength, EncryptsEverythingFromExpiryToTheEnd) {
    xtc_test::fixed_hooks hooks;
    hooks.now = 1000;
    hooks.random_blocks.push_back(bytes(xtc::GCM_IV_SIZE, 0x42));
    bytes request(GetParam().size);
    // Fills the command area with each byte's own index, so any byte shifted or dropped changes
    // the comparison.
    for (std::size_t i = xtc::req_v1::COMMAND; i < request.size(); ++i) {
        request[i] = static_cast<std::uint8_t>(i);
    }
    const bytes command(request.begin() + xtc::req_v1::COMMAND, request.end());
    auto tunnel = vector_tunnel(7);

    ASSERT_TRUE(xtc::wrap(request, tunnel));

    // The length field is the buffer size minus 120: 176 gives 56.
    EXPECT_EQ(wire::get_u32(request, xtc::req_v1::LENGTH), GetParam().length_field);
    const auto plain = open_request(request, *tunnel);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), GetParam().length_field);
    // The plaintext starts with the 8-byte expiry, followed by the 8-byte sequence at offset 8,
    // then the command from offset 16.
    EXPECT_EQ(wire::get_u64(*plain, 0), 1000 + TIMEOUT);
    EXPECT_EQ(wire::get_u64(*plain, 8), 7u);
    EXPECT_EQ(bytes(plain->begin() + 16, plain->end()), command);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WrapLength,
                         ::testing::Values(length_case_t{136, 16}, length_case_t{176, 56},
                                           length_case_t{312, 192}));

TEST(Wrap, RejectsABufferShorterThanTheEnvelope) {
    // 135 is one byte below the smallest envelope.
    for (std::size_t size : {0, 16, 135}) {
        bytes request(size);
        EXPECT_FALSE(xtc::wrap(request, vector_tunnel())) << size;
    }
    bytes request(176);
    EXPECT_FALSE(xtc::wrap(request, nullptr));
}

TEST(Wrap, FailsWhenTheRandomSourceFails) {
    // With an empty queue the fixed random source fails, so wrap cannot get an IV.
    xtc_test::fixed_hooks hooks;  // no random blocks queued
    bytes request(176);
    EXPECT_FALSE(xtc::wrap(request, vector_tunnel()));
}

TEST(Wrap, NotOpenTunnelWritesAClearOpenHeader) {
    xtc_test::fixed_hooks hooks;
    hooks.now = 5000;
    bytes request(312, 0xAA);
    const bytes command(request.begin() + xtc::req_v1::COMMAND, request.end());
    auto tunnel = vector_tunnel(9);
    // A not-open tunnel makes wrap write an open request header in the clear instead of
    // encrypting.
    tunnel->state = xtc::TUNNEL_NOT_OPEN;

    ASSERT_TRUE(xtc::wrap(request, tunnel));

    EXPECT_EQ(wire::get_u32(request, xtc::req_v1::TYPE), ORVA_XTC_OPEN_REQ_V1);
    // 312 - 120 = 192, the same length rule as for protected requests.
    EXPECT_EQ(wire::get_u32(request, xtc::req_v1::LENGTH), 192u);
    EXPECT_TRUE(std::all_of(request.begin() + xtc::req_v1::TOKEN,
                            request.begin() + xtc::req_v1::EXPIRY, [](auto b) { return b == 0; }));
    EXPECT_EQ(wire::get_u64(request, xtc::req_v1::EXPIRY), 5000 + TIMEOUT);
    EXPECT_EQ(wire::get_u64(request, xtc::req_v1::SEQUENCE), 0u);
    EXPECT_EQ(bytes(request.begin() + xtc::req_v1::COMMAND, request.end()), command);
    // The counter stays at 9 and last_sequence at 0: sequence 0 is written without drawing from
    // the counter.
    EXPECT_EQ(tunnel->counter->load(), 9u);
    EXPECT_EQ(tunnel->last_sequence, 0u);
}

struct unwrap_case_t {
    std::string name;
    std::function<bytes()> reply;
    bool accepted;
};

class UnwrapReply : public ::testing::TestWithParam<unwrap_case_t> {};

TEST_P(UnwrapReply, IsCheckedBeforeAnythingIsRead) {
    bytes reply = GetParam().reply();
    auto tunnel = vector_tunnel();
    EXPECT_EQ(xtc::unwrap(reply, tunnel), GetParam().accepted);
}

// The lengths 8 and 0 seal less than the 12 bytes that hold the sequence and result word; the
// negative and huge LENGTH values are refused, not read as offsets.
const unwrap_case_t UNWRAP_CASES[] = {
    {"EmptyBodyIsTheShortestReply", [] { return seal_reply(reply_spec_t()); }, true},
    {"NonZeroStatusWithValidTag", [] { return seal_reply(reply_spec_t().with_status(0x820000)); },
     false},
    {"WrongType", [] { return seal_reply(reply_spec_t().with_type(ORVA_XTC_REQ_V1)); }, false},
    {"OtherSequenceNumber", [] { return seal_reply(reply_spec_t().with_sequence(1)); }, false},
    {"SealedLengthShorterThanResultWord",
     [] { return seal_reply(reply_spec_t().with_sealed_length(8)); }, false},
    {"ZeroSealedLength", [] { return seal_reply(reply_spec_t().with_sealed_length(0)); }, false},
    {"Empty", [] { return bytes(); }, false},
    {"SeventyFiveBytes", [] { return bytes(75); }, false},
    {"LengthOneBeyondBuffer", [] { return with_length(seal_reply(reply_spec_t()), 13); }, false},
    {"HugeLength", [] { return with_length(seal_reply(reply_spec_t()), INT_MAX); }, false},
    {"LengthMinusOne", [] { return with_length(seal_reply(reply_spec_t()), -1); }, false},
    {"LengthMinus64", [] { return with_length(seal_reply(reply_spec_t()), -64); }, false},
    {"LengthIntMin", [] { return with_length(seal_reply(reply_spec_t()), INT_MIN); }, false},
    {"TagFlipped",
     [] {
         auto reply = seal_reply(reply_spec_t().with_body(bytes(12, 3)));
         reply[xtc::rsp_v1::TAG] ^= 1;
         return reply;
     },
     false},
    {"BodyFlipped",
     [] {
         auto reply = seal_reply(reply_spec_t().with_body(bytes(12, 3)));
         reply.back() ^= 0x80;
         return reply;
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnwrapReply, ::testing::ValuesIn(UNWRAP_CASES),
                         [](const auto& info) { return info.param.name; });

TEST(Unwrap, KeepsOnlyTheAuthenticatedPartOfTheReply) {
    // Sequence and result word sealed, a body appended in the clear behind them.
    bytes reply = seal_reply(reply_spec_t().with_body(bytes(8, 0x41)).with_sealed_length(12));
    ASSERT_TRUE(xtc::unwrap(reply, vector_tunnel()));
    // unwrap cuts the buffer at BODY, dropping the clear bytes.
    EXPECT_EQ(reply.size(), xtc::rsp_v1::BODY);

    bytes sealed = seal_reply(reply_spec_t().with_body(bytes(8, 0x41)));
    ASSERT_TRUE(xtc::unwrap(sealed, vector_tunnel()));
    // A fully sealed body survives unwrap and is decrypted in place.
    EXPECT_EQ(bytes(sealed.begin() + xtc::rsp_v1::BODY, sealed.end()), bytes(8, 0x41));
}

TEST(Unwrap, EveryBitOfTheAuthenticatedHeaderCounts) {
    const bytes valid = seal_reply(reply_spec_t().with_body(bytes(12, 3)));
    // Flips each bit of the AAD range in turn; every single flip must fail the tag.
    for (std::size_t bit = xtc::rsp_v1::AAD * 8;
         bit < (xtc::rsp_v1::AAD + xtc::rsp_v1::AAD_SIZE) * 8; ++bit) {
        bytes reply = valid;
        reply[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(xtc::unwrap(reply, vector_tunnel())) << "bit " << bit;
    }
}

TEST(Unwrap, TheTransportPrefixIsNotAuthenticated) {
    const bytes valid = seal_reply(reply_spec_t().with_body(bytes(12, 3)));
    // Bytes before AAD lie outside the associated data, so flipping them leaves the reply
    // acceptable.
    for (std::size_t bit = 0; bit < xtc::rsp_v1::AAD * 8; ++bit) {
        bytes reply = valid;
        reply[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(xtc::unwrap(reply, vector_tunnel())) << "bit " << bit;
    }
}

TEST(Unwrap, ReplyForATunnelThatIsNotOpenPassesThroughUnchanged) {
    // For disabled and not-open tunnels, unwrap returns true and leaves the buffer unchanged.
    for (std::int32_t state : {xtc::TUNNEL_DISABLED, xtc::TUNNEL_NOT_OPEN}) {
        bytes reply(40, 0x99);
        auto tunnel = vector_tunnel();
        tunnel->state = state;
        EXPECT_TRUE(xtc::unwrap(reply, tunnel));
        EXPECT_EQ(reply, bytes(40, 0x99));
    }
    bytes reply = seal_reply(reply_spec_t());
    // A null tunnel is refused, even for a correctly sealed reply.
    EXPECT_FALSE(xtc::unwrap(reply, nullptr));
}

}  // namespace
