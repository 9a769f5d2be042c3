// The host finds the plug-in from the link to its own program, and finds nothing, rather than a
// path relative to the working directory, when that link cannot be read.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tools/host/plugin_host.h"

namespace {

namespace fs = std::filesystem;

// How the fake program path is set up: a symbolic link, an ordinary file holding text, or nothing
// at the path at all.
enum class self_t { link, regular_file, missing };

struct location_case_t {
    const char* name;
    self_t self;
    // std::nullopt means the lookup must give nothing and leave an error that names the path.
    std::optional<std::string> plugin;  // expected
};

void PrintTo(const location_case_t& c, std::ostream* out) {
    *out << c.name;
}

class PluginLocationTest : public ::testing::TestWithParam<location_case_t> {
  protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart, and remove_all first
        // clears whatever an interrupted earlier run left behind.
        dir_ = fs::temp_directory_path() / ("ximora-plugin-location-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_P(PluginLocationTest, FollowsTheProgramsLinkOrGivesNothing) {
    const auto& c = GetParam();
    const fs::path self = dir_ / "exe";
    if (c.self == self_t::link) {
        // The link's target need not exist; only the link text matters. As the Link case shows,
        // /opt/ximora/bin/ximora-host leads to the plug-in under /opt/ximora/lib/ximora, the
        // parent of the program's directory plus lib/ximora.
        fs::create_symlink("/opt/ximora/bin/ximora-host", self);
    } else if (c.self == self_t::regular_file) {
        std::ofstream(self) << "not a link";
    }
    std::string error;
    const auto plugin = host::plugin_beside_program(self.string(), "libximora_plugin.so", error);
    EXPECT_EQ(plugin, c.plugin);
    // Any failure, whether not a link or missing, must put the path followed by ": " somewhere in
    // the error text.
    if (!c.plugin) {
        EXPECT_NE(error.find(self.string() + ": "), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginLocationTest,
    ::testing::Values(location_case_t{"Link", self_t::link,
                                      "/opt/ximora/lib/ximora/libximora_plugin.so"},
                      location_case_t{"NotALink", self_t::regular_file, std::nullopt},
                      location_case_t{"Missing", self_t::missing, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
