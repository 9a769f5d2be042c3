// A kept-alive connection ended the way load balancers end it: after an idle time, or after a
// number of requests with the last reply saying so; by default the service keeps it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/server.h"
#include "tests/support/service_test_support.h"

namespace service_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view REQUEST = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view STATUS_LINE = "HTTP/1.1 ";
constexpr std::string_view HEADER_END = "\r\n\r\n";
constexpr std::string_view CONNECTION_CLOSE = "Connection: close";

struct keep_alive_case_t {
    const char* name;
    milliseconds idle_timeout;     // 0: the default
    std::size_t max_requests;      // 0: the default
    std::size_t requests;          // sent at once, one after the other
    seconds watch;                 // how long the client reads
    std::size_t replies;           // expected, in full
    bool last_says_close;          // "Connection: close" on the last reply, on no other
    bool closed;                   // the service ended the connection while the client read
    milliseconds earliest_end{0};  // not before this long after the client connected
};

void PrintTo(const keep_alive_case_t& param, std::ostream* out) {
    *out << param.name;
}

const keep_alive_case_t CASES[] = {
    {"AnIdleConnectionClosesAfterTheTimeout", milliseconds(300), 0, 1, seconds(10), 1, false, true,
     milliseconds(300)},
    {"TheNthReplySaysCloseAndTheConnectionEnds", milliseconds(0), 2, 3, seconds(10), 2, true, true},
    {"ALimitOfOneClosesAfterTheFirstReply", milliseconds(0), 1, 2, seconds(10), 1, true, true},
    {"ByDefaultTheConnectionStays", milliseconds(0), 0, 3, seconds(1), 3, false, false},
};

// The header of each reply in `received`, in order.
std::vector<std::string> reply_headers(const std::string& received) {
    std::vector<std::string> headers;
    for (auto at = received.find(STATUS_LINE); at != std::string::npos;
         at = received.find(STATUS_LINE, at + STATUS_LINE.size())) {
        const auto end = received.find(HEADER_END, at);
        headers.push_back(received.substr(at, end == std::string::npos ? end : end - at));
    }
    return headers;
}

class KeepAliveTest : public ::testing::TestWithParam<keep_alive_case_t> {
  protected:
    static void SetUpTestSuite() { pki_ = new pki_dir({1001}); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        service::server_options_t options;
        options.pki_dir = pki_->path();
        if (GetParam().idle_timeout.count() > 0) {
            options.idle_timeout = GetParam().idle_timeout;
        }
        if (GetParam().max_requests > 0) {
            options.max_requests_per_connection = GetParam().max_requests;
        }
        server_ = std::make_unique<service::server>(std::move(options));
        server_->start();
    }

    static inline pki_dir* pki_ = nullptr;
    std::unique_ptr<service::server> server_;
};

TEST_P(KeepAliveTest, EndsTheConnectionAsConfigured) {
    const auto& param = GetParam();
    std::string requests;
    for (std::size_t i = 0; i < param.requests; ++i) {
        requests += REQUEST;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto exchange = raw_tls_exchange(server_->port(), pki_->path() / "tls" / "ca-bundle.pem",
                                           requests, param.watch);
    const auto took = std::chrono::steady_clock::now() - started;

    const auto headers = reply_headers(exchange.received);
    ASSERT_EQ(headers.size(), param.replies) << exchange.received;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const bool says_close = headers[i].find(CONNECTION_CLOSE) != std::string::npos;
        EXPECT_EQ(says_close, param.last_says_close && i + 1 == headers.size())
            << "reply " << i << ":\n"
            << headers[i];
    }
    EXPECT_EQ(exchange.closed, param.closed);
    EXPECT_GE(took, param.earliest_end);
}

INSTANTIATE_TEST_SUITE_P(Limits, KeepAliveTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_test
