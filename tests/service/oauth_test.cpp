// The OAuth stand-in: configuration document, client-credentials tokens, and bearer checks
// on /vHSM, in-process and over TLS.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/base64.h"
#include "service/oauth.h"
#include "service/server.h"
#include "tests/service/engine_fixture.h"

namespace service_test {
namespace {

// The client-credentials form asking for a JWT; it is the default body of token_request.
constexpr char FORM[] = "grant_type=client_credentials&token_format=jwt";

// HTTP Basic credentials: "Basic " and the base64 of "id:secret".
std::string basic(const std::string& id, const std::string& secret) {
    return "Basic " + service::base64_encode(id + ":" + secret);
}

service::http_request_t token_request(std::string authorization, std::string body = FORM) {
    service::http_request_t request{"POST", service::OAUTH_TOKEN_TARGET, {}, {}};
    request.headers = {{"User-Agent", "Boost.Beast/181"},
                       {"Content-Type", "application/x-www-form-urlencoded"},
                       {"Accept", "application/json"},
                       {"Host", "localhost"}};
    // An empty authorization leaves the header out entirely, which the NoCredentials case relies
    // on.
    if (!authorization.empty()) {
        request.headers.emplace_back("Authorization", authorization);
    }
    request.body.assign(body.begin(), body.end());
    return request;
}

nlohmann::json json_of(const bytes& body) {
    // A body that is not JSON throws, which fails the test.
    return nlohmann::json::parse(std::string(body.begin(), body.end()));
}

class OAuthTest : public ::testing::Test {
  protected:
    // oauth_ reads this value through its lambda, so tests move its clock by changing now_.
    std::int64_t now_ = START_TIME;
    service::oauth_stand_in oauth_{{}, [this] { return now_; }};
};

TEST_F(OAuthTest, ConfigurationNamesTheTokenEndpointOnTheAskedHost) {
    oauth_.set_port(8443);
    service::http_request_t request{
        "POST", service::OAUTH_CONFIG_TARGET, {{"Host", "localhost"}}, {}};
    auto reply = oauth_.route(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(json_of(reply->body).at("token_endpoint"), "https://localhost:8443/oauth/token");
    // A GET with no Host header is also answered, and the endpoint falls back to 127.0.0.1.
    request.method = "GET";
    request.headers.clear();
    EXPECT_EQ(json_of(oauth_.route(request)->body).at("token_endpoint"),
              "https://127.0.0.1:8443/oauth/token");
}

TEST_F(OAuthTest, IssuesJwtShapedTokensWithExp) {
    auto reply = oauth_.route(token_request(basic("ximora-client", "ximora-secret")));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u);
    const auto token = json_of(reply->body).at("access_token").get<std::string>();
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    // Equal positions would mean fewer than two dots, so no separate payload part.
    ASSERT_NE(first, last);
    // The middle part, between the first and last dots, is base64url JSON carrying exp.
    auto payload = service::base64url_decode(token.substr(first + 1, last - first - 1));
    ASSERT_TRUE(payload);
    EXPECT_EQ(nlohmann::json::parse(*payload).at("exp").get<std::int64_t>(),
              START_TIME + 12 * 3600);
    EXPECT_TRUE(oauth_.accepts(token));
    // At START_TIME + 43199 the token is still accepted; one second later, when the time equals
    // exp, it is refused.
    now_ += 12 * 3600 - 1;
    EXPECT_TRUE(oauth_.accepts(token));
    now_ += 1;
    EXPECT_FALSE(oauth_.accepts(token));
}

struct token_refusal_t {
    const char* name;
    std::string authorization;
    std::string body;
    // 401 for missing or bad credentials, 400 for a missing or other grant type.
    unsigned status;
};

class TokenRefusal : public OAuthTest, public ::testing::WithParamInterface<token_refusal_t> {};

TEST_P(TokenRefusal, IsAnsweredWithAnError) {
    auto reply = oauth_.route(token_request(GetParam().authorization, GetParam().body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, GetParam().status);
    EXPECT_TRUE(json_of(reply->body).contains("error"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRefusal,
    ::testing::Values(token_refusal_t{"NoCredentials", "", FORM, 401},
                      token_refusal_t{"WrongSecret", basic("ximora-client", "guess"), FORM, 401},
                      token_refusal_t{"WrongClient", basic("someone", "ximora-secret"), FORM, 401},
                      token_refusal_t{"NotBase64", "Basic ???", FORM, 401},
                      token_refusal_t{"BearerInstead", "Bearer abc", FORM, 401},
                      token_refusal_t{"OtherGrant", basic("ximora-client", "ximora-secret"),
                                      "grant_type=password", 400},
                      token_refusal_t{"NoGrant", basic("ximora-client", "ximora-secret"), "", 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OAuthTest, ForgedRevokedOrMalformedTokensAreRefused) {
    const auto token = oauth_.issue_token();
    auto forged = token;
    // Flips the low bit of the third character after the first dot, so the payload no longer
    // matches the signature.
    forged[token.find('.') + 3] ^= 0x01;  // a payload byte
    EXPECT_FALSE(oauth_.accepts(forged));
    for (const char* junk : {"", ".", "..", "a.b.c", "abc", "a.b"}) {
        EXPECT_FALSE(oauth_.accepts(junk)) << junk;
    }
    // Cut just after the last dot, so the signature part is empty.
    EXPECT_FALSE(oauth_.accepts(token.substr(0, token.rfind('.') + 1)));  // no signature
    oauth_.revoke_all();
    EXPECT_FALSE(oauth_.accepts(token));
    // revoke_all refuses tokens issued before it, while new tokens are still accepted.
    EXPECT_TRUE(oauth_.accepts(oauth_.issue_token()));
}

class BearerTest : public EngineTest {
  protected:
    void SetUp() override {
        // The engine's bearer check is oauth_.accepts, with the clock shared through now_.
        engine_.set_bearer_check([this](std::string_view token) { return oauth_.accepts(token); });
        client_ = xtc_client(
            [this](const std::string& target, const bytes& body, const header_list_t& headers) {
                // bearer_ is read at each request, so a test can change the token between sends;
                // an empty one sends no Authorization header.
                auto with_token = headers;
                if (!bearer_.empty()) {
                    with_token.emplace_back("Authorization", "Bearer " + bearer_);
                }
                return engine_transport(engine_)(target, body, with_token);
            },
            SERIAL, key_, [this] { return now_; });
        // Set before EngineTest::SetUp runs, so requests sent during setup carry a valid token.
        bearer_ = oauth_.issue_token();
        EngineTest::SetUp();
    }
    service::oauth_stand_in oauth_{{}, [this] { return now_; }};
    std::string bearer_;
};

TEST_F(BearerTest, VhsmNeedsAValidToken) {
    EXPECT_EQ(send(0x02, 13).result, 0u);
    for (std::string bad : {std::string(), std::string("not-a-token")}) {
        bearer_ = bad;
        auto reply = send(0x02, 13);
        EXPECT_EQ(reply.status, 401u);
        EXPECT_EQ(header_of(reply.headers, "WWW-Authenticate"), "Bearer");
    }
    bearer_ = oauth_.issue_token();
    // Thirteen hours is past the 12-hour lifetime, so this token has expired; one issued after the
    // jump works.
    now_ += 13 * 3600;
    EXPECT_EQ(send(0x02, 13).status, 401u);
    bearer_ = oauth_.issue_token();
    EXPECT_EQ(send(0x02, 13).status, 200u);
    // Refused bearer requests are not counted as violations.
    EXPECT_EQ(violations().total(), 0u);
}

struct unauthenticated_t {
    const char* name;
    const char* method;
    const char* target;
};

class Unauthenticated : public BearerTest,
                        public ::testing::WithParamInterface<unauthenticated_t> {};

// Without a token nothing is routed: no 404 or 405 tells what exists.
TEST_P(Unauthenticated, GetsNothingButTheDemandForAToken) {
    // No headers, so no token.
    auto reply = engine_.handle({GetParam().method, GetParam().target, {}, {}});
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(header_of(reply.headers, "WWW-Authenticate"), "Bearer");
}

// A wrong method, an unknown partition, an unrelated path and a target that does not parse all get
// the same 401.
INSTANTIATE_TEST_SUITE_P(Targets, Unauthenticated,
                         ::testing::Values(unauthenticated_t{"WrongMethod", "GET", "/vHSM/1001"},
                                           unauthenticated_t{"UnknownPartition", "POST", "/vHSM/9"},
                                           unauthenticated_t{"Elsewhere", "POST", "/admin"},
                                           unauthenticated_t{"BadTarget", "POST", "/vHSM/x"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BearerTest, TheTokenEndpointsNeedNoToken) {
    engine_.set_extra_route(
        [this](const service::http_request_t& request) { return oauth_.route(request); });
    // With the extra route set, the configuration document is served even though the request
    // carries no token.
    EXPECT_EQ(engine_.handle({"GET", service::OAUTH_CONFIG_TARGET, {}, {}}).status, 200u);
}

TEST(OAuthServer, TokenFromTheEndpointOpensTheDoorOverTls) {
    pki_dir pki({SERIAL});
    service::server_options_t options;
    options.pki_dir = pki.path();
    // Turns on the OAuth endpoints in the real server, which also applies the bearer check to
    // /vHSM.
    options.oauth = true;
    service::server server(options);
    server.start();
    https_client connection(server.port(), pki.path() / "tls" / "ca-bundle.pem");
    auto config = connection.post(service::OAUTH_CONFIG_TARGET, {}, {{"Host", "127.0.0.1"}});
    ASSERT_EQ(config.status, 200u);
    // Over TLS the endpoint names the asked host and the server's actual port.
    EXPECT_EQ(json_of(config.body).at("token_endpoint"),
              "https://127.0.0.1:" + std::to_string(server.port()) + "/oauth/token");
    const std::string form = FORM;
    auto issued = connection.post(service::OAUTH_TOKEN_TARGET, bytes(form.begin(), form.end()),
                                  {{"Authorization", basic("ximora-client", "ximora-secret")}});
    ASSERT_EQ(issued.status, 200u);
    const auto token = json_of(issued.body).at("access_token").get<std::string>();

    auto client = xtc_client(
        [&](const std::string& target, const bytes& body, const header_list_t& headers) {
            auto with_token = headers;
            // Each tunnel request carries the token from the endpoint.
            with_token.emplace_back("Authorization", "Bearer " + token);
            return connection.post(target, body, with_token);
        },
        SERIAL, pki.partition_public_key(SERIAL), service::system_seconds);
    EXPECT_TRUE(client.open().authentic);
    // Revoking every token cuts off a tunnel that is already open: its next command gets 401.
    server.oauth()->revoke_all();
    EXPECT_EQ(client.send(command(0x02, {}, 13)).status, 401u);
}

}  // namespace
}  // namespace service_test
