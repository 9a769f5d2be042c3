#include "rest/rest_driver.h"

// Boost 1.74's Beast and Asio headers want <ostream> first.
#include <ostream>

#include <openssl/rand.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/SimpleLogger.h"
#include "config/XmConfiguration.h"
#include "config/codes.h"
#include "config/process_state.h"
#include "config/wiping.h"
#include "rest/AuthTokenRetriever.h"
#include "rest/HttpClientManager.h"
#include "rest/HttpRequest.h"
#include "rest/HttpResponse.h"
#include "rest/HttpUtils.h"
#include "rest/HttpsClient.h"
#include "rest/ca_bundle.h"
#include "rest/command_deadline.h"
#include "rest/request_head.h"
#include "rest/rest_headers.h"
#include "rest/spine_hooks.h"
#include "rest/tls_channel.h"

namespace {

constexpr int HTTP_OK = 200;
constexpr int HTTP_UNAUTHORIZED = 401;
constexpr int HTTP_NOT_FOUND = 404;
constexpr int HTTP_TIMEOUT = 408;
constexpr int HTTP_TOO_MANY = 429;
constexpr int HTTP_UNAVAILABLE = 503;
constexpr std::chrono::milliseconds BUSY_PAUSE{200};
constexpr int OPERATION_CANCELED = ECANCELED;  // a deadline of the client expired
// The number the "Unknown exception" log line has always ended with, so that searches for it
// still match. It names no line of this file.
constexpr int UNKNOWN_EXCEPTION_LOG_LINE = 555;

// Process-wide transport state; each initialisation replaces or resets it. A forked child
// starts without a pool: the parent's connections are neither used nor closed there (either
// would disturb the parent's TLS sessions), and its pool is kept, unused, for the life of the
// process. The next rest_initialize builds the child's own.
process_local<std::mutex> s_state_mutex{"client pool lock"};  // guards s_client_manager
process_local<std::shared_ptr<HttpClientManager<HttpsClient>>> s_client_manager{"client pool"};
// Written only by rest_initialize, while the plug-in is initialising and nothing else sends; a
// forked child keeps them until its own start-up writes them again.
salt_t s_aid_salt{};
std::string s_xm_app_specific_data;
std::atomic<std::int32_t> s_client_eof_retry_cnt{0};
// Carries its own lock. A forked child starts without versions; start-up sets them again.
process_local<partition_versions> s_partition_versions{"partition versions"};

HttpResponse exchange_on_new_client(const std::string& host, std::uint16_t port,
                                    std::int32_t read_timeout_sec, const HttpRequest& request) {
    HttpsClient client(host, port, static_cast<std::uint32_t>(read_timeout_sec));
    client.connect();
    client.send(request);
    return client.recv();
}
// In a forked child the token worker is the parent's and does not run; the child starts its own.
fork_aware<AuthTokenRetriever> s_auth_token_retriever{"token worker", exchange_on_new_client};

// OpenSSL frees its state at exit through a handler it registers when first used. The token
// worker must end before that, or its thread's OpenSSL state outlives the library: a static made
// after OpenSSL's handler is destroyed before it runs, and at unload, with this library. (A
// plain atexit handler is not tied to the library under every runtime: ThreadSanitizer's keeps
// it after unload and calls it at exit, into unmapped code.)
struct token_worker_stopper {
    ~token_worker_stopper() { s_auth_token_retriever.stopAuthTokenRetrieval(); }
};

// Settled once per process and kept by a forked child: the domain and the prefix do not change.
std::once_flag s_domain_id_once;  // guards s_domain_id; a failed look-up leaves it unset, so the
                                  // next send retries
std::string s_domain_id;

std::once_flag s_request_id_prefix_once;  // guards s_request_id_prefix
std::string s_request_id_prefix;

// Test seams, kept by a forked child. Their lock is made afresh there: the child's start-up
// takes it.
process_local<std::mutex> s_test_mutex{"token wait lock"};  // guards the token waits below
std::atomic<rest_sleep_t> s_sleep{nullptr};
std::atomic<rest_random_t> s_random{nullptr};
std::chrono::milliseconds s_first_token_wait{std::chrono::seconds(10)};
std::chrono::milliseconds s_second_token_wait{std::chrono::seconds(120)};

void pause_for(std::chrono::milliseconds duration) {
    if (const auto end = command_deadline()) {
        // A pause never outlasts the host call's bound.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*end - deadline_clock::now());
        duration = std::clamp(left, std::chrono::milliseconds(0), duration);
    }
    if (rest_sleep_t sleep = s_sleep.load()) {
        sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

std::shared_ptr<HttpClientManager<HttpsClient>> client_manager() {
    std::lock_guard lock(*s_state_mutex);
    return *s_client_manager;
}

const std::string& domain_id() {
    std::call_once(s_domain_id_once, [] { s_domain_id = spine_domain_id(); });
    return s_domain_id;
}

std::uint32_t current_thread_id() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// What names this thread's requests. Not const: the child of a fork inherits the forking
// thread's, which would repeat the parent's ids under a thread id that is not the child's.
thread_local std::uint32_t t_request_thread_id = current_thread_id();
thread_local std::uint32_t t_request_count = 0;

// The fork handler runs on the forking thread, the child's only one: its requests are numbered
// afresh under the child's thread id.
void number_requests_afresh() noexcept {
    t_request_thread_id = current_thread_id();
    t_request_count = 0;
}
const fork_reset s_request_numbering_reset{"request numbering", number_requests_afresh};

std::string getRequestID(int attempt) {
    std::call_once(s_request_id_prefix_once, [] {
        s_request_id_prefix = request_id_prefix(std::getenv("TwoCharReqIdPrefix"));
    });
    if (attempt == 0) {
        ++t_request_count;
    }
    return format_request_id(s_request_id_prefix, t_request_thread_id, t_request_count, attempt);
}

// ---- start-up -------------------------------------------------------------------------------

struct init_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A setting beyond 32 bits means "as much as can be": cut to 32 bits it could mean nothing.
std::int32_t saturated_int32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// An operator must see why start-up stopped without raising the log level.
void report_configuration_error(const std::string& text) {
    std::string printable;
    for (char c : text) {
        printable += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
    }
    std::fprintf(stderr, "Zarv configuration error. %s\n", printable.c_str());
}

void init_client_pool() {
    XmConfiguration config;
    const server_port_t server_port = config.GetRestServerTcpPort();
    if (!server_port.port) {
        // Narrowed to 16 bits it would name some other service's port.
        const std::string text =
            "Invalid ServerPort: " + server_port.text + " (must be 1 to 65535)";
        report_configuration_error(text);
        throw init_failure(text);
    }
    auto manager = std::make_shared<HttpClientManager<HttpsClient>>();
    {
        std::lock_guard lock(*s_state_mutex);
        *s_client_manager = manager;  // the previous pool goes when its last lender is done
    }
    const bool connected = manager->init(config.GetRestServerName(), *server_port.port,
                                         static_cast<std::uint64_t>(config.GetRestClientPoolSize()),
                                         saturated_int32(config.GetRestClientConnectRetryCount()),
                                         saturated_int32(config.GetRestClientConnectIntervalMs()),
                                         saturated_int32(config.GetRestClientTimeoutSec()));
    if (!connected) {
        throw init_failure("initializeClientManagerPool() failed");
    }
}

// A wait of start-up, cut to what is left of the host call's bound.
std::chrono::milliseconds within_bound(std::chrono::milliseconds wait) {
    const auto end = command_deadline();
    if (!end) {
        return wait;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - deadline_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), wait);
}

void start_token_retrieval() {
    XmConfiguration config;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    if (!HttpUtils::parseURI(config.GetRestAuthTokenConfigURI(), host, port, path)) {
        throw init_failure("Invalid authentication token config URI");
    }
    if (!s_auth_token_retriever.fetchAuthTokenConfig(host, port, path)) {
        throw init_failure("Failed to retrieve authentication token configuration from https://" +
                           host + ":" + std::to_string(port) + path);
    }
    const std::string where = "https://" + host + ":" + std::to_string(port) + path;
    static token_worker_stopper s_stopper;
    const wiped_string secret(config.GetRestAuthTokenClientSecret());
    s_auth_token_retriever.startAuthTokenRetrieval(host, port, path,
                                                   config.GetRestAuthTokenClientId(), secret.text);
    std::chrono::milliseconds first, second;
    {
        std::lock_guard lock(*s_test_mutex);
        first = s_first_token_wait;
        second = s_second_token_wait;
    }
    if (s_auth_token_retriever.waitForAuthToken(within_bound(first))) {
        return;
    }
    log_at(SimpleLogger::info, "Please stand by while retrieving an authentication token from ",
           where, "...");
    if (!s_auth_token_retriever.waitForAuthToken(within_bound(second))) {
        throw init_failure("Failed to retrieve authentication token from " + where);
    }
}

// Steps that fail with a text.
void initialize_steps(const std::vector<std::uint64_t>& partitions) {
    if (auto error = isValidSSLClientConfiguration()) {
        throw init_failure("isValidSSLClientConfiguration(): " + *error);
    }
    init_client_pool();
    XmConfiguration config;
    if (config.GetRestAuthTokenRetrievalEnabled()) {
        start_token_retrieval();
    }
    s_client_eof_retry_cnt.store(saturated_int32(config.GetRestClientEofRetryCount()));
    s_xm_app_specific_data = config.GetRestXMAppSpecificData();
    s_partition_versions->reset(partitions);
}

// ---- one exchange ---------------------------------------------------------------------------

// Every field of a request but the two each attempt adds, in their order on the wire.
void build_head(request_head& head, const header_map_t& headers) {
    head.add("Content-Type", "application/octet-stream");
    head.add("User-Agent", "curl/7.35.0");
    head.add(CLIENT_VER_HDR, "10.0.0");
    if (!s_xm_app_specific_data.empty()) {
        head.add(XM_APP_SPECIFIC_DATA_HDR, s_xm_app_specific_data);
    }
    // The copies of the token made here are wiped as they go; the head wipes its own.
    if (const wiped_string token(s_auth_token_retriever.getCurrentAuthToken());
        !token.text.empty()) {
        const wiped_string bearer("Bearer " + token.text);
        head.add(AUTHORIZATION_HDR, bearer.text, true);
    }
    for (const auto& [name, value] : headers) {
        head.add(name, value);
    }
}

std::string header_or_na(const header_map_t& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? "N/A" : it->second;
}

// What one attempt's outcome asks of the loop.
enum class next_step { retry, stop, give_up_multipart };

struct attempt_state_t {
    std::int32_t budget = 0;
    int status = HTTP_UNAVAILABLE;
    HttpResponse reply;
};

next_step after_reply(attempt_state_t& s, bool multipart) {
    if (auto retry_after = s.reply.getHeader(RETRY_AFTER_HDR)) {
        pause_for(retry_after_pause(*retry_after));
        log_at(SimpleLogger::trace, "Retrying (code=", RETRY_AFTER_HDR, ", ", s.budget,
               " retries remaining)");
    } else if (s.status != HTTP_UNAVAILABLE) {
        return next_step::stop;
    } else {
        pause_for(BUSY_PAUSE);
        log_at(SimpleLogger::trace, "Retrying (code=503 Service Unavailable, ", s.budget,
               " retries remaining)");
    }
    // A multipart step is never repeated here: the whole sequence reruns with a fresh context.
    return multipart ? next_step::give_up_multipart : next_step::retry;
}

template <typename Handle>
next_step after_network_error(attempt_state_t& s, Handle& client,
                              HttpClientManager<HttpsClient>& manager, const std::string& what,
                              const boost::system::error_code* code, const std::string& command) {
    if (s.budget <= 0) {
        log_at(SimpleLogger::trace, "Exception: (boost::system::system_error), ex.what()=", what,
               ", cmd=", command);
        return next_step::retry;  // the budget ends the loop
    }
    pause_for(BUSY_PAUSE);
    client = manager.renewClient(std::move(client));
    if (code != nullptr &&
        *code == boost::system::error_code(OPERATION_CANCELED, boost::system::system_category())) {
        log_at(SimpleLogger::trace, "Timeout (ex.what=", what, ", abandoning request)");
        s.status = HTTP_TIMEOUT;
        return next_step::stop;
    }
    if (code != nullptr) {
        log_at(SimpleLogger::trace, "Retrying (ex.code=", *code, ", ex.what=", what, ", ", s.budget,
               " retries remaining)");
    } else {
        log_at(SimpleLogger::trace, "Retrying. ex.what=", what);
    }
    return next_step::retry;
}

std::uint32_t map_status(const attempt_state_t& s) {
    log_at(SimpleLogger::trace, "HTTP response code: ", s.status);
    if (s.budget < 0) {
        return RC_BUSY;
    }
    switch (s.status) {
        case HTTP_TIMEOUT:
            return XM_OPERATION_TIMED_OUT;
        case HTTP_UNAUTHORIZED:
            return RC_PIN_INVALID;
        case HTTP_NOT_FOUND:
            return RC_ARGUMENTS_BAD;
        case HTTP_TOO_MANY:
            return RC_BUSY;
        default:
            return RC_GENERAL_ERROR;
    }
}

std::uint32_t accept_reply(cmd_t& cmd, const HttpResponse& reply) {
    const std::string& body = reply.getBody();
    if (body.size() > cmd.response.size()) {
        log_at(SimpleLogger::trace, "sResponse is unexpectedly large, cmd.rsp_buf.size() ",
               cmd.response.size(), " sResponse.size() ", body.size());
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    cmd.response.assign(body.begin(), body.end());
    s_partition_versions->update(cmd.partition, reply.getHeader(PARTITION_VERSION_HDR),
                                 reply.getHeader(APP_SESSIONS_VERSION_HDR),
                                 spine_register_for_keepalive);
    return RC_OK;
}

// Memory of earlier reply bodies, read into by the next replies: a body freed and allocated
// again for every command makes the allocator hand its top pages back to the system and fault
// them in anew. A body larger than this is let go, and only a few are kept. The keeper is
// shared rather than per thread: a thread-local string would keep the library loaded after
// the host unloads it, for as long as the thread lives.
constexpr std::size_t KEPT_BODY_CAPACITY = 256 * 1024;

class spare_bodies {
  public:
    std::string take() {
        std::lock_guard lock(mutex_);
        return count_ == 0 ? std::string() : std::move(kept_[--count_]);
    }
    void give(std::string body) {
        // A string's own small buffer is no memory worth keeping.
        if (body.capacity() <= std::string().capacity() || body.capacity() > KEPT_BODY_CAPACITY) {
            return;
        }
        body.clear();
        std::lock_guard lock(mutex_);
        if (count_ < kept_.size()) {
            kept_[count_++] = std::move(body);
        }
    }

  private:
    std::mutex mutex_;
    std::array<std::string, 32> kept_;
    std::size_t count_ = 0;
};

// A forked child starts with none: a thread of the parent's may have been giving one back.
process_local<spare_bodies> s_spare_bodies{"spare reply bodies"};

// Lends each attempt spare memory for its reply and takes the replies' bodies back, on every
// path. An earlier reply stays whole until a later one has arrived: it is the one answered when
// the later attempt fails.
struct body_memory {
    explicit body_memory(attempt_state_t& s) : s_(s) {}
    ~body_memory() { s_spare_bodies->give(s_.reply.releaseBody()); }
    body_memory(const body_memory&) = delete;
    body_memory& operator=(const body_memory&) = delete;

    std::string lend() { return s_spare_bodies->take(); }
    /// Makes `reply` the attempt's reply; the one it replaces gives its memory back.
    void replace(HttpResponse&& reply) {
        s_spare_bodies->give(s_.reply.releaseBody());
        s_.reply = std::move(reply);
    }

  private:
    attempt_state_t& s_;
};

// A client of the pool, or none when the host call's deadline passed while every client was
// lent.
template <typename Manager>
typename Manager::ClientHandle borrow_in_time(Manager& manager) {
    try {
        return manager.borrowClient();
    } catch (const client_pool::deadline_passed&) {
        return {};
    }
}

std::uint32_t do_send(cmd_t& cmd, const std::string& target, const header_map_t& headers) {
    // The head holds the bearer token, if any, and wipes it on every path.
    request_head head(target);
    build_head(head, headers);
    const std::string command = header_or_na(headers, COMMAND_HDR);
    const bool multipart = headers.count(MULTIPART_REQUEST_HDR) != 0;
    attempt_state_t s;
    body_memory memory(s);
    // During start-up one attempt is all a request gets.
    s.budget = spine_plugin_state() == PLUGIN_INITIALISING ? 1 : s_client_eof_retry_cnt.load();
    auto manager = client_manager();
    if (!manager) {
        throw std::runtime_error("Error: the REST client pool is not initialised");
    }
    // An exhausted pool raises here: nothing can come back to it, and only a new
    // initialisation builds clients again.
    auto client = borrow_in_time(*manager);
    if (!client) {
        log_at(SimpleLogger::trace, "Command deadline passed waiting for a client (cmd=", command,
               ")");
        return XM_OPERATION_TIMED_OUT;
    }
    for (int attempt = 0;; ++attempt) {
        if (spine_plugin_state() == PLUGIN_FINALISING || command_deadline_passed()) {
            break;
        }
        if (s.budget <= 0) {
            s.budget = -1;  // spent, however negative the setting
            break;
        }
        --s.budget;
        const std::string request_id = getRequestID(attempt);
        if (log_enabled(SimpleLogger::debug)) {  // spares the look-ups otherwise
            log_at(SimpleLogger::debug, "Multipart=", header_or_na(headers, MULTIPART_REQUEST_HDR),
                   ", SessionId=", header_or_na(headers, SESSION_ID_HDR), ", ReqID=", request_id,
                   ", COMMAND=", command);
        }
        next_step step = next_step::stop;
        try {
            client->send(head.finish(request_id, cmd.request.size()), cmd.request);
            memory.replace(client->recv(memory.lend()));
            s.status = s.reply.getStatus();
            step = after_reply(s, multipart);
        } catch (const boost::system::system_error& e) {
            const boost::system::error_code code = e.code();
            step = after_network_error(s, client, *manager, e.what(), &code, command);
        } catch (const std::runtime_error& e) {
            step = after_network_error(s, client, *manager, e.what(), nullptr, command);
        } catch (const std::exception& e) {
            log_at(SimpleLogger::trace, "Exception: (std::exception), ex.what()=", e.what(),
                   ", cmd=", command);
        } catch (...) {
            log_at(SimpleLogger::trace, "Unknown exception: ", "do_send", ":",
                   UNKNOWN_EXCEPTION_LOG_LINE);
        }
        if (step == next_step::give_up_multipart) {
            // A pause the bound cut short leaves no time to rerun the sequence in.
            return command_deadline_passed() ? XM_OPERATION_TIMED_OUT : RC_RETRY;
        }
        if (step == next_step::stop) {
            break;
        }
    }
    client.reset();  // back to the pool before the reply is unpacked
    if (s.status == HTTP_OK) {
        return accept_reply(cmd, s.reply);
    }
    if (command_deadline_passed()) {
        log_at(SimpleLogger::trace, "Command deadline passed (cmd=", command, ")");
        return XM_OPERATION_TIMED_OUT;
    }
    return map_status(s);
}

std::uint32_t send_command_over_http(cmd_t& cmd) {
    if (!write_transport_prefix(cmd)) {
        throw std::runtime_error("Error: request too short for the transport prefix");
    }
    const std::string target = request_target(cmd);
    const auto versions = cmd.partition != 0 ? s_partition_versions->get(cmd.partition)
                                             : std::pair<std::int64_t, std::int64_t>{0, 0};
    header_map_t headers = make_headers(cmd, s_aid_salt, domain_id(), versions);
    return do_send(cmd, target, headers);
}

void log_send_failure(const cmd_t& cmd, const char* what) noexcept {
    try {
        log_at(SimpleLogger::error, "Exception: ", what, ", cmd=", command_header_value(cmd));
    } catch (...) {
        // Logging is best effort: the caller is already turning the failure into a code.
    }
}

}  // namespace

// A program linked with the scripted partition (tests/support/fake_hsm.cpp) gets its
// rest_initialize, rest_finalize and rest_send instead of these three, and none of this file: a
// function here that the spine called besides them would pull the file in and clash.
bool rest_initialize(const std::vector<std::uint64_t>& partitions) {
    // Drawn aside: a generator that fails may have written part of its output, and a failed
    // start must leave the salt as it was.
    salt_t drawn{};
    const rest_random_t random = s_random.load();
    const bool salted = (random != nullptr ? random : RAND_bytes)(
                            drawn.data(), static_cast<int>(drawn.size())) == 1;
    if (salted) {
        s_aid_salt = drawn;
    }
    wipe_bytes(drawn);
    if (!salted) {
        return false;
    }
    try {
        initialize_steps(partitions);
        return true;
    } catch (const std::runtime_error& e) {
        log_at(SimpleLogger::error, "Exception: Failed to initialize Zarv REST client: ", e.what());
    } catch (...) {
        log_at(SimpleLogger::error, "Exception: Failed to initialize Zarv REST client");
    }
    return false;
}

bool rest_finalize() {
    return true;
}

std::uint32_t rest_send(cmd_t& cmd) {
    // The one place where an error of the transport becomes a result code: no domain
    // identifier, no hash, no pool or no client left, a client that cannot be built.
    try {
        return send_command_over_http(cmd);
    } catch (const std::bad_alloc&) {
        log_send_failure(cmd, "out of memory");
        return RC_MEMORY_ALLOCATION;
    } catch (const std::exception& e) {
        log_send_failure(cmd, e.what());
        return RC_GENERAL_ERROR;
    } catch (...) {
        log_send_failure(cmd, "unknown error");
        return RC_GENERAL_ERROR;
    }
}

void set_rest_sleep_for_testing(rest_sleep_t sleep) {
    s_sleep.store(sleep);
}

void set_rest_random_for_testing(rest_random_t random) {
    s_random.store(random);
}

void set_rest_token_waits_for_testing(std::chrono::milliseconds first,
                                      std::chrono::milliseconds second) {
    std::lock_guard lock(*s_test_mutex);
    s_first_token_wait = first;
    s_second_token_wait = second;
}
