// Every challenge-response sequence (login, PIN reset, PIN change, partition initialisation, key
// check value) against the scripted partition: a busy service or a lost context at any step
// reruns the whole sequence with a fresh challenge, and a challenge of exactly the buffer's 64
// bytes is answered whole while one byte more is refused before anything is answered.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/keys.h"
#include "operations/login.h"
#include "tests/operations/challenge_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

class SequenceTest;

// One sequence: what it asks for its challenge with, the command that carries its responses,
// and where that command holds each response's length word (the response follows it).
struct sequence_t {
    const char* name;
    std::uint32_t challenge;
    std::uint32_t command;
    std::vector<std::size_t> response_lengths_at;
    std::function<std::uint32_t(SequenceTest&)> run;  // with secret_ as every secret

    // The commands of one run: the challenge, the certificates for each response, the command.
    std::vector<std::uint32_t> codes() const {
        std::vector<std::uint32_t> codes{challenge};
        codes.insert(codes.end(), response_lengths_at.size(), ORVA_GET_PEC);
        codes.push_back(command);
        return codes;
    }
};

class SequenceTest : public ChallengeResponseTest {
  public:
    bytes_t secret_ = {'s', 'e', 'c', 'r', 'e', 't'};
    bytes_t init_data_ = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5};
    api_policy_entry entries_[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    api_policy_data policies_{entries_, 2};
    using ChallengeResponseTest::block;

  protected:
    // Every response of the last command sent answers the latest challenge with secret_.
    void expect_answered(const sequence_t& sequence) {
        const sent_t cmd = sent(sequence.command).back();
        for (std::size_t at : sequence.response_lengths_at) {
            SCOPED_TRACE(::testing::Message() << "response at " << at + 4);
            EXPECT_EQ(decrypt(cmd, at + 4, word_at(cmd.at(at, 4))), answered(secret_));
        }
    }
};

constexpr std::uint32_t USER = 1;
constexpr std::uint32_t VALUE = 0x0BADC0DE;

// clang-format off
const sequence_t SEQUENCES[] = {
    {"login", ORVA_REQUEST_CHALLENGE, ORVA_LOGIN, {184}, [](SequenceTest& t) {
         return login(nullptr, SESSION, FIRST_CONTAINER, USER, t.block(t.secret_), 0, false); }},
    {"reset_pin", ORVA_REQUEST_CHALLENGE, ORVA_INIT_PIN, {188}, [](SequenceTest& t) {
         return reset_pin(nullptr, SESSION, FIRST_CONTAINER, VALUE, t.block(t.secret_), 0); }},
    {"change_pin", ORVA_REQUEST_CHALLENGE, ORVA_SET_PIN, {180, 444}, [](SequenceTest& t) {
         return change_pin(nullptr, SESSION, t.block(t.secret_), t.block(t.secret_), 0, 0); }},
    {"partition_init", ORVA_REQUEST_CHALLENGE_NULL_STATE, ORVA_PARTITION_INIT, {213}, [](SequenceTest& t) {
         return partition_init(nullptr, FIRST_CONTAINER, t.block(t.init_data_), t.block(t.secret_),
                               0xA0, 0xB0, 0, 0xD0, 5, 0xF0, &t.policies_); }},
    {"generate_kcv", ORVA_REQUEST_CHALLENGE, ORVA_GEN_KCV, {184}, [](SequenceTest& t) {
         return generate_kcv(nullptr, SESSION, t.block(t.secret_), 0, VALUE); }},
};
// clang-format on

// A service that is busy, or has lost the context, at one step of the first run.
struct rerun_case_t {
    sequence_t sequence;
    std::size_t failing_step;  // index into sequence.codes()
    std::uint32_t failure;
    std::string name;
};

void PrintTo(const rerun_case_t& c, std::ostream* os) {
    *os << c.name;
}

std::vector<rerun_case_t> rerun_cases() {
    const std::pair<std::uint32_t, const char*> failures[] = {{RC_RETRY, "busy"},
                                                              {ORVA_RET_CONTEXT_INVALID, "lost"}};
    std::vector<rerun_case_t> cases;
    for (const auto& sequence : SEQUENCES) {
        for (std::size_t step = 0; step < sequence.codes().size(); ++step) {
            for (const auto& [failure, word] : failures) {
                cases.push_back(
                    {sequence, step, failure,
                     std::string(sequence.name) + "_" + word + "_at_step_" + std::to_string(step)});
            }
        }
    }
    return cases;
}

class ChallengeRerunTest : public SequenceTest, public ::testing::WithParamInterface<rerun_case_t> {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Each command of the run counts towards the failing step; all answer as usual but it.
        const auto& c = GetParam();
        for (std::uint32_t code : {c.sequence.challenge, ORVA_GET_PEC, c.sequence.command}) {
            answer(code, [this, code](const fake::received_t&) {
                if (steps_++ == GetParam().failing_step) {
                    return fake::result(GetParam().failure);
                }
                if (code == ORVA_GET_PEC) {
                    return fake::with_body(pec_reply());
                }
                return code == GetParam().sequence.command ? fake::result(RC_OK)
                                                           : issue_challenge();
            });
        }
    }
    std::size_t steps_ = 0;
};

TEST_P(ChallengeRerunTest, RerunsChallengeResponseAndCommandTogether) {
    const auto& c = GetParam();
    ASSERT_THAT(c.sequence.run(*this), IsRc(RC_OK));

    const auto run = c.sequence.codes();
    std::vector<std::uint32_t> expected(run.begin(), run.begin() + c.failing_step + 1);
    expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(sent_codes(), expected);
    EXPECT_EQ(challenges_, c.failing_step == 0 ? 1 : 2) << "a fresh challenge for the rerun";
    expect_answered(c.sequence);
}

INSTANTIATE_TEST_SUITE_P(Operations, ChallengeRerunTest, ::testing::ValuesIn(rerun_cases()),
                         [](const auto& info) { return info.param.name; });

// The challenge buffer holds 64 bytes: a challenge that fills it is answered whole, one byte more
// is refused before any certificate is fetched.
struct capacity_case_t {
    sequence_t sequence;
    std::size_t challenge;
    std::string name;
};

void PrintTo(const capacity_case_t& c, std::ostream* os) {
    *os << c.name;
}

std::vector<capacity_case_t> capacity_cases() {
    std::vector<capacity_case_t> cases;
    for (const auto& sequence : SEQUENCES) {
        for (std::size_t challenge : {64, 65}) {
            cases.push_back({sequence, challenge,
                             std::string(sequence.name) + "_" + std::to_string(challenge)});
        }
    }
    return cases;
}

class ChallengeCapacityTest : public SequenceTest,
                              public ::testing::WithParamInterface<capacity_case_t> {};

TEST_P(ChallengeCapacityTest, AFullBufferIsAnsweredWholeAndOneByteMoreIsRefused) {
    const auto& c = GetParam();
    challenge_size_ = c.challenge;
    if (c.challenge == 64) {
        ASSERT_THAT(c.sequence.run(*this), IsRc(RC_OK));
        EXPECT_EQ(sent_codes(), c.sequence.codes());
        expect_answered(c.sequence);
    } else {
        EXPECT_THAT(c.sequence.run(*this), IsRc(RC_CHALLENGE_BUFFER_SIZE));
        EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{c.sequence.challenge});
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, ChallengeCapacityTest, ::testing::ValuesIn(capacity_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace optest
