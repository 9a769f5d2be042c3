/*
 * Turns the words of the crypto commands, genkey and random into request structures. option_reader
 * splits words into operands, the --hex flag and `--name value` pairs, rejecting options outside
 * the list each command passes, and allowed_options builds that list per operation.
 * parse_crypto_request then derives the key choice, the mechanism and the mechanism's --iv
 * parameter in that order, since the parameter check needs the resolved mechanism. Absent --in or
 * --out fall back to STANDARD_STREAM, and every error is thrown as std::invalid_argument.
 */
#include "tools/host/crypto_options.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tools/host/data_io.h"
#include "tools/host/templates.h"

namespace host {
namespace {

constexpr const char* HEX_FLAG = "--hex";

// A command's words: options with a value (`--name value`), the --hex flag, and operands.
class option_reader {
  public:
    // Any word not starting with "--" is an operand, wherever it stands; every allowed option
    // other than --hex takes the next word as its value whatever it is, so "--in --hex" makes
    // "--hex" the input name.
    option_reader(const std::vector<std::string>& words, std::vector<std::string> allowed) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.rfind("--", 0) != 0) {
                operands_.push_back(word);
            } else if (word == HEX_FLAG && std::ranges::count(allowed, word) != 0) {
                hex_ = true;
            } else if (std::ranges::count(allowed, word) == 0) {
                throw std::invalid_argument("unknown option '" + word + "'");
            } else if (i + 1 == words.size()) {
                throw std::invalid_argument(word + " needs a value");
            } else if (!values_.emplace(word, words[++i]).second) {
                throw std::invalid_argument(word + " is given twice");
            }
        }
    }

    std::optional<std::string> value(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? std::nullopt : std::optional(it->second);
    }
    std::string value_or(const std::string& name, const char* fallback) const {
        return value(name).value_or(fallback);
    }
    bool hex() const { return hex_; }
    const std::vector<std::string>& operands() const { return operands_; }
    // An extra operand is named by the first one beyond count; with a count of 0 the "missing"
    // branch cannot be reached, so `what` goes unused.
    void expect_operands(std::size_t count, const char* what) const {
        if (operands_.size() > count) {
            throw std::invalid_argument("unexpected operand '" + operands_[count] + "'");
        }
        if (operands_.size() < count) {
            throw std::invalid_argument(std::string("missing ") + what);
        }
    }

  private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> operands_;
    bool hex_ = false;
};

mechanism_use_t use_of(operation_t operation) {
    switch (operation) {
        case operation_t::encrypt:
        case operation_t::decrypt:
            return mechanism_use_t::cipher;
        case operation_t::digest:
            return mechanism_use_t::digest;
        // Every other operation, verify included, counts as a signature use.
        default:
            return mechanism_use_t::signature;
    }
}

key_choice_t key_choice(const option_reader& options) {
    const auto handle = options.value("--key");
    const auto label = options.value("--label");
    // Exactly one of the two is required: both present and both absent give the same error.
    if (handle.has_value() == label.has_value()) {
        throw std::invalid_argument("name the key with either --key HANDLE or --label TEXT");
    }
    key_choice_t choice;
    if (label) {
        choice.label = *label;
        return choice;
    }
    std::uint32_t number = 0;
    if (!parse_u32(*handle, number)) {
        throw std::invalid_argument("key handle '" + *handle + "' is not a 32-bit number");
    }
    choice.handle = number;
    return choice;
}

named_mechanism_t mechanism_choice(const option_reader& options, operation_t operation) {
    const auto use = use_of(operation);
    auto text = options.value("--mechanism");
    // Only digest has a default, and "sha256" is resolved by name like any other --mechanism text.
    if (!text && use == mechanism_use_t::digest) {
        text = "sha256";
    }
    if (!text) {
        throw std::invalid_argument("--mechanism is required (" + mechanism_names(use) +
                                    ", or a number)");
    }
    return resolve_mechanism(*text, use);
}

// The mechanism's parameter from --iv: required by the named mechanisms that take one, refused
// by those that take none, passed as given with a mechanism named by number.
std::vector<std::uint8_t> mechanism_params(const option_reader& options,
                                           const named_mechanism_t& mechanism) {
    const auto iv = options.value("--iv");
    // An empty name marks a mechanism given by number, for which the takes_iv and size checks
    // below are skipped.
    const bool named = *mechanism.name != '\0';
    std::vector<std::uint8_t> params;
    if (!iv) {
        if (named && mechanism.takes_iv) {
            throw std::invalid_argument(std::string(mechanism.name) + " needs --iv (" +
                                        std::to_string(IV_SIZE) + " bytes in hex)");
        }
        return params;
    }
    // The hex check comes first, so a malformed --iv on a mechanism that takes none reports the
    // hex error.
    if (!from_hex(*iv, params)) {
        throw std::invalid_argument("--iv '" + *iv + "' is not hex");
    }
    if (named && !mechanism.takes_iv) {
        throw std::invalid_argument(std::string(mechanism.name) + " takes no --iv");
    }
    if (named && params.size() != IV_SIZE) {
        throw std::invalid_argument("the --iv of " + std::string(mechanism.name) + " is " +
                                    std::to_string(IV_SIZE) + " bytes, not " +
                                    std::to_string(params.size()));
    }
    return params;
}

std::vector<std::string> allowed_options(operation_t operation) {
    std::vector<std::string> allowed = {"--mechanism", "--in", HEX_FLAG};
    if (operation != operation_t::digest) {
        // digest takes no key, so --key and --label are unknown options for it.
        allowed.insert(allowed.end(), {"--key", "--label"});
    }
    if (use_of(operation) == mechanism_use_t::cipher) {
        allowed.emplace_back("--iv");
    }
    // verify gets --signature in place of --out, so its request.out always falls back to
    // STANDARD_STREAM.
    allowed.emplace_back(operation == operation_t::verify ? "--signature" : "--out");
    return allowed;
}

}  // namespace

crypto_request_t parse_crypto_request(operation_t operation,
                                      const std::vector<std::string>& words) {
    const option_reader options(words, allowed_options(operation));
    // No crypto command takes operands; a count of 0 makes any operand an error.
    options.expect_operands(0, "");
    crypto_request_t request;
    request.operation = operation;
    if (operation != operation_t::digest) {
        request.key = key_choice(options);
    }
    request.mechanism = mechanism_choice(options, operation);
    request.params = mechanism_params(options, request.mechanism);
    request.in = options.value_or("--in", STANDARD_STREAM);
    request.out = options.value_or("--out", STANDARD_STREAM);
    request.hex = options.hex();
    if (operation == operation_t::verify) {
        const auto signature = options.value("--signature");
        // The signature must name a file: a missing --signature and the STANDARD_STREAM name are
        // both refused.
        if (!signature || *signature == STANDARD_STREAM) {
            throw std::invalid_argument("verify needs --signature FILE");
        }
        request.signature = *signature;
    }
    return request;
}

key_spec_t parse_genkey_request(const std::vector<std::string>& words) {
    const option_reader options(words, {"--label", "--size"});
    options.expect_operands(1, "key kind (aes, generic, ec or rsa)");
    const auto label = options.value("--label");
    // An explicitly empty label is refused as well as a missing one.
    if (!label || label->empty()) {
        throw std::invalid_argument("genkey needs --label TEXT");
    }
    // The size is passed as "" when --size is absent, and parse_key_spec decides what that means
    // for each kind.
    return parse_key_spec(options.operands()[0], *label, options.value_or("--size", ""));
}

random_request_t parse_random_request(const std::vector<std::string>& words) {
    const option_reader options(words, {"--out", HEX_FLAG});
    options.expect_operands(1, "byte count");
    random_request_t request;
    // The byte count must parse as a 32-bit number; a count of 0 is not refused here.
    if (!parse_u32(options.operands()[0], request.count)) {
        throw std::invalid_argument("byte count '" + options.operands()[0] +
                                    "' is not a 32-bit number");
    }
    request.out = options.value_or("--out", STANDARD_STREAM);
    request.hex = options.hex();
    return request;
}

}  // namespace host
