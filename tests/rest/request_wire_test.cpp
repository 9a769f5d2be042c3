// The request bytes the clients write, checked against what Beast's own serializer writes for
// the same message: the wire must not change with the way the bytes are put together.

#include "rest/HttpClientImpl.h"
#include "rest/request_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace http = boost::beast::http;

struct WireCase {
    const char* name;
    HttpRequest::Method method;
    // HTTP version as 10 or 11, the form Beast's version() takes.
    int version;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds the HttpRequest the clients serialize from one case, with fields set in the order listed.
HttpRequest request_of(const WireCase& c) {
    HttpRequest request;
    request.setMethod(c.method);
    request.setVersion(c.version);
    request.setURL(c.target);
    for (const auto& [name, value] : c.fields) {
        request.setHeader(name, value);
    }
    request.setBody(c.body);
    return request;
}

// What Beast writes for the message the clients used to build: the fields as given except
// "Content-Length", which goes last with the body's length.
std::string beast_bytes(const WireCase& c) {
    // The expected bytes come from Beast's own serializer for a message built from the same case.
    http::request<http::string_body> message;
    message.method_string(std::string(request_of(c).getMethodText()));
    message.target(c.target);
    message.version(static_cast<unsigned>(c.version));
    for (const auto& [name, value] : c.fields) {
        // A caller's Content-Length is dropped; the one inserted below, after every other field,
        // carries the body's real size.
        if (name != "Content-Length") {
            message.insert(name, value);
        }
    }
    message.insert("Content-Length", std::to_string(c.body.size()));
    message.body() = c.body;
    std::ostringstream out;
    // Writing the message to a stream emits the head and then the body, as sent on the wire.
    out << message;
    return out.str();
}

class RequestWireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(RequestWireTest, IsWhatBeastWrites) {
    const HttpRequest request = request_of(GetParam());
    // Stale text in the buffer: serialize_head must replace it, since the result must equal
    // Beast's bytes exactly.
    std::string bytes = "left from an earlier request";
    // The head takes the body length separately; the body is appended after it.
    http_client_detail::serialize_head(request, request.getBody().size(), bytes);
    bytes += request.getBody();
    EXPECT_EQ(bytes, beast_bytes(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestWireTest,
    ::testing::Values(
        WireCase{"DriverPost",
                 HttpRequest::Method::POST,
                 11,
                 "/vHSM/1001",
                 {{"Content-Type", "application/octet-stream"},
                  {"User-Agent", "curl/7.35.0"},
                  {"Client-Ver", "10.0.0"},
                  {"App-Sessions-Version", "q2Xf9-_abc:7"},
                  {"COMMAND", "GET_MECH_INFO"},
                  {"Domain-ID", "bench-domain"},
                  {"Partition-Version", "12"},
                  {"Req-ID", "AB001a2b-000003-02"}},
                 std::string("\x00\x01\x02\r\n\xff", 6)},
        WireCase{"ValuesTrimmedOfSpacesAndTabs",
                 HttpRequest::Method::POST,
                 11,
                 "/vHSM",
                 {{"XM-App-Specific-Data", " \t padded value\t "}, {"Empty", "   "}},
                 "x"},
        WireCase{"AContentLengthOfTheCallerIsReplaced",
                 HttpRequest::Method::PUT,
                 11,
                 "/a?b=c",
                 {{"Content-Length", "999"}, {"Host", "h"}},
                 "body"},
        WireCase{"Http10GetWithoutBody", HttpRequest::Method::GET, 10, "/", {}, ""},
        WireCase{"Connect", HttpRequest::Method::CONNECT, 11, "h:443", {{"Host", "h:443"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the length is given, so the head for a large body can be written without the body being
// copied into it.
TEST(RequestWireTest, WritesTheHeadOfALargeBodyAlone) {
    HttpRequest request;
    request.setMethod(HttpRequest::Method::POST);
    request.setURL("/vHSM");
    request.setHeader("COMMAND", "ENCRYPT_UPDATE");
    std::string head;
    http_client_detail::serialize_head(request, 65712, head);
    EXPECT_EQ(head,
              "POST /vHSM HTTP/1.1\r\nCOMMAND: ENCRYPT_UPDATE\r\nContent-Length: 65712\r\n\r\n");
}

// The driver's head, finished by two attempts in turn, against the serializer's bytes for a
// request with the same fields.
TEST(RequestHeadTest, IsWhatTheSerializerWritesForEachAttempt) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Content-Type", "application/octet-stream"},
        {"Authorization", "Bearer abc.def "},
        {"App-Sessions-Version", "q2Xf9-_abc:7"},
        {"COMMAND", "GET_MECH_INFO"},
        {"Domain-ID", "\tbench domain"}};
    // request_head starts from the target and is reused for each attempt below.
    request_head head("/vHSM/1001");
    HttpRequest request;
    request.setMethod(HttpRequest::Method::POST);
    request.setURL("/vHSM/1001");
    for (const auto& [name, value] : fields) {
        // The third argument is true only for Authorization; the bytes must still match the
        // serializer's.
        head.add(name, value, name == "Authorization");
        request.setHeader(name, value);
    }
    // The same head is finished twice with different Req-IDs, so finish can be called again
    // without rebuilding the head.
    for (const char* id : {"001a2b-000003", "001a2b-000003-01"}) {
        request.setHeader("Req-ID", id);
        std::string expected;
        http_client_detail::serialize_head(request, 192, expected);
        EXPECT_EQ(head.finish(id, 192), expected);
    }
}

TEST(RequestHeadTest, RefusesAValueThatWouldSplitTheMessage) {
    request_head head("/vHSM");
    // CR, LF and CR LF in a value are each refused, as is an embedded NUL below.
    for (const char* value : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
        EXPECT_THROW(head.add("Domain-ID", value), std::invalid_argument) << value;
    }
    EXPECT_THROW(head.add("Domain-ID", std::string_view("a\0b", 3)), std::invalid_argument);
    // Every refused add leaves the head without a Domain-ID field, so a failed add changes
    // nothing.
    EXPECT_EQ(head.finish("id", 0),
              "POST /vHSM HTTP/1.1\r\nReq-ID: id\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
