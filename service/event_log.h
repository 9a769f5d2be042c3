#pragma once
// Lines for the operator: one for every violation and refusal, and on request one for every
// request. The program writes them to standard error; in-process users (tests) give no sink
// and the service stays silent.

#include <functional>
#include <string>
#include <string_view>

namespace service {

/// Receives one finished line, without a newline.
using log_sink_t = std::function<void(std::string_view line)>;

struct log_options_t {
    log_sink_t sink;             // none: nothing is written
    bool every_request = false;  // a line for each request, not only for refusals
};

class event_log {
  public:
    explicit event_log(log_options_t options = {}) : options_(std::move(options)) {}
    bool enabled() const { return static_cast<bool>(options_.sink); }
    bool every_request() const { return enabled() && options_.every_request; }
    /// Writes `text` with bytes that are not printable ASCII shown as \xHH, so that a
    /// client's header cannot forge or split a line.
    void write(std::string_view text) const;

  private:
    log_options_t options_;
};

/// A sink writing "<UTC time> ximora-service: <line>" to standard error, one line at a time.
log_sink_t standard_error_sink();

}  // namespace service
