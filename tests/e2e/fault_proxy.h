#pragma once
// An HTTP CONNECT proxy on a loopback port that a test can turn bad: it forwards, refuses
// (closes every new connection at once and cuts the tunnels it carries), or stalls (reads the
// CONNECT request and never answers).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

class FaultProxy {
  public:
    enum class mode_t { forward, refuse, stall };

    FaultProxy();
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::uint16_t port() const { return port_; }
    /// Refusing also cuts the tunnels open now, as a proxy that went down would.
    void set_mode(mode_t mode);
    /// Connections opened to the proxy, one per CONNECT attempt, refused ones included.
    std::size_t connects() const { return connects_.load(); }
    void reset_connects() { connects_ = 0; }

  private:
    void accept_loop();
    void serve(int client);
    void cut_tunnels();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<mode_t> mode_{mode_t::forward};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connects_{0};
    std::mutex mutex_;       // guards open_ and workers_
    std::vector<int> open_;  // descriptors of the connections being served
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace e2e
