/*
 * Runs a loopback TCP listener whose accept thread hands each client to a worker thread of its
 * own. The worker reads an HTTP CONNECT request, dials the IPv4 address and port it names, answers
 * 200, and relays bytes both ways until either end closes. The atomic mode is read again at each
 * decision, so a test can switch it while connections are live. open_ and workers_ are shared
 * under mutex_. stopping_ ends every loop within one poll slice.
 */
#include "tests/e2e/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace e2e {
namespace {

// Every poll waits at most this long, so each loop sees stopping_ or a mode change within 50 ms.
constexpr int POLL_SLICE_MS = 50;
// Once the request reaches this many bytes without its blank line, reading stops and the request
// is judged on what arrived.
constexpr std::size_t HEADER_LIMIT = 8192;
constexpr std::size_t CHUNK = 16384;

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL makes a write to a closed
// peer return an error instead of raising SIGPIPE.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Splits at the last colon: the part before must be a dotted IPv4 address and the part after a
// port. Returns -1 if the colon or the address is missing or the connect fails.
int connect_to(const std::string& authority) {
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back into
// port_ before the acceptor starts.
FaultProxy::FaultProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the fault proxy cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so workers_ can no longer grow. Next, the tunnels are shut down so
// relaying workers wake from recv. The list is then moved out under the lock and joined outside
// it, because each worker takes mutex_ in forget before it returns.
FaultProxy::~FaultProxy() {
    stopping_ = true;
    acceptor_.join();
    cut_tunnels();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.join();
    }
    ::close(listener_);
}

void FaultProxy::set_mode(mode_t mode) {
    mode_ = mode;
    if (mode == mode_t::refuse) {
        cut_tunnels();
    }
}

// Only shuts descriptors down; each one is closed by the worker that owns it.
void FaultProxy::cut_tunnels() {
    std::lock_guard lock(mutex_);
    for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);  // the serving thread sees the end and closes it
    }
}

void FaultProxy::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        // Counted before the mode check, so refused connections count too.
        ++connects_;
        if (mode_ == mode_t::refuse) {
            ::close(client);
            continue;
        }
        // The client is recorded before its worker starts, so any later cut_tunnels reaches it.
        std::lock_guard lock(mutex_);
        open_.push_back(client);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void FaultProxy::serve(int client) {
    std::string head;
    std::array<char, CHUNK> chunk;
    int server = -1;
    // forget runs before any close, so cut_tunnels never shuts down a descriptor number that was
    // already released.
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        std::erase(open_, client);
        std::erase(open_, server);
    };
    // The CONNECT request, up to its blank line; the client sends nothing more before the reply.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < HEADER_LIMIT && !stopping_) {
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            forget();
            ::close(client);
            return;
        }
        head.append(chunk.data(), static_cast<std::size_t>(got));
    }
    // In stall mode the request stays unanswered and anything more the client sends is drained.
    // This lasts until the mode changes, the proxy stops or the client closes; after that the
    // request is judged under the mode then in force.
    while (mode_ == mode_t::stall && !stopping_) {
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, POLL_SLICE_MS) > 0 &&
            ::recv(client, chunk.data(), chunk.size(), 0) <= 0) {
            break;  // the client gave up
        }
    }
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (mode_ == mode_t::forward && !stopping_ && head.starts_with("CONNECT ") &&
        second_space != std::string::npos) {
        server = connect_to(head.substr(first_space + 1, second_space - first_space - 1));
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // If the dial failed or the mode is no longer forward, the client gets no reply and is just
    // closed.
    if (server >= 0 && write_all(client, established.data(), established.size())) {
        {
            std::lock_guard lock(mutex_);
            open_.push_back(server);
        }
        std::array<pollfd, 2> ends{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        bool open = true;
        while (open && !stopping_) {
            if (::poll(ends.data(), ends.size(), POLL_SLICE_MS) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < ends.size() && open; ++i) {
                if (ends[i].revents == 0) {
                    continue;
                }
                const ssize_t got = ::recv(ends[i].fd, chunk.data(), chunk.size(), 0);
                // ends[1 - i] is the other end: i = 0 writes to the server, i = 1 to the client. A
                // read of zero or less, or a failed write, ends both directions.
                open = got > 0 &&
                       write_all(ends[1 - i].fd, chunk.data(), static_cast<std::size_t>(got));
            }
        }
    }
    forget();
    if (server >= 0) {
        ::close(server);
    }
    ::close(client);
}

}  // namespace e2e
