#pragma once
// The doctor's findings: one line per check, in the order the checks run, each with its
// verdict, the value found, where it came from and, for a problem, what to change.

#include <cstdio>
#include <string>

namespace doctor {

enum class verdict_t { ok, warn, fail };

class Report {
  public:
    explicit Report(std::FILE* out) : out_(out) {}

    /// "ok    check: value (origin)"; a problem adds "  -> fix" on the next line.
    void line(verdict_t verdict, const std::string& check, const std::string& value,
              const std::string& origin = {}, const std::string& fix = {});
    void ok(const std::string& check, const std::string& value, const std::string& origin = {}) {
        line(verdict_t::ok, check, value, origin);
    }
    void warn(const std::string& check, const std::string& value, const std::string& origin,
              const std::string& fix) {
        line(verdict_t::warn, check, value, origin, fix);
    }
    void fail(const std::string& check, const std::string& value, const std::string& origin,
              const std::string& fix) {
        line(verdict_t::fail, check, value, origin, fix);
    }

    bool failed() const { return failures_ > 0; }
    int failures() const { return failures_; }
    int warnings() const { return warnings_; }

  private:
    std::FILE* out_;
    int failures_ = 0;
    int warnings_ = 0;
};

}  // namespace doctor
