#include "tests/interop/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace interop {
namespace {

constexpr auto STOP_GRACE = std::chrono::seconds(5);
constexpr auto POLL_PAUSE = std::chrono::milliseconds(10);
// Bounds each recv in http_get, so a server that never closes ends the read after five seconds
// instead of hanging the test.
constexpr timeval SOCKET_TIMEOUT{5, 0};
// A server may answer a 1.0 request as 1.0 or as 1.1.
constexpr std::array<std::string_view, 2> STATUS_OK = {"HTTP/1.1 200", "HTTP/1.0 200"};
constexpr std::string_view HEADER_END = "\r\n\r\n";

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// SOCK_CLOEXEC keeps these sockets out of any program spawned later.
int tcp_socket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A socket, closed on every path.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Takes tcp_socket's result unchecked: a failed socket (-1) gives false without calling connect.
bool connect_loopback(int fd, std::uint16_t port) {
    const sockaddr_in address = loopback_address(port);
    return fd >= 0 &&
           ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The spawned program starts with the default action for the signals that stop it, whatever
// this process ignores or blocks, and leads a process group of its own.
struct spawn_attributes {
    // Group 0 makes the child's pid its group id, which stop relies on when it signals -pid_; the
    // empty mask unblocks every signal in the child.
    spawn_attributes() {
        ::posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
            sigaddset(&defaults, signal);
        }
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attr, &defaults);
        ::posix_spawnattr_setsigmask(&attr, &none);
        ::posix_spawnattr_setpgroup(&attr, 0);
        ::posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~spawn_attributes() { ::posix_spawnattr_destroy(&attr); }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;
    posix_spawnattr_t attr;
};

struct file_actions {
    // The actions run in order: stdout is opened on the file first, so the dup2 points stderr at
    // that same file.
    explicit file_actions(const std::filesystem::path& output) {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    ~file_actions() { ::posix_spawn_file_actions_destroy(&actions); }
    file_actions(const file_actions&) = delete;
    file_actions& operator=(const file_actions&) = delete;
    posix_spawn_file_actions_t actions;
};

}  // namespace

temp_dir::temp_dir(const std::string& prefix) {
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable buffer of `pattern`.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory like " + pattern);
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    // The error_code overload keeps the destructor from throwing, for example when the directory
    // is already gone.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

child_process::child_process(const std::vector<std::string>& argv, std::filesystem::path output,
                             int stop_signal)
    : output_(std::move(output)), stop_signal_(stop_signal) {
    // posix_spawnp wants mutable char pointers ending in a null, so the words are copied into
    // strings that outlive the call.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    const spawn_attributes attributes;
    const file_actions actions(output_);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, pointers[0], &actions.actions, &attributes.attr,
                                      pointers.data(), environ);
    // posix_spawnp returns its error number rather than setting errno.
    if (failed != 0) {
        throw std::runtime_error("cannot start " + argv.at(0) +
                                 " (scripts/deps.sh installs it): error " + std::to_string(failed));
    }
    pid_ = pid;
}

child_process::~child_process() {
    stop();
}

bool child_process::exited() {
    // With WNOHANG, waitpid returns the pid only once the child has ended and been reaped; 0 while
    // it runs. After reaping, pid_ is -1, so later calls and stop do nothing.
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
    }
    return pid_ <= 0;
}

bool child_process::wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // Checks exited first, so a program that died, as on a taken port, ends the wait at once
    // instead of polling until the timeout.
    while (!exited() && std::chrono::steady_clock::now() < give_up) {
        if (accepts_connections(port)) {
            return true;
        }
        std::this_thread::sleep_for(POLL_PAUSE);
    }
    return false;
}

std::string child_process::output() const {
    std::ifstream in(output_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole group: nginx's workers go with their master. Killed outright when it outlives the
// grace period, so that no test ever leaves a process behind.
void child_process::stop() noexcept {
    // A program that was never started or is already reaped is not signalled.
    if (pid_ <= 0) {
        return;
    }
    ::kill(-pid_, stop_signal_);
    const auto give_up = std::chrono::steady_clock::now() + STOP_GRACE;
    // 0 means still running; a reaped child or an error ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        // Past five seconds, SIGKILL the group and block until the program is reaped.
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(POLL_PAUSE);
    }
    pid_ = -1;
}

loopback_connection::loopback_connection(std::uint16_t port) : fd_(tcp_socket()) {
    // A throwing constructor runs no destructor, so the socket is closed here.
    if (!connect_loopback(fd_, port)) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
}

loopback_connection::~loopback_connection() {
    ::close(fd_);
}

bool accepts_connections(std::uint16_t port) {
    // fd_closer closes the probe socket whether or not connect succeeded.
    const fd_closer probe{tcp_socket()};
    return connect_loopback(probe.fd, port);
}

std::uint16_t free_loopback_port() {
    const fd_closer socket{tcp_socket()};
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel choose; getsockname reads the choice back. The socket
    // closes on return, so another process may take the port first.
    if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

std::string http_get(std::uint16_t port, const std::string& target) {
    const loopback_connection connection(port);
    const int fd = connection.fd();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &SOCKET_TIMEOUT, sizeof SOCKET_TIMEOUT);
    // HTTP/1.0: the server closes the connection after its answer, which ends the read.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send counts as
    // failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("cannot send to 127.0.0.1:" + std::to_string(port));
    }
    std::string answer;
    std::array<char, 4096> chunk;
    // recv returns 0 when the server closes and -1 on timeout or error; both end the loop.
    for (ssize_t got; (got = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) {
        answer.append(chunk.data(), static_cast<std::size_t>(got));
    }
    const bool ok = answer.starts_with(STATUS_OK[0]) || answer.starts_with(STATUS_OK[1]);
    const auto body = answer.find(HEADER_END);
    if (!ok || body == std::string::npos) {
        throw std::runtime_error("GET " + target + " on port " + std::to_string(port) +
                                 " answered: " + answer.substr(0, answer.find('\n')));
    }
    // For "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody", the body starts after the blank line and
    // "body" is returned.
    return answer.substr(body + HEADER_END.size());
}

}  // namespace interop
