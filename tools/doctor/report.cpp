/*
 * Writes one finding per call as a verdict word, the check, its value and an optional origin, with
 * an optional fix on an indented second line, and counts warnings and failures.
 */
#include "tools/doctor/report.h"

namespace doctor {

void Report::line(verdict_t verdict, const std::string& check, const std::string& value,
                  const std::string& origin, const std::string& fix) {
    // The trailing spaces pad "ok" to the width of WARN and FAIL, so the check names line up in
    // one column.
    const char* word = "ok  ";
    if (verdict == verdict_t::warn) {
        word = "WARN";
        ++warnings_;
    } else if (verdict == verdict_t::fail) {
        word = "FAIL";
        ++failures_;
    }
    std::fprintf(out_, "%s  %s: %s", word, check.c_str(), value.c_str());
    if (!origin.empty()) {
        std::fprintf(out_, " (%s)", origin.c_str());
    }
    std::fputc('\n', out_);
    if (!fix.empty()) {
        std::fprintf(out_, "      -> %s\n", fix.c_str());
    }
    std::fflush(out_);
}

}  // namespace doctor
