/*
 * Tests HttpsClient against an in-process TestServer that speaks TLS with identities from the
 * process PKI: round trips, read and handshake deadlines, certificate name and issuer checks,
 * servers whose versions, suites or key types the client refuses, reconnects, reply size limits,
 * body memory reuse, the retrying connect loop and CA bundle selection. Most tests build server
 * options with tls_server, push canned replies in order, connect a client and then check both what
 * the client raised and what the server recorded about connections, handshakes and requests.
 * raised_by separates boost system errors, with their code, from other exceptions, so socket-level
 * failures can be told apart from certificate rejections, whose text rejection rebuilds. Settings
 * read once per process run inside expect_in_fresh_process, where each lambda returns an empty
 * string when its checks pass and a description otherwise.
 */
#include "rest/HttpsClient.h"
#include "rest/ca_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/SimpleLogger.h"
#include "config/tls_policy.h"
#include "tests/config/config_test_support.h"
#include "tests/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using test_server::closing;
using test_server::reply;
using test_server::TestServer;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int OPERATION_CANCELLED = 125;  // ECANCELED: a deadline closed the socket
constexpr int BAD_FILE_DESCRIPTOR = 9;    // EBADF: no TCP connection under the TLS one
const char* const SERVER_CN = "ximora test server";

// Takes the process-wide TLS server settings and replaces only the certificate identity, so a test
// can serve a certificate with chosen names or key type and keep everything else the same.
test_server::options_t tls_server(const ximora::pki::issued_t& identity) {
    test_server::options_t options;
    options.tls = test_server::process_tls();
    options.tls->identity = identity;
    return options;
}

// Serves the process PKI's server identity, which the round-trip tests expect the client to accept
// for "localhost".
test_server::options_t tls_server() {
    return tls_server(test_server::process_pki().server);
}

// A GET for `target` with no headers or body set.
HttpRequest get(const std::string& target) {
    HttpRequest r;
    r.setMethod(HttpRequest::Method::GET);
    r.setURL(target);
    return r;
}

// The text of what a call raised, and whether it was a system error; fails when nothing was.
struct raised_t {
    std::string what;
    bool system_error = false;
    // The system error's numeric value; 0 for other exceptions and when nothing was raised.
    int code = 0;
};

// The system_error handler must come first, because boost::system::system_error derives from
// std::exception and would otherwise land in the general handler without its code.
template <typename Call>
raised_t raised_by(Call&& call) {
    try {
        call();
    } catch (const boost::system::system_error& e) {
        return {e.what(), true, e.code().value()};
    } catch (const std::exception& e) {
        return {e.what(), false, 0};
    }
    // ADD_FAILURE does not stop the test, so the caller's checks then run against an empty result
    // (empty text, code 0) and fail as well.
    ADD_FAILURE() << "nothing raised";
    return {};
}

// Rebuilds the exact text the client raises on a rejected certificate, e.g. rejection("hostname
// mismatch", "localhost") starts "HttpsClient::verify_certificate() failed: hostname mismatch,
// Hostname=localhost, SubjectName=" and ends with the subject holding `cn`.
std::string rejection(const std::string& reason, const std::string& host,
                      const std::string& cn = SERVER_CN) {
    return "HttpsClient::verify_certificate() failed: " + reason + ", Hostname=" + host +
           ", SubjectName=/O=Ximora/CN=" + cn;
}

// No proxy, no machine configuration, and the process CA as the CA bundle, which the first
// client of the process settles for all later ones.
class HttpsClientTest : public config_test::ConfigFileTest {
  protected:
    // The inherited env_ unsets the proxy, host-check and verify-file variables, so values in the
    // environment that runs the tests cannot change their outcome.
    void SetUp() override {
        ConfigFileTest::SetUp();
        env_.unset("ClientProxy");
        env_.unset("HTTPS_PROXY");
        env_.unset("SSLClientSideHostnameCheckEnabled");
        env_.unset("SSLClientSideVerifyFile");
        // Set for every test, so whichever test builds the first client of the process settles on
        // the process CA.
        env_.set("CABundleFile", test_server::process_ca_bundle_path());
    }

    // The 5 is the argument the deadline test lowers to 1, i.e. the client's timeout.
    static std::unique_ptr<HttpsClient> client_for(const std::string& host, std::uint16_t port) {
        return std::make_unique<HttpsClient>(host, port, 5);
    }
};

TEST_F(HttpsClientTest, RoundTripsOverTls12WithAnAesGcmSuiteAndNoServerName) {
    TestServer server(tls_server());
    server.push(reply(200, "one", {{"Retry-After", "2"}}));
    server.push(reply(200, "two"));
    auto client = client_for("localhost", server.port());

    client->connect();
    ASSERT_TRUE(client->isConnected());
    // The first reply carries a Retry-After header, so header lookup can be checked below.
    const HttpResponse first = client->send_recv(get("/vHSM"));
    client->connect();  // connected: neither a new connection nor a new handshake
    EXPECT_EQ(client->send_recv(get("/vHSM")).getBody(), "two");

    EXPECT_EQ(first.getBody(), "one");
    // Looked up in lower case although sent as "Retry-After", so header names match without regard
    // to case.
    EXPECT_EQ(first.getHeader("retry-after"), "2");
    // One accepted connection for two requests and two connect() calls shows the connection was
    // kept.
    EXPECT_EQ(server.connections(), 1U);
    const auto tls = server.tls_connections();
    ASSERT_EQ(tls.size(), 1U);
    EXPECT_TRUE(tls[0].handshake_done);
    EXPECT_EQ(tls[0].protocol, "TLSv1.2");
    // Any of the four RSA AES-GCM suites with forward secrecy passes, so the test does not depend
    // on which one the server library prefers.
    EXPECT_THAT(tls[0].cipher, AnyOf("DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES128-GCM-SHA256",
                                     "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256"));
    // An empty server name means the client sent no SNI extension.
    EXPECT_EQ(tls[0].server_name, "");
    ASSERT_EQ(server.requests().size(), 2U);
    // Connections are numbered from 1, so the second request arrived on the same, only connection.
    EXPECT_EQ(server.requests()[1].connection, 1U);
}

// A reply that does not come within the client's timeout ends the read with "operation
// cancelled" and closes the connection, so its late bytes never answer a later request.
TEST_F(HttpsClientTest, AReplyPastTheReadDeadlineCancelsTheReadAndClosesTheConnection) {
    TestServer server(tls_server());
    server.push(test_server::delayed(reply(200, "late"), std::chrono::milliseconds(2500)));
    // A 1-second timeout against a reply held back for 2.5 seconds.
    auto client = std::make_unique<HttpsClient>("localhost", server.port(), 1);
    client->connect();
    const auto started = std::chrono::steady_clock::now();
    const raised_t raised = raised_by([&] { client->send_recv(get("/vHSM")); });
    EXPECT_TRUE(raised.system_error);
    // ECANCELED is the same value as OPERATION_CANCELLED above.
    EXPECT_EQ(raised.code, ECANCELED);
    // Staying under 2.4 s proves the client gave up before the late reply arrived, with 1.4 s of
    // margin over its 1 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400));
    EXPECT_FALSE(client->isConnected());
}

// ---- the server's identity ----

struct IdentityCase {
    const char* name;
    // Subject alternative names in "DNS:name" or "IP:address" form.
    std::vector<std::string> alt_names;
    std::string host;     // the client's host during the handshake
    std::string failure;  // OpenSSL's reason; empty when the certificate is accepted
};

// gtest finds this overload by argument-dependent lookup and uses it to print a failing case's
// parameter by name alone.
void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpsIdentityTest : public HttpsClientTest,
                          public ::testing::WithParamInterface<IdentityCase> {};

// The TCP connection goes to 127.0.0.1 whatever the name checked, so names need not resolve.
TEST_P(HttpsIdentityTest, ChecksTheHostNameOrIpAddress) {
    const IdentityCase& c = GetParam();
    TestServer server(tls_server(test_server::issue_server_identity(SERVER_CN, c.alt_names)));
    auto client = client_for("127.0.0.1", server.port());
    // The qualified call runs the base class's connect, which opens TCP only; the TLS handshake
    // then runs separately, after the host to check has been changed.
    client->HttpClient::connect();
    // Changing the host after the TCP connect makes the name checked differ from the address
    // connected to.
    client->setHost(c.host);

    if (c.failure.empty()) {
        EXPECT_NO_THROW(client->connect_handshake());
        EXPECT_TRUE(client->isSocketOpen());
        return;
    }
    const raised_t raised = raised_by([&] { client->connect_handshake(); });
    // A rejected name is not a system error; its text is checked against the expected reason.
    EXPECT_FALSE(raised.system_error);
    EXPECT_EQ(raised.what, rejection(c.failure, c.host));
    // A rejected handshake leaves no open socket.
    EXPECT_FALSE(client->isSocketOpen());
}

// Passes: exact DNS name, IP name, and a wildcard covering a whole left label; fails: another
// name, an IP literal against a DNS-only certificate, a name against an IP-only one, and a
// wildcard covering part of a label. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Names, HttpsIdentityTest,
    ::testing::Values(
        IdentityCase{"HostName", {"DNS:localhost"}, "localhost", ""},
        IdentityCase{"IpAddress", {"IP:127.0.0.1"}, "127.0.0.1", ""},
        IdentityCase{"WholeLabelWildcard", {"DNS:*.example.test"}, "foo.example.test", ""},
        IdentityCase{"OtherHost", {"DNS:other.example.test"}, "localhost", "hostname mismatch"},
        IdentityCase{
            "IpLiteralAgainstAName", {"DNS:localhost"}, "127.0.0.1", "IP address mismatch"},
        IdentityCase{"NameAgainstAnAddress", {"IP:127.0.0.1"}, "localhost", "hostname mismatch"},
        IdentityCase{
            "PartialWildcard", {"DNS:f*.example.test"}, "foo.example.test", "hostname mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// The leaf has the right name and an RSA-2048 key and is not a CA, so the issuer, a self-signed
// root outside the process CA bundle, is the only fault.
TEST_F(HttpsClientTest, ACertificateFromAnotherCaIsRejected) {
    ximora::pki::cert_spec_t ca;
    ca.common_name = "Another CA";
    ximora::pki::cert_spec_t leaf;
    leaf.common_name = SERVER_CN;
    leaf.ca = false;
    leaf.key = ximora::pki::RSA_2048;
    leaf.subject_alt_names = {"DNS:localhost"};
    TestServer server(tls_server(ximora::pki::issue(ximora::pki::self_signed(ca), leaf)));
    auto client = client_for("localhost", server.port());

    EXPECT_EQ(raised_by([&] { client->connect(); }).what,
              rejection("unable to get local issuer certificate", "localhost"));
    EXPECT_FALSE(client->isConnected());
}

// ---- protocol and suites ----

struct RefusalCase {
    const char* name;
    // Changes the server options so that no handshake with this client can succeed.
    void (*restrict)(test_server::options_t&);
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpsRefusalTest : public HttpsClientTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HttpsRefusalTest, FailsTheHandshake) {
    test_server::options_t options = tls_server();
    GetParam().restrict(options);
    TestServer server(options);
    auto client = client_for("localhost", server.port());

    // A refused handshake surfaces as a system error, not as a certificate rejection.
    EXPECT_TRUE(raised_by([&] { client->connect(); }).system_error);
    EXPECT_FALSE(client->isConnected());
    // Exactly one TLS attempt that never finished, so plain connect() made one attempt here.
    ASSERT_EQ(server.tls_connections().size(), 1U);
    EXPECT_FALSE(server.tls_connections()[0].handshake_done);
}

// Each server lies outside what the round-trip test shows the client negotiates (TLS 1.2, RSA
// certificate, AES-GCM): TLS 1.1 only, TLS 1.2 with CBC suites only, TLS 1.3 only, and an ECDSA
// P-384 certificate.
INSTANTIATE_TEST_SUITE_P(
    Servers, HttpsRefusalTest,
    ::testing::Values(RefusalCase{"OnlyTls11",
                                  [](test_server::options_t& o) {
                                      o.tls->min_version = o.tls->max_version =
                                          test_server::tls_version::tls1_1;
                                  }},
                      RefusalCase{"OnlyCbcSuites",
                                  [](test_server::options_t& o) {
                                      o.tls->max_version = test_server::tls_version::tls1_2;
                                      // Only CBC-mode suites, with and without ECDHE, none of the
                                      // AES-GCM ones the client accepts.
                                      o.tls->cipher_list =
                                          "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:AES128-SHA";
                                  }},
                      RefusalCase{"OnlyTls13",
                                  [](test_server::options_t& o) {
                                      o.tls->min_version = test_server::tls_version::tls1_3;
                                  }},
                      RefusalCase{"EcdsaCertificate",
                                  [](test_server::options_t& o) {
                                      o.tls->identity = test_server::issue_server_identity(
                                          SERVER_CN, {"DNS:localhost"}, ximora::pki::EC_P384);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsClientTest, ASilentServerFailsTheHandshakeAtItsDeadline) {
    test_server::options_t options = tls_server();
    // The server accepts TCP but never answers the client's hello, so only the handshake deadline
    // can end the wait.
    options.tls->answer_handshake = false;
    TestServer server(options);
    auto client = client_for("localhost", server.port());
    HttpClient::StepDeadlines deadlines;
    deadlines.handshake = 300ms;  // far below the default, which tests would wait out
    client->setStepDeadlinesForTesting(deadlines);

    // The deadline ends the handshake by cancelling it, not with a certificate or protocol error.
    EXPECT_EQ(raised_by([&] { client->connect(); }).code, OPERATION_CANCELLED);
    EXPECT_FALSE(client->isSocketOpen());
    EXPECT_FALSE(client->isConnected());
}

TEST_F(HttpsClientTest, AHandshakeWithoutATcpConnectionFailsWithBadDescriptor) {
    // Port 1 is never reached: the proxy connect below fails first.
    auto client = client_for("localhost", 1);
    client->connectViaProxy("no-such-proxy.invalid", "3128");  // leaves no connection
    const raised_t raised = raised_by([&] { client->connect_handshake(); });
    // The handshake's first step sets a socket option, which fails because no descriptor exists;
    // the text names that call.
    EXPECT_EQ(raised.code, BAD_FILE_DESCRIPTOR);
    EXPECT_THAT(raised.what, StartsWith("set_option"));
}

TEST_F(HttpsClientTest, AReconnectStartsAFreshSession) {
    TestServer server(tls_server());
    // closing() makes the server drop the connection after this reply.
    server.push(closing(reply(200, "first")));
    server.push(reply(200, "second"));
    auto client = client_for("localhost", server.port());
    client->connect();
    EXPECT_EQ(client->send_recv(get("/")).getBody(), "first");
    // With no request outstanding, recv meets the closed connection and raises.
    EXPECT_THROW(client->recv(), boost::system::system_error);  // the server has gone
    EXPECT_FALSE(client->isConnected());

    client->connect();
    EXPECT_EQ(client->send_recv(get("/")).getBody(), "second");
    const auto tls = server.tls_connections();
    ASSERT_EQ(tls.size(), 2U);
    EXPECT_TRUE(tls[1].handshake_done);
    // The second handshake is complete and not resumed, so no TLS session is carried over from the
    // dropped connection.
    EXPECT_FALSE(tls[1].session_reused);
}

// A head claiming far more than any reply may hold ends the read at the head, even when body
// bytes arrive with it (the parser would otherwise go on and reserve the claimed size).
TEST_F(HttpsClientTest, AReplyClaimingMoreThanTheLimitIsAReadErrorBeforeItsBody) {
    TestServer server(tls_server());
    server.push(
        test_server::raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 444444444444444\r\n\r\nabc"));
    auto client = client_for("localhost", server.port());
    client->connect();
    client->send(get("/"));
    EXPECT_THROW(client->recv(), boost::system::system_error);
    EXPECT_FALSE(client->isConnected());
}

// The driver hands each reply's body memory to the next read: it must be read into, interim
// replies before it included, and not replaced.
TEST_F(HttpsClientTest, ABodyIsReadIntoTheMemoryHandedIn) {
    TestServer server(tls_server());
    // An interim 100 Continue reply comes before the real one on the same read.
    server.push(test_server::raw_reply(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"));
    server.push(reply(200, std::string(1000, 'x')));
    auto client = client_for("localhost", server.port());
    client->connect();
    // Starting with stale text shows the body overwrites the memory rather than appending to it.
    std::string memory = "left from an earlier reply";
    // 4096 bytes hold both bodies, the larger one 1000 bytes, so any reallocation would show as a
    // moved pointer.
    memory.reserve(4096);
    const char* const where = memory.data();

    client->send(get("/1"));
    HttpResponse first = client->recv(std::move(memory));
    EXPECT_EQ(first.getBody(), "first");
    // Same address: the string moved in was read into, not replaced.
    EXPECT_EQ(first.getBody().data(), where);
    client->send(get("/2"));
    // releaseBody hands the first reply's memory on to the next read.
    HttpResponse second = client->recv(first.releaseBody());
    EXPECT_EQ(second.getBody(), std::string(1000, 'x'));
    EXPECT_EQ(second.getBody().data(), where);
}

// ---- the connect loop ----

TEST_F(HttpsClientTest, TheConnectLoopRetriesFailedHandshakes) {
    test_server::options_t options;
    // A plain TCP server that closes every accepted connection, so each handshake fails.
    options.close_on_accept = true;
    TestServer server(options);
    auto client = client_for("localhost", server.port());
    client->connect(3, 10);
    EXPECT_FALSE(client->isConnected());
    // Three connections for a first argument of 3: each failed handshake is retried until the
    // attempts run out.
    EXPECT_EQ(server.connections(), 3U);
}

TEST_F(HttpsClientTest, TheConnectLoopStopsAtARejectedCertificate) {
    TestServer server(
        tls_server(test_server::issue_server_identity(SERVER_CN, {"DNS:other.test"})));
    auto client = client_for("localhost", server.port());
    client->connect(5, 10);
    EXPECT_FALSE(client->isConnected());
    // One connection although five attempts were allowed: a rejected certificate ends the loop.
    EXPECT_EQ(server.connections(), 1U);
}

// Lines of `log` at warning level that end with `message`.
int warnings_ending_with(const std::string& log, const std::string& message) {
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count +=
            line.find(": warning: Thrd=") != std::string::npos && line.ends_with(", " + message);
    }
    return count;
}

TEST_F(HttpsClientTest, TheConnectLoopLogsTheRejection) {
    // Runs in a fresh process, so setting AppLogLevel and the logger seams does not touch the test
    // process.
    test_server::expect_in_fresh_process([]() -> std::string {
        ::setenv("AppLogLevel", "warning", 1);
        std::ostringstream log;
        SimpleLogger::setTestSeams(nullptr, &log);
        TestServer server(
            tls_server(test_server::issue_server_identity(SERVER_CN, {"DNS:other.test"})));
        auto client = client_for("localhost", server.port());
        client->connect(5, 10);
        // The seams are reset before `log` goes out of scope at the end of the lambda.
        SimpleLogger::setTestSeams(nullptr, nullptr);
        const std::string expected =
            "connect(): Failed to connect to: localhost:" + std::to_string(server.port()) +
            " with message: " + rejection("hostname mismatch", "localhost");
        // Exactly one matching warning, for the single attempt the rejection allows; the whole log
        // is returned on failure to show what was written.
        return warnings_ending_with(log.str(), expected) == 1 ? "" : "log:\n" + log.str();
    });
}

// ---- settled once per process: host check switch, proxy, CA bundle ----

TEST_F(HttpsClientTest, WithTheHostCheckOffAnotherHostsCertificateIsAccepted) {
    test_server::expect_in_fresh_process([]() -> std::string {
        ::setenv("SSLClientSideHostnameCheckEnabled", "false", 1);
        TestServer server(
            tls_server(test_server::issue_server_identity(SERVER_CN, {"DNS:other.test"})));
        auto client = client_for("localhost", server.port());
        client->connect();
        return client->isConnected() ? "" : "not connected";
    });
}

TEST_F(HttpsClientTest, TheTlsSessionRunsThroughTheConfiguredProxy) {
    test_server::expect_in_fresh_process([]() -> std::string {
        const test_server::TinyProxy proxy;
        ::setenv("ClientProxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
        TestServer server(tls_server());
        server.push(reply(200, "via proxy"));
        auto client = client_for("127.0.0.1", server.port());
        client->connect();
        const std::string body = client->send_recv(get("/vHSM")).getBody();

        // The proxy must have carried the TLS session in a CONNECT tunnel to the server's address
        // and port.
        const std::string connect_line = "CONNECT 127.0.0.1:" + std::to_string(server.port());
        // The server answered exactly one request, the one sent through the tunnel.
        if (body != "via proxy" || server.requests().size() != 1) {
            return "no answer through the proxy, body: " + body;
        }
        if (proxy.log().find(connect_line) == std::string::npos) {
            return "the proxy did not carry the connection:\n" + proxy.log();
        }
        return "";
    });
}

struct CaChoiceCase {
    const char* name;
    // Which CA setting the fresh process starts with; bundle_without_certs is prepared in the test
    // itself, before the choice is settled.
    enum class setting { none, bundle_missing, bundle_without_certs, verify_file_valid } choice;
};

void PrintTo(const CaChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class CaBundleChoiceTest : public HttpsClientTest,
                           public ::testing::WithParamInterface<CaChoiceCase> {};

// The built-in locations in the order they are tried.
constexpr std::array<const char*, 5> BUILT_IN = {
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem"};

// The file opens but holds no certificate, so the failure comes from load_verify_file rather than
// from opening it.
std::string write_text_file(const std::string& dir) {
    const std::string path = dir + "/no-certificates.pem";
    std::ofstream(path) << "just some text\n";
    return path;
}

// What getCAFile settles for the case, and what it must settle, in the fresh process.
std::string check_ca_choice(CaChoiceCase::setting choice, const std::string& dir) {
    using setting = CaChoiceCase::setting;
    const std::string process_ca = test_server::process_ca_bundle_path();
    ::unsetenv("CABundleFile");
    std::string expected_path;
    // An empty optional means the choice is expected to succeed.
    std::optional<std::string> expected_rc;
    if (choice == setting::bundle_missing) {
        ::setenv("CABundleFile", (dir + "/missing.pem").c_str(), 1);
        expected_rc = "Unable to open file specified by CA bundle file (" + dir +
                      "/missing.pem) for reading, No such file or directory";
    } else if (choice == setting::verify_file_valid) {
        ::setenv("SSLClientSideVerifyFile", process_ca.c_str(), 1);
        expected_path = process_ca;
    } else if (choice == setting::none) {
        // "none" expects this error unless a built-in location is valid on this machine; the loop
        // mirrors the search order, so the first valid location becomes the expected path.
        expected_rc =
            "No system CA bundle found using built-in search path. Specify with "
            "SSLClientSideVerifyFile";
        for (const char* location : BUILT_IN) {
            // isCAFileValid returns nullopt for a usable file.
            if (!isCAFileValid(location, "x")) {
                expected_path = location;
                expected_rc.reset();
                break;
            }
        }
    }
    // A sentinel: in the failing cases the expected path is empty, so getCAFile must clear it.
    std::string path = "unchanged";
    const auto rc = getCAFile(path);
    ::setenv("CABundleFile", process_ca.c_str(), 1);  // too late: the choice is made
    std::string again;
    // The settled result must come back the same from isValidSSLClientConfiguration and from a
    // second getCAFile, with the same path.
    if (isValidSSLClientConfiguration() != rc || getCAFile(again) != rc || again != path) {
        return "the choice changed after the first call";
    }
    if (choice == setting::bundle_without_certs) {
        // Accepts any load_verify_file text, since its tail comes from the TLS library, and
        // requires an empty path.
        return rc && rc->starts_with("load_verify_file: ") && path.empty()
                   ? ""
                   : "rc: " + rc.value_or("none");
    }
    if (rc != expected_rc || path != expected_path) {
        return "got path [" + path + "] rc [" + rc.value_or("none") + "]";
    }
    return "";
}

TEST_P(CaBundleChoiceTest, IsSettledOnceWithTheDocumentedTexts) {
    const CaChoiceCase::setting choice = GetParam().choice;
    test_server::expect_in_fresh_process([choice]() -> std::string {
        const config_test::TempDir dir;
        if (choice == CaChoiceCase::setting::bundle_without_certs) {
            ::setenv("CABundleFile", write_text_file(dir.path()).c_str(), 1);
            std::string path;
            getCAFile(path);
            // The constructor itself raises the load_verify_file error, before any connection to
            // port 1 is tried.
            const raised_t raised = raised_by([] { HttpsClient client("localhost", 1, 1); });
            if (!raised.system_error || !raised.what.starts_with("load_verify_file")) {
                return "the constructor raised: " + raised.what;
            }
        }
        return check_ca_choice(choice, dir.path());
    });
}

// Each case is named after its setting for the generated test names.
INSTANTIATE_TEST_SUITE_P(
    Settings, CaBundleChoiceTest,
    ::testing::Values(CaChoiceCase{"NoneConfigured", CaChoiceCase::setting::none},
                      CaChoiceCase{"ConfiguredMissing", CaChoiceCase::setting::bundle_missing},
                      CaChoiceCase{"ConfiguredWithoutCertificates",
                                   CaChoiceCase::setting::bundle_without_certs},
                      CaChoiceCase{"VerifyFileFallback", CaChoiceCase::setting::verify_file_valid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsClientTest, IsCAFileValidNamesWhatIsWrong) {
    const config_test::TempDir dir;
    const std::string missing = dir.path() + "/missing.pem";
    // The second argument is the description the error texts use: an empty path gives "Unspecified
    // " plus it, a missing file gives "Unable to open" plus it, the path in parentheses and the
    // system's reason; a usable bundle gives nullopt.
    EXPECT_EQ(isCAFileValid("", "file specified by CA bundle file"),
              "Unspecified file specified by CA bundle file");
    EXPECT_EQ(isCAFileValid(missing, "built-in search path for system CA bundles"),
              "Unable to open built-in search path for system CA bundles (" + missing +
                  ") for reading, No such file or directory");
    EXPECT_THAT(isCAFileValid(write_text_file(dir.path()), "x").value_or(""),
                StartsWith("load_verify_file: "));
    EXPECT_EQ(isCAFileValid(test_server::process_ca_bundle_path(), "x"), std::nullopt);
}

}  // namespace
