// The command-line host, run as its own process against the stand-in service: the demo's whole
// road, objects that outlive the process that made them, the partition tables, the
// administration commands with their PINs from the environment, and the cryptographic commands
// through files and standard streams. Results go to standard output, failures to standard error.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/codes.h"
#include "service/hsm_objects.h"
#include "service/mechanisms.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifdef XIMORA_DEV_ROOT_DIR
// Substituted for {root} in the streams cases' arguments.
constexpr const char* DEV_ROOT = XIMORA_DEV_ROOT_DIR;
#else
constexpr const char* DEV_ROOT = "";  // a deployment build: the fixture skips every test
#endif

// The environment of a run with the stand-in service's user PIN.
constexpr const char* PIN = "XIMORA_PIN=userpin";

struct run_t {
    // Stays -1 when the host did not exit normally, for example when it was ended by a signal.
    int exit_code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// A file that cannot be opened reads as an empty string, so a run that wrote nothing compares
// equal to "".
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test runs the host binary as a separate process against the service held by engine(). It
// then checks the exit code, both streams, and the partition state left behind.
class HostCliTest : public e2e::PluginFixture {
  protected:
    // `environment` is a prefix of shell assignments; standard input is `input` (none: empty).
    // The host runs without a controlling terminal (setsid), so that a missing PIN can never
    // wait for one.
    run_t run_host(const std::string& environment, const std::string& arguments,
                   const std::string& input = "/dev/null",
                   const std::string& program = XIMORA_HOST_PATH) {
        const auto out = work_dir() / "host.out";
        const auto err = work_dir() / "host.err";
        // For example: XIMORA_PIN=userpin setsid '/x/ximora-host' session </dev/null >'w/host.out'
        // 2>'w/host.err'. The assignment prefix applies to this command only, and the quoted paths
        // keep spaces intact.
        const std::string command = environment + " setsid '" + program + "' " + arguments + " <'" +
                                    input + "' >'" + out.string() + "' 2>'" + err.string() + "'";
        run_t run;
        // std::system returns a wait status; WIFEXITED and WEXITSTATUS take the exit code out of
        // it.
        const int status = std::system(command.c_str());
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The shell's > truncates both files on each run, so out and err hold only this run's
        // streams.
        run.out = read_file(out);
        run.err = read_file(err);
        return run;
    }
    void expect_no_violations() { EXPECT_EQ(engine().violations().total(), 0u); }
    // Every call overwrites the same template.txt, so a returned path holds the latest text only.
    std::string write_template(const std::string& text) {
        const auto path = work_dir() / "template.txt";
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(HostCliTest, DemoRunsTheWholeRoadAndLeavesNoObjectBehind) {
    const auto run = run_host("", "demo");
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Each step keeps its trailing space so that "generate_key " cannot be matched by
    // "generate_key_pair".
    for (const char* step :
         {"login ", "create_object ", "destroy_object ", "generate_key ", "generate_key_pair ",
          "encrypt (aes-cbc-pad) ", "decrypt (aes-cbc-pad) ", "sign (ecdsa-sha256) ",
          "verify (ecdsa-sha256) ", "digest (sha256) ", "generate_random ", "logout ",
          "close_session ", "plugin_finalize "}) {
        EXPECT_THAT(run.out, HasSubstr(step));
    }
    // Both counts must appear: one while the created object exists and none once it is destroyed.
    EXPECT_THAT(run.out, HasSubstr("1 object(s)"));
    EXPECT_THAT(run.out, HasSubstr("0 object(s)"));
    // Both partitions' tables and the mechanisms, then the PIN changed, used and changed back.
    EXPECT_THAT(run.out, HasSubstr("  serial     1001\n  label      \"ximora-1001\"\n"));
    EXPECT_THAT(run.out, HasSubstr("  serial     1002\n  label      \"ximora-1002\"\n"));
    EXPECT_THAT(run.out, HasSubstr("  firmware   7.8.4\n"));
    EXPECT_THAT(run.out, HasSubstr("CKM_AES_CBC_PAD             16 to 32      encrypt, decrypt\n"));
    EXPECT_THAT(run.out, HasSubstr("change_pin                   RC_OK (0x00000000)\n"
                                   "  the user's PIN is changed\n"));
    EXPECT_THAT(run.out, HasSubstr("  logged in with the new PIN\n"));
    EXPECT_THAT(run.out, HasSubstr("  the user's PIN is the one it was\n"));
    // 200000 is 12500 whole 16-byte blocks, so the padding adds a full block: 200016 bytes.
    EXPECT_THAT(run.out, HasSubstr("200000 bytes in 4 updates: 200016 bytes of ciphertext"));
    EXPECT_THAT(run.out, HasSubstr("200000 bytes back, equal to the message"));
    EXPECT_THAT(run.out, HasSubstr("equal to OpenSSL's"));
    // The one code the demo shows is the verdict on the changed message, which it must get.
    const std::string verdict =
        "one bit changed: verify_final ORVA_RET_SIGNATURE_INVALID (0x00C00000), as it must\n";
    EXPECT_THAT(run.out, HasSubstr(verdict));
    // The one expected verdict is cut out first, so any other return code on standard output fails
    // the test.
    std::string rest = run.out;
    if (auto at = rest.find(verdict); at != std::string::npos) {
        rest.erase(at, verdict.size());
    }
    EXPECT_THAT(rest, Not(HasSubstr("ORVA_RET_")));
    EXPECT_EQ(run.err, "") << "no step failed";
    // Each partition is read under its own mutex, since the service's threads share that state.
    for (auto serial : {e2e::PARTITION_A, e2e::PARTITION_B}) {
        auto* partition = engine().hsm().partition(serial);
        std::lock_guard lock(partition->mutex());
        EXPECT_TRUE(partition->state().objects.empty()) << serial;
    }
    // A session with the original PIN succeeds only if the demo changed the PIN back.
    EXPECT_EQ(run_host(PIN, "session").exit_code, 0) << "the user's PIN is the one it was";
    expect_no_violations();
}

TEST_F(HostCliTest, ObjectsOutliveTheProcessThatCreatedThem) {
    const std::string pin = "XIMORA_PIN=userpin";
    // Each line gives an attribute id and a value, quoted text or hex: bytes; 0x102 is read back
    // below as hex:0a0b.
    const auto tmpl = write_template("# a labelled object\n0x3 \"cli object\"\n0x102 hex:0a0b\n");

    // Every step below is a new process, so finding, reading and destroying object 1 shows that
    // the object lives in the service, not in a host process.
    const auto created = run_host(pin, "object create " + tmpl);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_THAT(created.out, HasSubstr("  object 1\n"));

    const auto found = run_host(pin, "object find " + tmpl);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr("1 object(s) 1\n"));

    const auto read = run_host(pin, "object read 1 0x102");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_THAT(read.out, HasSubstr("attribute 0x102: hex:0a0b\n"));
    // Reading by the name CKA_LABEL is expected to report id 0x3, its value in hex and as quoted
    // text.
    const auto by_name = run_host(pin, "object read 1 CKA_LABEL");
    EXPECT_EQ(by_name.exit_code, 0) << by_name.err;
    EXPECT_THAT(by_name.out, HasSubstr("attribute 0x3: hex:636c69206f626a656374 \"cli object\"\n"));

    EXPECT_EQ(run_host(pin, "object destroy 1").exit_code, 0);
    // After the destroy, the same read must exit 1. The failing call and its code go to standard
    // error, and no code appears on standard output.
    const auto gone = run_host(pin, "object read 1 3");
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_THAT(gone.err, HasSubstr("get_attribute_value"));
    EXPECT_THAT(gone.err, HasSubstr("ORVA_RET_OBJECT_HANDLE_INVALID"));
    EXPECT_THAT(gone.out, Not(HasSubstr("ORVA_RET_")));
    expect_no_violations();
}

TEST_F(HostCliTest, SessionOnTheNamedContainerReportsItsLogin) {
    std::uint32_t rc = 0;
    ASSERT_EQ(initialize(), 0u);
    const auto containers = container_list(rc);
    // The service under test holds two containers; the second is named by its container number.
    ASSERT_EQ(containers.size(), 2u);
    const std::string second = std::to_string(containers[1]);

    const auto run = run_host("XIMORA_PIN=userpin", "session --container " + second);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("container " + second + ", state 1, user 1"));
}

TEST_F(HostCliTest, InfoShowsEveryPartitionAsTheServiceHoldsItAndTheMechanisms) {
    // One object is created first, so partition 1001's status line reads 1 object(s) and 1002's
    // reads 0.
    ASSERT_EQ(run_host(PIN, "object create " + write_template("0x3 \"counted\"\n")).exit_code, 0);

    const auto run = run_host("", "info");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no query failed";
    EXPECT_THAT(run.out, HasSubstr("  serial     1001\n  label      \"ximora-1001\"\n"
                                   "  status     initialised, user PIN set (0x3); 1 object(s), "
                                   "0 session(s)\n"));
    EXPECT_THAT(run.out, HasSubstr("  serial     1002\n  label      \"ximora-1002\"\n"
                                   "  status     initialised, user PIN set (0x3); 0 object(s), "
                                   "0 session(s)\n"));
    // The storage figure is computed by the service's own function under the partition lock, so
    // the test does not fix a number.
    const auto stored = [&] {
        auto* partition = engine().hsm().partition(e2e::PARTITION_A);
        std::lock_guard lock(partition->mutex());
        return service::stored_bytes(partition->state());
    }();
    EXPECT_THAT(run.out, HasSubstr("  storage    " + std::to_string(stored) + " bytes used, "));
    EXPECT_THAT(run.out, HasSubstr("  roles      Security Officer: secret set; User: secret set\n"
                                   "  policies   0=1 1=1 2=10 3=4\n  firmware   7.8.4\n"));
    EXPECT_THAT(run.out,
                HasSubstr(std::to_string(service::mechanisms().size()) + " mechanism(s)\n"));
    // A leading and a trailing space stop one mechanism name from matching inside a longer one.
    for (const auto& mechanism : service::mechanisms()) {
        EXPECT_THAT(run.out, HasSubstr(std::string(" ") + mechanism.name + " "));
    }
    EXPECT_THAT(run.out, HasSubstr("CKM_ECDSA_SHA256            256 to 384    sign, verify\n"));
    expect_no_violations();
}

TEST_F(HostCliTest, AdminChangesResetsZeroisesAndInitialisesTheFirstPartition) {
    // Runs a reader on partition A's state while holding its mutex and returns the result by
    // value, so nothing read outlives the lock.
    const auto partition = [this](auto read) {
        auto* held = engine().hsm().partition(e2e::PARTITION_A);
        std::lock_guard lock(held->mutex());
        return read(std::as_const(held->state()));
    };
    const auto label = [](const service::hsm_state_t& state) { return state.label; };
    const auto officer_set = [](const service::hsm_state_t& state) {
        return state.roles[service::ROLE_SO].secret.has_value();
    };

    // XIMORA_PIN is the current PIN and XIMORA_NEW_PIN the new one. Afterwards the old PIN must
    // fail to log in and the new one must succeed.
    const auto changed =
        run_host("XIMORA_PIN=userpin XIMORA_NEW_PIN=changed-pin", "admin change-pin");
    EXPECT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_THAT(changed.out, HasSubstr("  the PIN is changed\n"));
    const auto old_pin = run_host(PIN, "session");
    EXPECT_EQ(old_pin.exit_code, 1);
    EXPECT_THAT(old_pin.err, HasSubstr("ORVA_RET_UM_PIN_INCORRECT"));
    EXPECT_EQ(run_host("XIMORA_PIN=changed-pin", "session").exit_code, 0);

    // The officer's PIN becomes officer-pin; reset-pin needs it and sets the user's PIN that the
    // later sessions use.
    EXPECT_EQ(
        run_host("XIMORA_SO_PIN=sopin XIMORA_NEW_PIN=officer-pin", "admin change-pin --officer")
            .exit_code,
        0);
    const auto reset =
        run_host("XIMORA_SO_PIN=officer-pin XIMORA_NEW_PIN=reset-pin", "admin reset-pin");
    EXPECT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_EQ(run_host("XIMORA_PIN=reset-pin", "session").exit_code, 0);
    // One object is created so that zeroising shows in the object count.
    ASSERT_EQ(run_host("XIMORA_PIN=reset-pin", "object create " + write_template("0x3 \"x\"\n"))
                  .exit_code,
              0);

    // No terminal to confirm on: nothing is zeroised.
    const auto unconfirmed = run_host("XIMORA_SO_PIN=officer-pin", "admin zeroise");
    EXPECT_EQ(unconfirmed.exit_code, 1);
    EXPECT_THAT(unconfirmed.err, HasSubstr("not confirmed"));
    EXPECT_EQ(partition(label), "ximora-1001");
    EXPECT_EQ(partition([](const auto& state) { return state.objects.size(); }), 1u);

    // With --yes, zeroise clears the label, the officer's secret and every object, and info then
    // reports the null state.
    const auto zeroised = run_host("XIMORA_SO_PIN=officer-pin", "admin zeroise --yes");
    EXPECT_EQ(zeroised.exit_code, 0) << zeroised.err;
    EXPECT_EQ(partition(label), "");
    EXPECT_FALSE(partition(officer_set));
    EXPECT_EQ(partition([](const auto& state) { return state.objects.size(); }), 0u);
    EXPECT_THAT(run_host("", "info").out,
                HasSubstr("  label      \"\"\n  status     null state (0x0); 0 object(s)"));

    // From the null state the officer's PIN is new: no confirmation is asked.
    const auto initialised = run_host("XIMORA_SO_PIN=new-officer", "admin init --label payments");
    EXPECT_EQ(initialised.exit_code, 0) << initialised.err;
    EXPECT_EQ(partition(label), "payments");
    EXPECT_TRUE(partition(officer_set));
    EXPECT_THAT(run_host("", "info").out,
                HasSubstr("  label      \"payments\"\n  status     initialised (0x1)"));
    // After init the user has no PIN, so the reset-pin session that worked before now exits 1.
    EXPECT_EQ(run_host("XIMORA_PIN=reset-pin", "session").exit_code, 1) << "the user has no PIN";

    // Initialising again destroys what is there: confirmed, and with the officer's PIN.
    EXPECT_EQ(run_host("XIMORA_SO_PIN=new-officer", "admin init --label again").exit_code, 1);
    EXPECT_EQ(partition(label), "payments");
    // A wrong officer's PIN is refused even with --yes, and the label is left as it was.
    EXPECT_EQ(run_host("XIMORA_SO_PIN=wrong-pin", "admin init --yes --label again").exit_code, 1);
    EXPECT_EQ(partition(label), "payments");
    EXPECT_EQ(run_host("XIMORA_SO_PIN=new-officer", "admin init --yes --label again").exit_code, 0);
    EXPECT_EQ(partition(label), "again");

    // Partition B is read under its own lock to show the admin commands touched only partition A.
    auto* other = engine().hsm().partition(e2e::PARTITION_B);
    std::lock_guard lock(other->mutex());
    EXPECT_EQ(other->state().label, "ximora-1002") << "the other partition is untouched";
    expect_no_violations();
}

// The cryptographic commands, each a process of its own: keys made by one are used by the next.
class HostCryptoCliTest : public HostCliTest {
  protected:
    // A 16-byte IV written as 32 hex digits, used by both the CBC and the CTR runs.
    static constexpr const char* IV = "000102030405060708090a0b0c0d0e0f";

    std::string path(const char* name) const { return (work_dir() / name).string(); }
    // A file of `size` bytes of a pattern that shows misplaced pieces.
    std::string write_data(const char* name, std::size_t size) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // The i >> 10 term shifts each 1024-byte block. Byte 0 is 0, while byte 1024 is (31744
            // + 1) mod 256 = 1, so a block copied to the wrong place shows up.
            data[i] = static_cast<char>(i * 31 + (i >> 10));
        }
        std::ofstream(path(name), std::ios::binary) << data;
        return path(name);
    }
    // A run that must succeed, with nothing on standard error.
    run_t run_ok(const std::string& arguments, const std::string& input = "/dev/null") {
        // Each cryptographic run carries the user's PIN.
        auto run = run_host(PIN, arguments, input);
        EXPECT_EQ(run.exit_code, 0) << arguments << ": " << run.err;
        EXPECT_EQ(run.err, "") << arguments;
        return run;
    }
};

TEST_F(HostCryptoCliTest, EncryptThenDecryptThroughFilesAndStandardStreams) {
    // Later steps select this key by handle and by label alike, to show that either one finds it.
    const auto made = run_ok("genkey aes --label 'cli aes'");
    ASSERT_THAT(made.out, ::testing::MatchesRegex("key [0-9]+\n"));
    // For "key 42\n", substr(4, 7 - 5) gives "42": the four characters of "key " and the newline
    // are dropped.
    const std::string handle = made.out.substr(4, made.out.size() - 5);
    const auto plain = write_data("plain", 150'000);

    run_ok("encrypt --label 'cli aes' --mechanism aes-cbc-pad --iv " + std::string(IV) + " --in " +
           plain + " --out " + path("cipher"));
    // 150000 bytes is 9375 whole blocks, so CBC padding adds a full 16-byte block: 150016.
    EXPECT_EQ(std::filesystem::file_size(path("cipher")), 150'016u) << "a block of padding";
    // The first 64 bytes are compared to show the output is not the plaintext copied through.
    EXPECT_NE(read_file(path("cipher")).substr(0, 64), read_file(plain).substr(0, 64));
    run_ok("decrypt --key " + handle + " --mechanism aes-cbc-pad --iv " + IV + " --in " +
           path("cipher") + " --out " + path("back"));
    EXPECT_EQ(read_file(path("back")), read_file(plain));

    // Keystream through standard input and output, the ciphertext as hex text.
    const auto hex =
        run_ok("encrypt --key " + handle + " --mechanism aes-ctr --hex --iv " + IV, plain);
    // Two hex digits per byte plus a newline: 2 × 150000 + 1 = 300001 characters.
    EXPECT_EQ(hex.out.size(), 2 * 150'000u + 1);
    std::ofstream(path("cipher.hex")) << hex.out;
    const auto back =
        run_ok("decrypt --label 'cli aes' --mechanism aes-ctr --hex --iv " + std::string(IV),
               path("cipher.hex"));
    // EXPECT_TRUE on == keeps a mismatch from printing two 150000-byte strings.
    EXPECT_TRUE(back.out == read_file(plain)) << "the decrypted data differ";

    // A failed command leaves no partial output behind.
    const auto failed =
        run_host(PIN, "encrypt --key 999 --mechanism aes-ctr --iv " + std::string(IV) + " --in " +
                          plain + " --out " + path("never"));
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_THAT(failed.err, HasSubstr("encrypt_init"));
    EXPECT_THAT(failed.err, HasSubstr("ORVA_RET_KEY_HANDLE_INVALID"));
    EXPECT_FALSE(std::filesystem::exists(path("never")));
    expect_no_violations();
}

// kind is the key type passed to genkey; hex says whether sign and verify use --hex.
struct signature_case_t {
    const char* name;
    const char* kind;
    const char* mechanism;
    bool hex;
};

void PrintTo(const signature_case_t& c, std::ostream* out) {
    *out << c.name;
}

class HostSignatureCliTest : public HostCryptoCliTest,
                             public ::testing::WithParamInterface<signature_case_t> {};

TEST_P(HostSignatureCliTest, VerifyExitsNonZeroOnATamperedSignature) {
    const auto& c = GetParam();
    run_ok(std::string("genkey ") + c.kind + " --label 'cli signer'");
    const auto data = write_data("data", 70'000);
    const std::string hex = c.hex ? " --hex" : "";
    const std::string key = std::string(" --label 'cli signer' --mechanism ") + c.mechanism;
    run_ok("sign" + key + hex + " --in " + data + " --out " + path("signature"));
    const auto verified =
        run_ok("verify" + key + hex + " --in " + data + " --signature " + path("signature"));
    EXPECT_EQ(verified.out, "signature verified\n");

    std::string signature = read_file(path("signature"));
    // Flips the second character to '1' if it was '0' and to '0' otherwise, so it always changes.
    // This needs a signature of at least two characters.
    signature[1] = signature[1] == '0' ? '1' : '0';  // a hex digit or a byte, changed either way
    std::ofstream(path("tampered"), std::ios::binary) << signature;
    const auto refused =
        run_host(PIN, "verify" + key + hex + " --in " + data + " --signature " + path("tampered"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr("verify_final"));
    EXPECT_THAT(refused.err, HasSubstr("ORVA_RET_SIGNATURE_INVALID (0x00C00000)"));
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostSignatureCliTest,
    ::testing::Values(signature_case_t{"HmacAsHex", "generic", "hmac-sha256", true},
                      signature_case_t{"EcdsaAsBytes", "ec", "ecdsa-sha256", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected digest is computed by OpenSSL's EVP SHA-256 over the same bytes, formatted as
// lowercase hex.
TEST_F(HostCryptoCliTest, DigestEqualsOpenSslsAndRandomGivesTheCountAsked) {
    const auto data = write_data("data", 100'000);
    const std::string bytes = read_file(data);
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected, &length, EVP_sha256(), nullptr), 1);
    std::string expected_hex;
    for (unsigned i = 0; i < length; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", expected[i]);
        expected_hex += digits;
    }
    EXPECT_EQ(run_ok("digest --hex --in " + data).out, expected_hex + "\n");
    // Here the data arrive on standard input and, without --hex, standard output must hold the raw
    // digest bytes.
    EXPECT_EQ(run_ok("digest --mechanism sha256", data).out,
              std::string(reinterpret_cast<char*>(expected), length));

    run_ok("random 100000 --out " + path("random"));
    EXPECT_EQ(std::filesystem::file_size(path("random")), 100'000u);
    // 16 random bytes as hex make 32 lowercase digits and a newline.
    EXPECT_THAT(run_ok("random 16 --hex").out, ::testing::MatchesRegex("[0-9a-f]{32}\n"));
}

// Stream discipline: results on standard output, the slot trace only with -v and on standard
// error, failures on standard error; the exit status says whether everything worked.
struct streams_case_t {
    const char* name;
    const char* environment;
    const char* arguments;
    bool partition_b_down;  // partition B answers with an HSM error
    int exit_code;
    const char* out_has;
    const char* err_has;  // empty: nothing on standard error
    // The binary to run; tool_path finds it relative to the host.
    const char* tool = "ximora-host";
    std::uint32_t down_command = 0;  // only this HSM command fails on partition B (0: every one)
};

// The other tools are built beside ximora-host: ximora-pki below it, ximora-service in the
// stand-in service's folder.
std::string tool_path(const std::string& tool) {
    // For /b/host/ximora-host, ximora-pki resolves to /b/host/pki/ximora-pki and ximora-service to
    // /b/service/ximora-service.
    const auto host = std::filesystem::path(XIMORA_HOST_PATH);
    if (tool == "ximora-pki") {
        return (host.parent_path() / "pki" / tool).string();
    }
    if (tool == "ximora-service") {
        return (host.parent_path().parent_path() / "service" / tool).string();
    }
    return host.string();
}

void PrintTo(const streams_case_t& c, std::ostream* out) {
    *out << c.name;
}

class HostCliStreamsTest : public HostCliTest,
                           public ::testing::WithParamInterface<streams_case_t> {};

TEST_P(HostCliStreamsTest, ResultsOnStandardOutputTraceAndFailuresOnStandardError) {
    const auto& c = GetParam();
    // With down_command at 0 the fault's command is left unset, which the field's comment says
    // fails every command on partition B.
    if (c.partition_b_down) {
        service::fault_t down;
        down.partition = e2e::PARTITION_B;
        down.hsm_result = 0x80000001;
        if (c.down_command != 0) {
            down.command = c.down_command;
        }
        engine().inject(down, 1000);
    }
    // {root} is the build's development root, {work} this test's own folder.
    std::string arguments = c.arguments;
    // Only the first occurrence of each placeholder is replaced; each case uses each placeholder
    // at most once.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{root}", DEV_ROOT},
                                      {"{work}", work_dir().string()}}) {
        if (auto at = arguments.find(name); at != std::string::npos) {
            arguments.replace(at, name.size(), value);
        }
    }
    const auto run = run_host(c.environment, arguments, "/dev/null", tool_path(c.tool));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    // A refused case must leave no "minted" folder in the work folder, where PkiMintWithAnotherPen
    // points its output.
    if (c.exit_code != 0) {
        EXPECT_FALSE(std::filesystem::exists(work_dir() / "minted")) << "a refusal writes nothing";
    }
    EXPECT_THAT(run.out, HasSubstr(c.out_has));
    // The traced cases expect RC_OK on standard error, so its absence from standard output shows
    // the trace stayed off it.
    EXPECT_THAT(run.out, Not(HasSubstr("RC_OK"))) << "no trace on standard output";
    // An empty err_has means standard error must be wholly empty.
    if (*c.err_has == '\0') {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_THAT(run.err, HasSubstr(c.err_has));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCliStreamsTest,
    ::testing::Values(
        streams_case_t{"Version", "", "--version", false, 0, "trust root: SHA-256 ", ""},
        streams_case_t{"Containers", "", "containers", false, 0, "container 1000001  partition 1002  /", ""},
        streams_case_t{"ContainersTraced", "", "containers -v", false, 0, "partition-1001.pem", "plugin_initialize            RC_OK"},
        streams_case_t{"StatusAllUp", "", "status", false, 0, "partition 1002  ", ""},
        streams_case_t{"StatusOneDown", "", "status", true, 1, "not operational", "partition_serial_no_get      ORVA_RET_"},
        // The serial query answers; only the plug-in's own status probe of partition B fails.
        streams_case_t{"StatusOneNotOperational", "", "status", true, 1, "partition-1002.pem  not operational", "", "ximora-host", ORVA_GET},
        streams_case_t{"Session", PIN, "session", false, 0, "  container 1000000, state", ""},
        streams_case_t{"SessionTraced", PIN, "session -v", false, 0, "  container 1000000, state", "login                        RC_OK"},
        streams_case_t{"SessionBySerial", PIN, "session --container 1002", false, 0, "  container 1000001, state", ""},
        streams_case_t{"SerialNoContainerHas", PIN, "session --container 99999999999", false, 1, "", "no container has partition serial 99999999999"},
        streams_case_t{"WrongPin", "XIMORA_PIN=nope", "session", false, 1, "", "login                        ORVA_RET_UM_PIN_INCORRECT"},
        streams_case_t{"UnknownCommand", "", "nonsense", false, 2, "", "unknown command 'nonsense'"},
        streams_case_t{"NoArguments", "", "", false, 2, "", "usage: ximora-host"},
        streams_case_t{"Help", "", "--help", false, 0, "usage: ximora-host", ""},
        streams_case_t{"DoctorHelp", "", "doctor --help", false, 0, "ximora-host doctor", ""},
        streams_case_t{"DoctorUsageError", "", "doctor now", false, 2, "", "ximora-host doctor"},
        streams_case_t{"PkiVersion", "", "--version", false, 0, "trust root: SHA-256 ", "", "ximora-pki"},
        streams_case_t{"PkiNoArguments", "", "", false, 2, "", "a command is required", "ximora-pki"},
        streams_case_t{"PkiUnknownCommand", "", "nonsense", false, 2, "", "unknown command 'nonsense'", "ximora-pki"},
        streams_case_t{"PkiMintOverAnExistingOut", "", "mint --root {root} --out {work} --partitions 1001", false, 1, "", " exists; use --force to write into it", "ximora-pki"},
        streams_case_t{"PkiMintWithAnotherPen", "", "mint --root {root} --out {work}/minted --partitions 1001 --pen 16383", false, 1, "", "--pen 16383 differs from the root's ", "ximora-pki"},
        streams_case_t{"PkiHelp", "", "--help", false, 0, "ximora-pki mint", "", "ximora-pki"},
        streams_case_t{"ServiceVersion", "", "--version", false, 0, "trust root: SHA-256 ", "", "ximora-service"},
        streams_case_t{"ServiceNoArguments", "", "", false, 2, "", "usage: ximora-service", "ximora-service"},
        streams_case_t{"ServiceUnknownArgument", "", "--nonsense", false, 2, "", "unknown argument '--nonsense'", "ximora-service"},
        streams_case_t{"ServiceHelp", "", "--help", false, 0, "usage: ximora-service", "", "ximora-service"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct failure_case_t {
    const char* name;
    const char* environment;
    const char* arguments;
    // The cases expect 2 for usage and input errors and 1 for refused or failed operations.
    int exit_code;
    const char* says;  // on standard error
};

void PrintTo(const failure_case_t& c, std::ostream* out) {
    *out << c.name;
}

class HostCliFailureTest : public HostCliTest,
                           public ::testing::WithParamInterface<failure_case_t> {};

// An environment that starts with "env -u NAME" removes a variable the caller might carry, so a
// missing PIN is really missing.
TEST_P(HostCliFailureTest, FailsWithAClearMessage) {
    const auto& c = GetParam();
    const auto run = run_host(c.environment, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCliFailureTest,
    ::testing::Values(
        failure_case_t{"WrongPin", "XIMORA_PIN=nope", "session", 1, "ORVA_RET_UM_PIN_INCORRECT"},
        failure_case_t{"NoPinNoTerminal", "env -u XIMORA_PIN", "session", 1, "no PIN"},
        failure_case_t{"UnknownContainer", PIN, "session --container 7", 1, "RC_SLOT_ID_INVALID"},
        failure_case_t{"MissingTemplate", PIN, "object create /nonexistent", 2, "cannot read /nonexistent"},
        failure_case_t{"BadHandle", PIN, "object destroy one", 2, "handle 'one' is not a 32-bit number"},
        failure_case_t{"UnknownAction", "", "object list", 2, "ximora-host object find"},
        failure_case_t{"UnexpectedOperand", PIN, "session now", 2, "unexpected operand 'now'"},
        failure_case_t{"EncryptWithoutKey", PIN, "encrypt --mechanism aes-ctr", 2, "either --key HANDLE or --label TEXT"},
        failure_case_t{"UnknownMechanism", "", "sign --key 1 --mechanism des", 2, "unknown mechanism 'des'"},
        failure_case_t{"MissingInput", PIN, "digest --in /nonexistent", 2, "cannot read /nonexistent"},
        failure_case_t{"UnknownLabel", PIN, "sign --label nothing --mechanism hmac-sha256", 1, "no key labelled 'nothing' can sign"},
        failure_case_t{"VerifyWithoutSignature", PIN, "verify --key 1 --mechanism aes-cmac", 2, "verify needs --signature FILE"},
        failure_case_t{"GenkeyWithoutLabel", PIN, "genkey aes", 2, "genkey needs --label TEXT"},
        failure_case_t{"AdminWithoutAction", "", "admin", 2, "ximora-host admin init --label TEXT [--yes]"},
        failure_case_t{"InitWithoutLabel", "", "admin init --yes", 2, "init needs --label TEXT"},
        failure_case_t{"ResetWithoutOfficerPin", "env -u XIMORA_SO_PIN XIMORA_NEW_PIN=fresh-pin", "admin reset-pin", 1, "no security officer's PIN: set XIMORA_SO_PIN"},
        failure_case_t{"ChangeWithoutNewPin", "env -u XIMORA_NEW_PIN XIMORA_PIN=userpin", "admin change-pin", 1, "no new PIN: set XIMORA_NEW_PIN"},
        failure_case_t{"ChangeWithAWrongPin", "XIMORA_PIN=nope XIMORA_NEW_PIN=fresh-pin", "admin change-pin", 1, "ORVA_RET_UM_PIN_INCORRECT"},
        failure_case_t{"ChangeToATooShortPin", "XIMORA_PIN=userpin XIMORA_NEW_PIN=abc", "admin change-pin", 1, "ORVA_RET_UM_PIN_LEN_RANGE"},
        failure_case_t{"ZeroiseWithAWrongOfficerPin", "XIMORA_SO_PIN=nope", "admin zeroise --yes", 1, "ORVA_RET_UM_PIN_INCORRECT"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
