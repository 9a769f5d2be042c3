// The domain identifier the transport names in every request comes from the partitions' CA
// file; when it cannot be read the reason travels with the error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "plugin/partitions.h"
#include "tools/pki/pki.h"

namespace fs = std::filesystem;

namespace {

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
    void write_config(const fs::path& ca) {
        std::ofstream(dir_ / "Marlevon.conf")
            << "XTC = {\n  PartitionCAPath = " << ca.string() << ";\n}\n";
    }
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
    GTEST_SKIP() << "built with a deployment root: no key to mint a CA";
#else
    ximora::pki::deployment_options_t options;
    options.partitions = {7};
    options.domain = "domain-under-test";
    ximora::pki::mint_deployment(ximora::pki::load_root(XIMORA_DEV_ROOT_DIR), dir_, options);
    write_config(dir_ / "ca.pem");
    EXPECT_EQ(partition_domain_id(), "domain-under-test");
#endif
}

TEST_F(DomainIdTest, AMissingCaFileNamesTheSettingInTheError) {
    write_config(dir_ / "missing.pem");
    EXPECT_EQ(failure(), "Error: Failed to read cert (PartitionCAPath)");
}

}  // namespace
