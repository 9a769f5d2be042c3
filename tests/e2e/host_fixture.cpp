/*
 * Opens a second host-side handle on the already loaded plug-in for the end-to-end tests. SetUp
 * runs the base fixture first, then loads, initialises and lists the two containers. TearDown
 * finalises and releases in the reverse order before the base teardown. The helpers chain slot
 * calls and return the first code that is not RC_OK.
 */
#include "tests/e2e/host_fixture.h"

#include "config/codes.h"
#include "tools/host/keys.h"
#include "tools/host/templates.h"

namespace e2e {

void HostFixture::SetUp() {
    PluginFixture::SetUp();
    // A skipped or failed base setup returns before plugin_ is made, so TearDown has to check
    // plugin_ before finalizing.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // The same library the fixture loaded: dlopen hands out one copy per process.
    library_ = std::make_unique<host::Library>(XIMORA_PLUGIN_PATH);
    ASSERT_TRUE(library_->loaded()) << library_->error();
    plugin_ = std::make_unique<host::Plugin>(*library_);
    ASSERT_RC(plugin_->initialize(), RC_OK);
    std::uint32_t rc = RC_OK;
    containers_ = plugin_->containers(rc);
    ASSERT_RC(rc, RC_OK);
    // container_a and container_b read this vector with at(), which would throw if it held fewer
    // than two entries.
    ASSERT_EQ(containers_.size(), 2u);
}

void HostFixture::TearDown() {
    if (plugin_) {
        EXPECT_RC(plugin_->finalize(), RC_OK);
    }
    plugin_.reset();
    library_.reset();
    PluginFixture::TearDown();
}

std::uint32_t HostFixture::logged_in(std::uint32_t container, std::uint32_t user,
                                     std::string_view pin, std::uint32_t& session) {
    if (std::uint32_t rc = plugin().open_session(container, session); rc != RC_OK) {
        return rc;
    }
    return plugin().login_as(session, container, user, pin);
}

std::uint32_t HostFixture::create_object(std::uint32_t session, const std::string& label,
                                         const std::vector<std::uint8_t>& value,
                                         std::uint32_t& handle) {
    std::vector<host::attribute_t> attributes = {{host::CKA_LABEL, {label.begin(), label.end()}}};
    // An empty value adds no attribute, so the template then carries only the label.
    if (!value.empty()) {
        attributes.push_back({VALUE_ATTRIBUTE, value});
    }
    return plugin().create_object(session, host::serialise_template(attributes), handle);
}

void HostFixture::expect_no_violations() {
    EXPECT_EQ(engine().violations().total(), 0u);
}

}  // namespace e2e
