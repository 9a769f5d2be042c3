#include "tests/interop/front_end.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tests/interop/child_process.h"

namespace interop {
namespace fs = std::filesystem;

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(20);
// A port picked free may be taken before the front binds it: the front then ends at once, and
// another pair of ports is tried.
constexpr int START_ATTEMPTS = 3;
// What a request through a TLS front may carry: the service's own limit is a little over 1 MiB.
constexpr const char* BODY_LIMIT = "2m";

struct ports_t {
    std::uint16_t client = 0;  // where the plug-in connects
    std::uint16_t status = 0;  // the front's plain-HTTP status page, where it has one
};

ports_t two_ports() {
    ports_t ports{free_loopback_port(), free_loopback_port()};
    while (ports.status == ports.client) {
        ports.status = free_loopback_port();
    }
    return ports;
}

std::string seconds_text(std::chrono::seconds seconds) {
    return std::to_string(seconds.count()) + "s";
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// ---- HAProxy ----

std::string haproxy_config(const front_setup_t& setup, const fs::path& dir, const ports_t& ports,
                           bool server_close) {
    std::ostringstream conf;
    conf << "global\n"
         << "  maxconn 512\n"
         << "defaults\n"
         << "  mode http\n"
         << "  timeout connect 5s\n"
         << "  timeout client 30s\n"
         << "  timeout server 30s\n"
         << "  timeout http-request 10s\n"
         << "  timeout http-keep-alive " << seconds_text(IDLE_TIMEOUT) << "\n";
    if (server_close) {
        conf << "  option http-server-close\n";
    }
    conf << "frontend plugin\n"
         << "  bind 127.0.0.1:" << ports.client << " ssl crt " << (dir / "front.pem").string()
         << "\n"
         << "  default_backend service\n"
         << "backend service\n"
         << "  server stand-in 127.0.0.1:" << setup.service_port << " ssl verify required ca-file "
         << setup.ca_bundle.string() << "\n"
         << "listen stats\n"
         << "  bind 127.0.0.1:" << ports.status << "\n"
         << "  stats enable\n"
         << "  stats uri /stats\n";
    return conf.str();
}

// The values of `columns` on the line of `row` in HAProxy's CSV statistics.
std::vector<std::size_t> csv_values(const std::string& csv, std::string_view row,
                                    const std::vector<std::string_view>& columns) {
    std::istringstream lines(csv);
    std::vector<std::string> header;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream fields(line.starts_with("# ") ? line.substr(2) : line);
        for (std::string cell; std::getline(fields, cell, ',');) {
            cells.push_back(cell);
        }
        if (line.starts_with("# ")) {
            header = cells;
            continue;
        }
        if (!line.starts_with(row)) {
            continue;
        }
        std::vector<std::size_t> values;
        for (const auto column : columns) {
            for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) {
                if (header[i] == column) {
                    values.push_back(std::stoul(cells[i]));
                }
            }
        }
        if (values.size() == columns.size()) {
            return values;
        }
    }
    throw std::runtime_error("HAProxy's statistics have no " + std::string(row) + " line");
}

class haproxy_front : public front_end {
  public:
    haproxy_front(front_kind kind, const front_setup_t& setup, const fs::path& dir,
                  const ports_t& ports)
        : front_end(kind, ports.client),
          status_port_(ports.status),
          process_(start(kind, setup, dir, ports)) {}

    std::optional<connection_counts_t> connections() const override {
        const auto values = statistics({"conn_tot", "scur"});
        return connection_counts_t{values[0], values[1]};
    }
    std::size_t requests_passed() const override { return statistics({"req_tot"})[0]; }
    std::string output() const override { return process_.output(); }
    child_process& process() { return process_; }

  private:
    static child_process start(front_kind kind, const front_setup_t& setup, const fs::path& dir,
                               const ports_t& ports) {
        // HAProxy takes the certificate and its key from one file.
        std::ifstream certificate(setup.certificate, std::ios::binary);
        std::ifstream key(setup.key, std::ios::binary);
        std::ostringstream pem;
        pem << certificate.rdbuf() << key.rdbuf();
        write_file(dir / "front.pem", pem.str());
        const auto conf = dir / "haproxy.cfg";
        write_file(conf,
                   haproxy_config(setup, dir, ports, kind == front_kind::haproxy_server_close));
        return child_process({"haproxy", "-f", conf.string(), "-db"}, dir / "output.txt", SIGTERM);
    }

    // The client side's figures; the statistics page is a listener of its own, not counted.
    std::vector<std::size_t> statistics(const std::vector<std::string_view>& columns) const {
        return csv_values(http_get(status_port_, "/stats;csv"), "plugin,FRONTEND,", columns);
    }

    std::uint16_t status_port_;
    child_process process_;
};

// ---- nginx ----

std::string nginx_config(const front_setup_t& setup, const fs::path& prefix, const ports_t& ports) {
    const std::string dir = prefix.string();
    std::ostringstream conf;
    // Run by root, the workers would otherwise drop to a user who cannot reach the directory.
    if (::geteuid() == 0) {
        conf << "user root;\n";
    }
    conf << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log stderr info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log " << dir << "/access.log;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    }
    conf << "  keepalive_timeout " << seconds_text(IDLE_TIMEOUT) << ";\n"
         << "  keepalive_requests " << KEEPALIVE_REQUESTS << ";\n"
         << "  client_max_body_size " << BODY_LIMIT << ";\n"
         << "  client_body_buffer_size " << BODY_LIMIT << ";\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << ports.client << " ssl;\n"
         << "    ssl_certificate " << setup.certificate.string() << ";\n"
         << "    ssl_certificate_key " << setup.key.string() << ";\n"
         << "    location / {\n"
         << "      proxy_pass https://127.0.0.1:" << setup.service_port << ";\n"
         << "      proxy_ssl_verify on;\n"
         << "      proxy_ssl_trusted_certificate " << setup.ca_bundle.string() << ";\n"
         << "      proxy_ssl_name localhost;\n"
         << "    }\n"
         << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << ports.status << ";\n"
         << "    location = /status { stub_status; }\n"
         << "  }\n"
         << "}\n";
    return conf.str();
}

class nginx_front : public front_end {
  public:
    nginx_front(const front_setup_t& setup, const fs::path& dir, const ports_t& ports)
        : front_end(front_kind::nginx, ports.client),
          status_port_(ports.status),
          process_(start(setup, dir, ports)) {}

    std::optional<connection_counts_t> connections() const override {
        const auto status = stub_status();
        return connection_counts_t{status.accepts, status.active};
    }
    std::size_t requests_passed() const override { return stub_status().requests; }
    std::string output() const override { return process_.output(); }
    child_process& process() { return process_; }

  private:
    struct stub_status_t {
        std::size_t active = 0;
        std::size_t accepts = 0;
        std::size_t requests = 0;
    };

    static child_process start(const front_setup_t& setup, const fs::path& dir,
                               const ports_t& ports) {
        const auto conf = dir / "nginx.conf";
        write_file(conf, nginx_config(setup, dir, ports));
        return child_process({"nginx", "-p", dir.string() + "/", "-e", "stderr", "-c",
                              conf.string(), "-g", "daemon off;"},
                             dir / "output.txt", SIGTERM);
    }

    // The server's figures without the status queries': each query is a connection and a
    // request of its own, counted before it is answered.
    stub_status_t stub_status() const {
        const std::size_t queries = ++status_queries_;
        const std::string text = http_get(status_port_, "/status");
        std::istringstream status(text);
        std::string word;
        stub_status_t out;
        // "Active connections: A \n server accepts handled requests \n B C D \n ..."
        status >> word >> word >> out.active >> word >> word >> word >> out.accepts >> word >>
            out.requests;
        if (!status || out.active == 0 || out.accepts < queries || out.requests < queries) {
            throw std::runtime_error("unexpected nginx status: " + text);
        }
        out.active -= 1;
        out.accepts -= queries;
        out.requests -= queries;
        return out;
    }

    std::uint16_t status_port_;
    mutable std::atomic<std::size_t> status_queries_{0};
    child_process process_;
};

// ---- squid ----

// Only CONNECT from this host to the service's port, and its statistics; nothing cached or
// written to disk, so that squid needs no directory it could not write to after dropping to its
// own user when run by root.
std::string squid_config(const front_setup_t& setup, const ports_t& ports) {
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << ports.client << "\n"
         << "visible_hostname localhost\n"
         << "acl CONNECT method CONNECT\n"
         << "acl service_port port " << setup.service_port << "\n"
         << "http_access allow CONNECT localhost service_port\n"
         << "http_access allow localhost manager\n"
         << "http_access deny all\n"
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         << "access_log none\n"
         << "cache_log /dev/null\n"
         << "pid_filename none\n"
         << "netdb_filename none\n"
         << "coredump_dir none\n"
         << "pinger_enable off\n"
         // A tunnel with no bytes either way for this long is closed.
         << "read_timeout " << IDLE_TIMEOUT.count() << " seconds\n";
    return conf.str();
}

class squid_front : public front_end {
  public:
    squid_front(const front_setup_t& setup, const fs::path& dir, const ports_t& ports)
        : front_end(front_kind::squid, ports.client), process_(start(setup, dir, ports)) {}

    std::optional<connection_counts_t> connections() const override { return std::nullopt; }
    // Squid counts a request when it has ended: a tunnel once it is closed, a statistics query
    // after its answer, so the earlier queries only.
    std::size_t requests_passed() const override {
        const std::size_t earlier_queries = status_queries_++;
        const std::string text = http_get(port(), "/squid-internal-mgr/info");
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(REQUESTS_RECEIVED);
            if (at != std::string::npos) {
                return std::stoul(line.substr(at + REQUESTS_RECEIVED.size())) - earlier_queries;
            }
        }
        throw std::runtime_error("unexpected squid statistics: " + text);
    }
    std::string output() const override { return process_.output(); }
    child_process& process() { return process_; }

  private:
    static constexpr std::string_view REQUESTS_RECEIVED = "Number of HTTP requests received:";

    // Squid's own stop waits out a shutdown period of a second or more, and it keeps nothing a
    // clean stop would save.
    static child_process start(const front_setup_t& setup, const fs::path& dir,
                               const ports_t& ports) {
        const auto conf = dir / "squid.conf";
        write_file(conf, squid_config(setup, ports));
        return child_process({"squid", "-N", "-d", "1", "-f", conf.string()}, dir / "output.txt",
                             SIGKILL);
    }

    mutable std::atomic<std::size_t> status_queries_{0};
    child_process process_;
};

// The front once it listens; null when it ended first, as on a port taken in the meantime.
template <typename Front>
std::unique_ptr<front_end> listening(std::unique_ptr<Front> front) {
    if (front->process().wait_until_listening(front->port(), START_TIMEOUT)) {
        return front;
    }
    if (!front->process().exited()) {
        throw std::runtime_error(std::string(front_name(front->kind())) +
                                 " did not listen in time:\n" + front->output());
    }
    return nullptr;
}

std::unique_ptr<front_end> try_start(front_kind kind, const front_setup_t& setup,
                                     const fs::path& dir, const ports_t& ports) {
    switch (kind) {
        case front_kind::haproxy_keep_alive:
        case front_kind::haproxy_server_close:
            return listening(std::make_unique<haproxy_front>(kind, setup, dir, ports));
        case front_kind::nginx:
            return listening(std::make_unique<nginx_front>(setup, dir, ports));
        case front_kind::squid:
            return listening(std::make_unique<squid_front>(setup, dir, ports));
    }
    throw std::logic_error("unknown front");
}

}  // namespace

const char* front_name(front_kind kind) {
    switch (kind) {
        case front_kind::haproxy_keep_alive:
            return "HAProxyKeepAlive";
        case front_kind::haproxy_server_close:
            return "HAProxyServerClose";
        case front_kind::nginx:
            return "Nginx";
        case front_kind::squid:
            return "Squid";
    }
    return "unknown";
}

bool is_proxy(front_kind kind) {
    return kind == front_kind::squid;
}

std::unique_ptr<front_end> start_front(front_kind kind, const front_setup_t& setup,
                                       const fs::path& dir) {
    std::string last_output;
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (auto front = try_start(kind, setup, dir, two_ports())) {
            return front;
        }
        std::ifstream output(dir / "output.txt");
        last_output.assign(std::istreambuf_iterator<char>(output), {});
    }
    throw std::runtime_error(std::string(front_name(kind)) + " did not start:\n" + last_output);
}

}  // namespace interop
