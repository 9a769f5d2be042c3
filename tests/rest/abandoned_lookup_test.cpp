// A name lookup that runs past its deadline is given up, but the C library's lookup itself cannot
// be interrupted: name servers that do not answer hold it for tens of seconds. The client that
// gave it up must still end at once, or a host call that already ran out of time would wait for
// it when its client is renewed or its pool replaced.
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "rest/HttpClient.h"

namespace {

using namespace std::chrono_literals;

const char* const STALLED_NAME = "stalled-lookup.test";
constexpr auto LOOKUP_STALL = 2s;

}  // namespace

// Stands in for the C library's lookup in this program: one name's name server answers late.
extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** results) {
    using lookup_t = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    if (name != nullptr && std::strcmp(name, STALLED_NAME) == 0) {
        std::this_thread::sleep_for(LOOKUP_STALL);
        return EAI_AGAIN;
    }
    static const auto next = reinterpret_cast<lookup_t>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(name, service, hints, results);
}

TEST(AbandonedLookupTest, AClientWhoseLookupRanOutOfTimeEndsWithoutWaitingForIt) {
    auto client = std::make_unique<HttpClient>(STALLED_NAME, 443, 5);
    HttpClient::StepDeadlines deadlines;
    deadlines.connect = 100ms;
    client->setStepDeadlinesForTesting(deadlines);
    EXPECT_THROW(client->connect(), boost::system::system_error);

    const auto started = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, LOOKUP_STALL / 2)
        << "not a speed check: the client waited for the lookup it had given up";
}
