// The domain identifier the transport names in every request comes from the partitions' CA
// file; when it cannot be read the reason travels with the error. A session named together
// with a container must belong to that container's partition.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/codes.h"
#include "plugin/partitions.h"
#include "plugin/session_maps.h"
#include "tests/support/fake_hsm.h"
#include "tests/support/result_code.h"
#include "tools/pki/pki.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a temporary directory named by the process id and pointed to by
// MarlevonConfigurationPath, where the config and CA files go. TearDown unsets the variable and
// removes the directory.
class DomainIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ximora-domain-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("MarlevonConfigurationPath", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("MarlevonConfigurationPath");
        fs::remove_all(dir_);
    }
    // Writes Marlevon.conf with an XTC block whose PartitionCAPath names the given file.
    void write_config(const fs::path& ca) {
        std::ofstream(dir_ / "Marlevon.conf")
            << "XTC = {\n  PartitionCAPath = " << ca.string() << ";\n}\n";
    }
    // Returns the runtime_error message, or "no error" when the read succeeds, so an unexpected
    // success fails the comparison instead of escaping the test.
    std::string failure() {
        try {
            partition_domain_id();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    fs::path dir_;
};

TEST_F(DomainIdTest, IsReadFromThePartitionCaFile) {
#ifndef XIMORA_DEV_ROOT_DIR
    // Minting a CA needs the development root key, so builds without it skip the test.
    GTEST_SKIP() << "built with a deployment root: no key to mint a CA";
#else
    ximora::pki::deployment_options_t options;
    options.partitions = {7};
    options.domain = "domain-under-test";
    // Mints a deployment for partition 7 under the tested domain into dir_, which gives the ca.pem
    // that the config then names.
    ximora::pki::mint_deployment(ximora::pki::load_root(XIMORA_DEV_ROOT_DIR), dir_, options);
    write_config(dir_ / "ca.pem");
    EXPECT_EQ(partition_domain_id(), "domain-under-test");
#endif
}

TEST_F(DomainIdTest, AMissingCaFileNamesTheSettingInTheError) {
    write_config(dir_ / "missing.pem");
    EXPECT_EQ(failure(), "Error: Failed to read cert (PartitionCAPath)");
}

constexpr std::uint64_t OWN = 10;
constexpr std::uint64_t OTHER = 20;
constexpr std::uint64_t NONE = 0;  // a container number no partition has
constexpr std::uint32_t SESSION = 5;
constexpr std::uint32_t UNKNOWN_SESSION = 6;

struct session_container_case_t {
    const char* name;
    std::uint32_t session;
    std::uint64_t container_of;  // the partition whose container is named
    std::uint32_t expected;
};

// The fake HSM holds partitions OWN and OTHER, and SESSION is mapped to OWN. UNKNOWN_SESSION is
// never mapped.
class SessionContainerTest : public ::testing::TestWithParam<session_container_case_t> {
  protected:
    void SetUp() override {
        hsm_.install();
        s_session_partition_map.insert_or_assign(SESSION, OWN);
    }
    void TearDown() override {
        s_session_partition_map.clear();
        fake::hsm::uninstall();
    }
    static std::uint32_t container_of(std::uint64_t partition) {
        // NONE stands for a container number that no partition has, and 999 is used for it.
        return partition == NONE ? 999 : partition_to_container(partition);
    }

    fake::hsm hsm_{{{OWN, fake::hsm::make_key()}, {OTHER, fake::hsm::make_key()}}};
};

TEST_P(SessionContainerTest, ChecksTheSessionFirstThenItsContainer) {
    const auto& c = GetParam();
    // The output starts at 77 so that a success which never sets it is caught. It is checked only
    // when the expected code is RC_OK.
    std::uint64_t partition = 77;
    EXPECT_THAT(resolve_session_container(c.session, container_of(c.container_of), partition),
                IsRc(c.expected));
    if (c.expected == RC_OK) {
        EXPECT_EQ(partition, OWN);
    }
}

// The last case has both the session and the container unknown and expects the session error,
// which shows that the session is checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionContainerTest,
    ::testing::Values(session_container_case_t{"ItsOwnContainer", SESSION, OWN, RC_OK},
                      session_container_case_t{"AnotherPartitionsContainer", SESSION, OTHER,
                                               ORVA_RET_CONTAINER_HANDLE_INVALID},
                      session_container_case_t{"NoPartitionsContainer", SESSION, NONE,
                                               ORVA_RET_CONTAINER_HANDLE_INVALID},
                      session_container_case_t{"UnknownSession", UNKNOWN_SESSION, OWN,
                                               ORVA_RET_SM_SESSION_HANDLE_INVALID},
                      session_container_case_t{"UnknownSessionBeforeAnUnknownContainer",
                                               UNKNOWN_SESSION, NONE,
                                               ORVA_RET_SM_SESSION_HANDLE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
