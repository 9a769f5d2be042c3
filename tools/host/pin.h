#pragma once
// Secrets and answers from the user: a PIN from its environment variable, or typed at the
// controlling terminal without echo; a new PIN typed twice; a confirmation typed with echo.

#include <optional>
#include <string>

namespace host {

/// A string wiped when it goes away.
class secret_string {
  public:
    secret_string() = default;
    /// Takes the text and wipes what the moved-from string still holds.
    explicit secret_string(std::string&& text);
    ~secret_string();
    secret_string(const secret_string&) = delete;
    secret_string& operator=(const secret_string&) = delete;
    secret_string(secret_string&& other) noexcept;
    secret_string& operator=(secret_string&& other) noexcept;

    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }

  private:
    void wipe();
    std::string text_;
};

/// The variables the PINs come from: the normal user's, the security officer's, and the new
/// PIN that a change or a reset sets.
inline constexpr const char* USER_PIN_VARIABLE = "XIMORA_PIN";
inline constexpr const char* OFFICER_PIN_VARIABLE = "XIMORA_SO_PIN";
inline constexpr const char* NEW_PIN_VARIABLE = "XIMORA_NEW_PIN";

/// $`variable` when set, else what the user types at the controlling terminal after `prompt`,
/// echo off. Empty when neither is available (no variable, no terminal).
secret_string read_secret(const char* variable, const char* prompt);

/// $XIMORA_PIN when set, else typed at the terminal after `prompt`, echo off.
secret_string read_pin(const char* prompt);

/// A secret being chosen: $`variable` when set, else typed at the terminal twice, after
/// `prompt` and after `again`, echo off. Empty when neither is available, or when the two
/// differ, which sets `mismatch`.
secret_string read_new_secret(const char* variable, const char* prompt, const char* again,
                              bool& mismatch);

/// The line the user types at the controlling terminal after `question`, echo on; nullopt
/// when there is no terminal.
std::optional<std::string> ask_terminal(const char* question);

/// $XIMORA_PIN when set, else `fallback`.
secret_string pin_or(const char* fallback);

}  // namespace host
