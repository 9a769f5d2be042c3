// The doctor's CA bundle against the plug-in's: whichever of the system locations exist under a
// scratch root, and whatever they hold, the doctor names the bundle the plug-in trusts, and
// fails when the plug-in would find none.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/XmConfiguration.h"
#include "config/tls_policy.h"
#include "tests/config/config_test_support.h"
#include "tools/doctor/checks.h"
#include "tools/pki/pki.h"

namespace {

namespace fs = std::filesystem;

// What a location holds; missing only names a file that is not there.
enum class file_t { none, missing, text, pem };

// Both are negative, so they can never clash with an index into SYSTEM_CA_BUNDLES.
constexpr int NO_BUNDLE = -1;
constexpr int CONFIGURED = -2;

// system has one entry per location, in SYSTEM_CA_BUNDLES order.
struct choice_case_t {
    const char* name;
    std::array<file_t, SYSTEM_CA_BUNDLES.size()> system;
    file_t configured;  // none: CABundleFile unset
    int expected;       // index into SYSTEM_CA_BUNDLES, CONFIGURED or NO_BUNDLE
};

void PrintTo(const choice_case_t& c, std::ostream* out) {
    *out << c.name;
}

// A static, so the certificate is built once and shared by every case.
const std::string& certificate_pem() {
    static const std::string pem =
        ximora::pki::to_pem(ximora::pki::self_signed(ximora::pki::root_spec()).cert);
    return pem;
}

// none and missing both create nothing. missing differs only in that CABundleFile still points at
// the absent file.
void place(const fs::path& path, file_t content) {
    if (content == file_t::text || content == file_t::pem) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << (content == file_t::pem ? certificate_pem() : "just some text\n");
    }
}

class DoctorCaBundleTest : public config_test::ConfigFileTest,
                           public ::testing::WithParamInterface<choice_case_t> {};

TEST_P(DoctorCaBundleTest, TheDoctorNamesTheBundleThePlugInTrusts) {
    const choice_case_t& c = GetParam();
    const std::string root = dir_.path() + "/root";
    // Each system location is appended to the scratch root, so the real system files are never
    // consulted.
    for (std::size_t i = 0; i < SYSTEM_CA_BUNDLES.size(); ++i) {
        place(root + SYSTEM_CA_BUNDLES[i], c.system[i]);
    }
    const std::string configured = dir_.path() + "/configured.pem";
    // This is unset in every case, so only CABundleFile varies.
    env_.unset("SSLClientSideVerifyFile");
    if (c.configured == file_t::none) {
        env_.unset("CABundleFile");
    } else {
        env_.set("CABundleFile", configured);
        place(configured, c.configured);
    }
    const std::string expected = c.expected == CONFIGURED  ? configured
                                 : c.expected == NO_BUNDLE ? std::string()
                                                           : root + SYSTEM_CA_BUNDLES[c.expected];

    // The plug-in's own choice, from its configured bundle and the same root; the doctor's report
    // goes to a temporary file that fclose removes.
    const ca_bundle_choice_t plugin =
        choose_ca_bundle(XmConfiguration().GetRestCABundleFile(), root);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    doctor::Report report(out.get());
    const std::string doctor = doctor::check_ca_bundle(report, root);

    EXPECT_EQ(plugin.path, expected);
    // The doctor must name the same path, and the empty string when the plug-in finds none.
    EXPECT_EQ(doctor, plugin.path);
    // The doctor reports a failure exactly when the plug-in has a problem with its bundle.
    EXPECT_EQ(report.failed(), plugin.problem.has_value());
}

// Short names keep each row of the table on one line.
constexpr file_t NO = file_t::none;
constexpr file_t MISSING = file_t::missing;
constexpr file_t TEXT = file_t::text;
constexpr file_t PEM = file_t::pem;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorCaBundleTest,
    ::testing::Values(
        choice_case_t{"NoSystemBundle", {NO, NO, NO, NO, NO}, NO, NO_BUNDLE},
        choice_case_t{"OnlyTheLastLocation", {NO, NO, NO, NO, PEM}, NO, 4},
        choice_case_t{"TheFirstOfSeveral", {NO, PEM, PEM, NO, PEM}, NO, 1},
        choice_case_t{"AFileWithoutCertificatesIsPassedOver", {TEXT, NO, PEM, NO, NO}, NO, 2},
        choice_case_t{"OnlyFilesWithoutCertificates", {TEXT, TEXT, NO, TEXT, NO}, NO, NO_BUNDLE},
        choice_case_t{"TheConfiguredBundleComesFirst", {PEM, NO, NO, NO, NO}, PEM, CONFIGURED},
        choice_case_t{"AMissingConfiguredBundleHasNoFallback", {PEM, NO, NO, NO, NO}, MISSING, NO_BUNDLE},
        choice_case_t{"AConfiguredBundleWithoutCertificates", {PEM, NO, NO, NO, NO}, TEXT, NO_BUNDLE}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
