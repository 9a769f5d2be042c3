// PIN input at a real terminal: a pseudo-terminal whose far side plays the user.
#include "tools/host/pin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr int WAIT_MS = 10000;

// Adds what the terminal shows to `seen` until `until` appears after `from`, or the child has
// gone quiet.
void read_terminal(int master, std::string& seen, std::size_t from, const std::string& until) {
    char buffer[256];
    while (seen.find(until, from) == std::string::npos) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, WAIT_MS) <= 0) {
            break;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
}

// In the child: the terminal becomes its controlling terminal, then `read` reads from it, and
// its answer, and whether echo is back on, go through `report`.
[[noreturn]] void child_reads(const char* terminal, int report, std::string (*read)()) {
    ::setsid();
    const int tty = ::open(terminal, O_RDWR);  // the first terminal a session leader opens
    ::unsetenv("XIMORA_PIN");
    ::unsetenv("XIMORA_NEW_PIN");
    std::string result = read();
    termios after{};
    const bool echo = tty >= 0 && ::tcgetattr(tty, &after) == 0 && (after.c_lflag & ECHO) != 0;
    result += echo ? "|echo on" : "|echo off";
    (void)!::write(report, result.data(), result.size());
    ::_exit(0);
}

// One exchange at the terminal: the prompt the user waits for, then what the user types.
struct exchange_t {
    std::string prompt;
    std::string typed;
};

// What the user saw at a terminal while a child ran `read`, and what it reported.
struct terminal_run_t {
    std::string shown;
    std::string result;
};

terminal_run_t run_at_terminal(std::string (*read)(), const std::vector<exchange_t>& exchanges) {
    terminal_run_t run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    const std::string terminal = ::ptsname(master);
    int report[2];
    if (::pipe(report) != 0) {
        ADD_FAILURE() << "no pipe";
        ::close(master);
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "no child";
        ::close(report[0]);
        ::close(report[1]);
        ::close(master);
        return run;
    }
    if (child == 0) {
        ::close(report[0]);
        child_reads(terminal.c_str(), report[1], read);
    }
    ::close(report[1]);
    std::size_t from = 0;
    for (const auto& exchange : exchanges) {
        read_terminal(master, run.shown, from, exchange.prompt);
        from = run.shown.find(exchange.prompt, from);
        from = from == std::string::npos ? run.shown.size() : from + exchange.prompt.size();
        EXPECT_EQ(::write(master, exchange.typed.data(), exchange.typed.size()),
                  static_cast<ssize_t>(exchange.typed.size()));
    }
    read_terminal(master, run.shown, from, "\n");
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        run.result.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    ::close(master);
    return run;
}

std::string read_user_pin() {
    return host::read_pin("PIN: ").str();
}

struct typed_case_t {
    const char* name;
    std::string typed;     // what the user types, line end included
    std::string expected;  // the PIN read
};

void PrintTo(const typed_case_t& c, std::ostream* out) {
    *out << c.name;
}

class TerminalPinTest : public ::testing::TestWithParam<typed_case_t> {};

TEST_P(TerminalPinTest, ReadsTheTerminalWithoutEchoAndRestoresIt) {
    const auto& c = GetParam();
    const auto run = run_at_terminal(read_user_pin, {{"PIN: ", c.typed}});
    EXPECT_THAT(run.shown, ::testing::HasSubstr("PIN: "));
    EXPECT_EQ(run.result, c.expected + "|echo on");
    EXPECT_THAT(run.shown, ::testing::Not(::testing::HasSubstr(c.typed.substr(0, 6))));
}

// A line too long for any PIN is refused whole rather than cut to a PIN nobody typed.
INSTANTIATE_TEST_SUITE_P(
    Lines, TerminalPinTest,
    ::testing::Values(typed_case_t{"Pin", "s3cret-Pin\n", "s3cret-Pin"},
                      typed_case_t{"LongestAccepted", std::string(255, 'p') + "\n",
                                   std::string(255, 'p')},
                      typed_case_t{"TooLong", std::string(256, 'p') + "\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A new PIN is typed twice; two typings that differ give no PIN at all.
std::string read_fresh_pin() {
    bool mismatch = false;
    const auto pin = host::read_new_secret("XIMORA_NEW_PIN", "new PIN: ", "again: ", mismatch);
    return pin.str() + (mismatch ? "|mismatch" : "");
}

struct twice_case_t {
    const char* name;
    std::string first;
    std::string second;
    std::string expected;  // the PIN read, and whether the typings differed
};

void PrintTo(const twice_case_t& c, std::ostream* out) {
    *out << c.name;
}

class NewPinTest : public ::testing::TestWithParam<twice_case_t> {};

TEST_P(NewPinTest, IsTypedTwiceWithoutEcho) {
    const auto& c = GetParam();
    const auto run =
        run_at_terminal(read_fresh_pin, {{"new PIN: ", c.first}, {"again: ", c.second}});
    EXPECT_EQ(run.result, c.expected + "|echo on");
    EXPECT_THAT(run.shown, ::testing::Not(::testing::HasSubstr("fresh")));
}

INSTANTIATE_TEST_SUITE_P(
    Typings, NewPinTest,
    ::testing::Values(twice_case_t{"Same", "fresh-1\n", "fresh-1\n", "fresh-1"},
                      twice_case_t{"Different", "fresh-1\n", "fresh-2\n", "|mismatch"},
                      twice_case_t{"SecondCutShort", "fresh-1\n", "fresh-\n", "|mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

std::string ask_question() {
    return host::ask_terminal("Zeroise? ").value_or("no terminal");
}

TEST(TerminalQuestionTest, ShowsTheAnswerAsItIsTyped) {
    const auto run = run_at_terminal(ask_question, {{"Zeroise? ", "yes\n"}});
    EXPECT_EQ(run.result, "yes|echo on");
    EXPECT_THAT(run.shown, ::testing::HasSubstr("Zeroise? yes"));
}

TEST(PinTest, TheEnvironmentComesFirstAndTheFallbackLast) {
    ::setenv("XIMORA_PIN", "from-env", 1);
    EXPECT_EQ(host::read_pin("PIN: ").str(), "from-env");
    EXPECT_EQ(host::pin_or("fallback").str(), "from-env");
    ::unsetenv("XIMORA_PIN");
    EXPECT_EQ(host::pin_or("fallback").str(), "fallback");
    ::setenv("XIMORA_SO_PIN", "officer", 1);
    ::setenv("XIMORA_NEW_PIN", "fresh", 1);
    bool mismatch = true;
    EXPECT_EQ(host::read_secret(host::OFFICER_PIN_VARIABLE, "officer: ").str(), "officer");
    EXPECT_EQ(host::read_new_secret(host::NEW_PIN_VARIABLE, "new: ", "again: ", mismatch).str(),
              "fresh");
    EXPECT_FALSE(mismatch);
    ::unsetenv("XIMORA_SO_PIN");
    ::unsetenv("XIMORA_NEW_PIN");
}

TEST(PinTest, AMovedSecretLeavesNothingBehind) {
    host::secret_string first(std::string("one"));
    host::secret_string second(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.str(), "one");
    host::secret_string third(std::string("three"));
    third = std::move(second);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(third.str(), "one");
}

}  // namespace
