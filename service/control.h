#pragma once
// The control interface: plain HTTP with JSON bodies on a loopback port of its own, so that
// tests in another process can inject faults, read the request log and the violation counts.
// "?partition=S" narrows each of the first three to one partition, so that jobs sharing one
// service keep apart.
//
//   GET    /violations          counts as a JSON object, with "total"
//   DELETE /violations          counts back to zero
//   POST   /faults              {"count": N, ...fault fields...}; answers {"pending": n}
//   GET    /faults              {"pending": n}
//   DELETE /faults              drops every pending fault
//   GET    /requests            the request log as a JSON array, oldest first; "?since=ID"
//                               only records after that id, "?limit=N" at most N of them
//   DELETE /requests            empties the log
//   GET    /counters            {"handshakes": n, "tunnel_opens": n, "requests": n}
//   GET    /stats               tunnels, tunnel evictions, cached replies, log size, expired
//                               sessions, connections, failed accepts
//   POST   /reset               every partition (or "?partition=S") back to its first state:
//                               no sessions, objects, searches or contexts
//   POST   /oauth/revoke        invalidates every issued token (with --oauth)

#include <cstdint>
#include <memory>
#include <string>

#include "service/engine.h"
#include "service/oauth.h"

namespace service {

/// Answers one control request; never throws.
http_reply_t handle_control(engine& engine, oauth_stand_in* oauth, const http_request_t& request);

/// Fault fields of the control interface: "command", "partition", "http_status",
/// "retry_after", "delay_ms", "close_connection", "truncate_body", "oversize_body",
/// "tamper_tag", "wrong_sequence", "tunnel_status", "hsm_result". Throws
/// std::invalid_argument naming an unknown field, a value of the wrong type or out of range,
/// a count of 0, or a fault that `fault_problem` refuses.
fault_t fault_from_json(const std::string& text, unsigned& count);

/// Serves the control interface on a thread of its own, so that a large answer never holds up
/// the service's I/O threads.
class control_server {
  public:
    /// Listens on 127.0.0.1:`port` (0: any free port); throws start_error.
    control_server(std::uint16_t port, engine& engine, oauth_stand_in* oauth);
    /// Stops the thread; open control connections are dropped.
    ~control_server();
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;
    std::uint16_t port() const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace service
