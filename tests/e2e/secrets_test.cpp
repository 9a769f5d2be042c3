// The whole demo at the most verbose log level, with OAuth: no PIN, bearer token, client
// secret, tunnel key or login challenge may appear in any line the host process writes, whole or
// in part, in clear, hex or base64.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using ::testing::IsEmpty;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 0xF];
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

std::string base64url_decoded(std::string part) {
    std::replace(part.begin(), part.end(), '-', '+');
    std::replace(part.begin(), part.end(), '_', '/');
    const std::size_t unpadded = part.size();
    part.append((4 - unpadded % 4) % 4, '=');
    std::string out(part.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(part.data()),
                                       static_cast<int>(part.size()));
    if (length < 0) {
        return {};
    }
    out.resize(static_cast<std::size_t>(length) - (part.size() - unpadded));
    return out;
}

// Windows long enough that no log line holds one by chance (96 bits of a random secret, or 64
// in hex), short enough that part of a secret is caught too. A shorter secret is its own window.
constexpr std::size_t RAW_WINDOW = 12;
constexpr std::size_t HEX_WINDOW = 8;       // bytes: 16 hex digits
constexpr std::size_t BASE64_WINDOW = 16;   // characters: 12 bytes
constexpr std::size_t SHORTEST_BASE64 = 8;  // characters: 6 bytes

void add_windows(const std::string& text, std::size_t width, const std::string& what,
                 std::map<std::string, std::string>& out) {
    if (text.size() <= width) {
        out.emplace(text, what);
        return;
    }
    for (std::size_t at = 0; at + width <= text.size(); ++at) {
        out.emplace(text.substr(at, width), what);
    }
}

/// What to look for, each with the secret and form it stands for: pieces of every secret in
/// clear; in hex, looked for in the written text lower-cased and stripped of separators; and in
/// base64 (both alphabets) as the secret encodes at each of the three byte alignments.
struct patterns_t {
    std::map<std::string, std::string> clear;
    std::map<std::string, std::string> hex;
};

void add_secret(const std::string& secret, const std::string& name, patterns_t& out) {
    if (secret.empty()) {
        return;
    }
    add_windows(secret, RAW_WINDOW, name + " in clear", out.clear);
    for (std::size_t at = 0; at + std::min(HEX_WINDOW, secret.size()) <= secret.size(); ++at) {
        out.hex.emplace(hex(secret.substr(at, HEX_WINDOW)), name + " in hex");
    }
    for (std::size_t skip = 0; skip < 3 && skip < secret.size(); ++skip) {
        // Whole groups only: the characters of a partial group depend on what follows.
        const std::size_t whole = (secret.size() - skip) / 3 * 3;
        std::string encoded = base64(secret.substr(skip, whole));
        if (encoded.size() < SHORTEST_BASE64) {
            continue;
        }
        add_windows(encoded, BASE64_WINDOW, name + " in base64", out.clear);
        std::replace(encoded.begin(), encoded.end(), '+', '-');
        std::replace(encoded.begin(), encoded.end(), '/', '_');
        add_windows(encoded, BASE64_WINDOW, name + " in base64url", out.clear);
    }
}

/// The secret and form of each pattern found in `text`.
std::set<std::string> found(const std::string& text,
                            const std::map<std::string, std::string>& patterns) {
    std::map<std::size_t, std::unordered_map<std::string_view, const std::string*>> by_length;
    for (const auto& [pattern, what] : patterns) {
        by_length[pattern.size()].emplace(pattern, &what);
    }
    std::set<std::string> hits;
    const std::string_view view(text);
    for (const auto& [length, wanted] : by_length) {
        for (std::size_t at = 0; at + length <= view.size(); ++at) {
            if (auto it = wanted.find(view.substr(at, length)); it != wanted.end()) {
                hits.insert(*it->second);
            }
        }
    }
    return hits;
}

// The written text lower-cased, without the separators hex digits are often printed with.
std::string hex_view(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != ':' && c != '-' && c != '\n') {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

// Collects the secrets the stand-in makes, from the I/O threads that make them.
class secret_recorder : public std::enable_shared_from_this<secret_recorder> {
  public:
    service::secret_observer_t observer() {
        return [self = shared_from_this()](std::span<const std::uint8_t> secret) {
            std::lock_guard lock(self->mutex_);
            self->secrets_.emplace_back(secret.begin(), secret.end());
        };
    }
    std::vector<std::string> secrets() const {
        std::lock_guard lock(mutex_);
        return secrets_;
    }

  private:
    mutable std::mutex mutex_;  // guards secrets_
    std::vector<std::string> secrets_;
};

class SecretsTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.oauth = true;
        options.server.secret_observer = made_->observer();
        return options;
    }

    const std::shared_ptr<secret_recorder> made_ = std::make_shared<secret_recorder>();
};

// A token the stand-in issued, told from its tunnel keys and challenges (random bytes).
bool is_token(const std::string& secret) {
    return std::count(secret.begin(), secret.end(), '.') == 2 &&
           std::all_of(secret.begin(), secret.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '_' || c == '.';
           });
}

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
    patterns_t patterns;
    add_secret("userpin", "the user PIN", patterns);
    add_secret("demo pin ", "the demo's PIN", patterns);  // whatever process id follows
    add_secret(std::string(service::DEFAULT_SO_PIN), "the SO PIN", patterns);
    add_secret(oauth.client_secret, "the client secret", patterns);
    // The client id is no secret: the credentials are sought whole, as they are sent; their
    // secret part, in every form, is the client secret's patterns above.
    patterns.clear.emplace(base64(oauth.client_id + ":" + oauth.client_secret),
                           "the Basic credentials in base64");
    std::vector<std::string> issued;
    std::vector<std::string> keys_and_challenges;
    for (auto& secret : made_->secrets()) {
        (is_token(secret) ? issued : keys_and_challenges).push_back(std::move(secret));
    }
    EXPECT_GT(issued.size(), 0u) << "the demo was issued bearer tokens";
    for (const auto& record : engine().requests()) {
        if (auto bearer = e2e::header(record, "Authorization"); bearer && bearer->size() > 7) {
            issued.push_back(bearer->substr(7));
        }
    }
    for (const auto& token : issued) {
        // The first part is the fixed header every token shares: no secret.
        const std::size_t header_end = token.find('.');
        std::size_t start = header_end == std::string::npos ? 0 : header_end + 1;
        add_secret(token.substr(start), "a bearer token", patterns);
        for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos;
             start = dot + 1) {
            add_secret(token.substr(start, dot - start), "a bearer token's part", patterns);
        }
        add_secret(token.substr(start), "a bearer token's signature", patterns);
        add_secret(base64url_decoded(token.substr(start)), "a bearer token's signature", patterns);
    }
    EXPECT_GE(keys_and_challenges.size(), 3u) << "both tunnels were opened, and a login answered";
    for (const auto& secret : keys_and_challenges) {
        add_secret(secret, "a tunnel key or challenge", patterns);
    }
    for (const auto& key : engine().tunnel_keys()) {
        add_secret(std::string(key.begin(), key.end()), "a tunnel key", patterns);
    }
    EXPECT_THAT(found(written, patterns.clear), IsEmpty());
    EXPECT_THAT(found(hex_view(written), patterns.hex), IsEmpty());
}

}  // namespace
