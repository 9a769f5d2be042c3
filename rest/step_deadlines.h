#pragma once
// The deadlines of an HTTP client's fixed network steps: the client takes them, and its network
// state (rest/HttpClientImpl.h) runs each step under them.

#include <chrono>

/// Seconds allowed for each fixed network step: TCP connect (server or proxy), name
/// resolution, writing a request, reading the proxy's reply and the TLS handshake.
inline constexpr int HTTP_STEP_TIMEOUT_SEC = 5;

/// Deadlines of the fixed steps. Production clients keep the defaults; tests shorten them.
struct step_deadlines_t {
    std::chrono::milliseconds connect{std::chrono::seconds(HTTP_STEP_TIMEOUT_SEC)};
    std::chrono::milliseconds write{std::chrono::seconds(HTTP_STEP_TIMEOUT_SEC)};
    std::chrono::milliseconds proxyConnect{std::chrono::seconds(HTTP_STEP_TIMEOUT_SEC)};
    std::chrono::milliseconds handshake{std::chrono::seconds(HTTP_STEP_TIMEOUT_SEC)};
};
