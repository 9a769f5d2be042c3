#pragma once
// A program the test starts and stops again: in a process group of its own, so that stopping it
// also stops whatever it started (nginx's workers), with its standard output and error in a
// file; and the loopback helpers that find it a port and talk to its plain-HTTP side.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace interop {

/// A fresh directory under the system's temporary one, removed with everything in it.
class temp_dir {
  public:
    explicit temp_dir(const std::string& prefix);
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class child_process {
  public:
    /// Starts `argv` (argv[0] looked up in PATH) with standard output and error in `output`;
    /// throws std::runtime_error when it cannot be started. `stop_signal` is what stops it.
    child_process(const std::vector<std::string>& argv, std::filesystem::path output,
                  int stop_signal);
    /// Stops the whole group and reaps the program.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    /// Whether it has ended (and was reaped).
    bool exited();
    /// Waits until 127.0.0.1:`port` accepts a connection; false when the program ended first or
    /// `timeout` passed.
    bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout);
    /// What the program wrote so far.
    std::string output() const;

  private:
    void stop() noexcept;

    std::filesystem::path output_;
    int stop_signal_;
    pid_t pid_ = -1;
};

/// A TCP connection to 127.0.0.1, closed on destruction.
class loopback_connection {
  public:
    /// Throws std::runtime_error when nothing accepts it.
    explicit loopback_connection(std::uint16_t port);
    ~loopback_connection();
    loopback_connection(const loopback_connection&) = delete;
    loopback_connection& operator=(const loopback_connection&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

/// Whether 127.0.0.1:`port` accepts a connection.
bool accepts_connections(std::uint16_t port);

/// A port the kernel just handed out and took back, for a program to bind right after.
std::uint16_t free_loopback_port();

/// The body of a plain-HTTP GET of `target` from 127.0.0.1:`port`, read until the server closes
/// the connection; throws std::runtime_error when it cannot connect.
std::string http_get(std::uint16_t port, const std::string& target);

}  // namespace interop
