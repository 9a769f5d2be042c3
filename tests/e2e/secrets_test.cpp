// The whole demo at the most verbose log level, with OAuth: no PIN, bearer token, client
// secret or tunnel key may appear in any line the host process writes, in clear, hex or base64.
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::string& bytes, bool upper) {
    static constexpr char LOWER[] = "0123456789abcdef";
    static constexpr char UPPER[] = "0123456789ABCDEF";
    const char* digits = upper ? UPPER : LOWER;
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

/// A secret and the forms it could leak in. Base64 of a secret is checked without its last
/// four characters, whose bits depend on what follows the secret.
std::vector<std::string> forms(const std::string& secret) {
    std::vector<std::string> out = {secret, hex(secret, false), hex(secret, true)};
    const std::string encoded = base64(secret);
    if (encoded.size() > 8) {
        out.push_back(encoded.substr(0, encoded.size() - 4));
    }
    return out;
}

class SecretsTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.oauth = true;
        return options;
    }
};

TEST_F(SecretsTest, TheDemoAtTraceLevelLeaksNoSecret) {
    const auto out = work_dir() / "host.out";
    const auto err = work_dir() / "host.err";
    // Environment variables win over the file: every message the plug-in has is written.
    const std::string command = "AppLogLevel=trace XIMORA_PIN=userpin setsid '" +
                                std::string(XIMORA_HOST_PATH) + "' demo </dev/null >'" +
                                out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    const std::string written = read_file(out) + read_file(err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << written;
    ASSERT_NE(read_file(err).find(":   trace: Thrd="), std::string::npos)
        << "the run must log at trace level, or it proves nothing";

    const auto oauth = options().server.oauth_options;
    std::vector<std::string> secrets = {
        "userpin",
        "demo pin ",  // the demo's temporary PIN, whatever process id follows
        std::string(service::DEFAULT_SO_PIN),
        oauth.client_secret,
        oauth.client_id + ":" + oauth.client_secret,  // the Basic credentials
    };
    std::size_t tokens = 0;
    for (const auto& record : engine().requests()) {
        if (auto bearer = e2e::header(record, "Authorization"); bearer && bearer->size() > 7) {
            secrets.push_back(bearer->substr(7));
            ++tokens;
        }
    }
    EXPECT_GT(tokens, 0u) << "the requests carried bearer tokens";
    const auto keys = engine().tunnel_keys();
    EXPECT_GE(keys.size(), 2u) << "both partitions' tunnels were opened";
    for (const auto& key : keys) {
        secrets.emplace_back(key.begin(), key.end());
    }
    for (const auto& secret : secrets) {
        for (const auto& form : forms(secret)) {
            EXPECT_EQ(written.find(form), std::string::npos)
                << "a secret of " << secret.size() << " bytes appears as " << form.size()
                << " characters";
        }
    }
}

}  // namespace
