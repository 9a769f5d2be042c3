/*
 * Runs the commands that use the token's keys or generator: encrypt, decrypt, digest, sign and
 * verify through run_crypto, plus genkey and random. run_crypto parses the request, reads any
 * signature, opens input and output before logging in, picks a key by handle or label, then
 * streams the data through the host multipart helpers in pieces of UPDATE_SIZE, as hex where
 * asked. Output is a guard that removes a regular output file unless the command reached keep(),
 * so a failure leaves no partial file. Failing plugin steps are shown through Steps.
 */
#include "tools/cli/crypto_commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "tools/cli/objects.h"
#include "tools/host/data_io.h"
#include "tools/host/multipart.h"

namespace cli {
namespace {

using host::operation_t;

// The command's input: a file, or standard input for "-".
class Input {
  public:
    // A path that cannot be opened throws invalid_argument here, before any session is opened.
    explicit Input(const std::string& path) {
        if (path != host::STANDARD_STREAM) {
            file_ = std::make_unique<std::ifstream>(path, std::ios::binary);
            if (!*file_) {
                throw std::invalid_argument("cannot read " + path);
            }
        }
    }
    std::istream& stream() { return file_ ? *file_ : std::cin; }

  private:
    std::unique_ptr<std::ifstream> file_;
};

// The command's output: a file, or standard output for "-". A regular file is removed unless
// the command kept it, so that a failed command leaves no partial output behind; a device or a
// pipe named as the output stays.
class Output {
  public:
    // The file is truncated as soon as it opens, which is why run_crypto checks that it differs
    // from the input first.
    explicit Output(const std::string& path) : path_(path) {
        if (path != host::STANDARD_STREAM) {
            file_ = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
            if (!*file_) {
                throw std::invalid_argument("cannot write " + path);
            }
        }
    }
    ~Output() {
        if (file_ && !kept_) {
            // The stream is closed before the file is removed.
            file_.reset();
            // The error_code overloads keep the destructor from throwing; a failed check or
            // removal is ignored.
            std::error_code ignored;
            // Only a regular file is removed, so /dev/null or a named pipe given as --out stays.
            if (std::filesystem::is_regular_file(path_, ignored)) {
                std::filesystem::remove(path_, ignored);
            }
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::ostream& stream() { return file_ ? *file_ : std::cout; }
    void keep() { kept_ = true; }

  private:
    std::string path_;
    std::unique_ptr<std::ofstream> file_;
    bool kept_ = false;
};

// Read in full before the session opens. With --hex the file holds hex text to decode; otherwise
// its bytes are the signature.
std::vector<std::uint8_t> read_signature(const host::crypto_request_t& request) {
    std::ifstream in(request.signature, std::ios::binary);
    if (!in) {
        throw std::invalid_argument("cannot read " + request.signature);
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!request.hex) {
        return {text.begin(), text.end()};
    }
    std::vector<std::uint8_t> signature;
    if (!host::from_hex(text, signature)) {
        throw std::invalid_argument(request.signature + " is not hex text");
    }
    return signature;
}

// True when every step succeeded; otherwise shows the step that failed.
bool succeeded(const Steps& steps, const host::outcome_t& outcome) {
    // The failing step's name and return code come from the outcome, not from a call made here.
    if (!outcome.ok()) {
        steps.report(outcome.step.c_str(), outcome.rc);
    }
    return outcome.ok();
}

// Runs the request's operation with `key`, its input from `in` and its output to `out`.
bool run_operation(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                   const host::crypto_request_t& request, std::uint32_t key, std::istream& in,
                   std::ostream& out, const std::vector<std::uint8_t>& signature) {
    const auto operation = request.operation;
    // Hex applies to the input only when decrypting, and to the output for every other operation:
    // encrypt reads bytes and writes hex, decrypt reads hex and writes bytes.
    host::data_reader reader(in, request.hex && operation == operation_t::decrypt);
    host::data_writer writer(out, request.hex && operation != operation_t::decrypt);
    // Each read asks for at most UPDATE_SIZE bytes.
    const host::read_fn read = [&](std::vector<std::uint8_t>& piece) {
        return reader.next(piece, host::UPDATE_SIZE);
    };
    const host::write_fn write = [&](std::span<const std::uint8_t> bytes) { writer.write(bytes); };
    const host::mechanism_t mechanism{request.mechanism.type, request.params};
    std::vector<std::uint8_t> result;  // the digest or the signature
    host::outcome_t outcome;
    // The ciphers write their output through `write` as they go; digest and sign fill `result` at
    // the end; verify checks against `signature` and leaves `result` empty.
    switch (operation) {
        case operation_t::encrypt:
        case operation_t::decrypt:
            outcome = host::run_cipher(plugin, session, operation, mechanism,
                                       request.mechanism.mode, key, read, write);
            break;
        case operation_t::digest:
            outcome = host::run_digest(plugin, session, mechanism, read, result);
            break;
        case operation_t::sign:
            outcome = host::run_sign(plugin, session, mechanism, key, read, result);
            break;
        case operation_t::verify:
            outcome = host::run_verify(plugin, session, mechanism, key, read, signature);
            break;
    }
    if (!succeeded(steps, outcome)) {
        return false;
    }
    // Verify only prints its verdict; the writer gets nothing, and run_crypto opened no output for
    // it.
    if (operation == operation_t::verify) {
        std::printf("signature verified\n");
        return true;
    }
    // For the ciphers `result` is empty, their output having been written piece by piece.
    writer.write(result);
    writer.finish();
    return true;
}

// Writing the output must not destroy the input before it is read.
void check_distinct(const std::string& in, const std::string& out) {
    // equivalent returns false when the output does not exist yet, so a new output file passes the
    // check.
    std::error_code error;
    if (in != host::STANDARD_STREAM && out != host::STANDARD_STREAM &&
        std::filesystem::equivalent(in, out, error)) {
        throw std::invalid_argument("--in and --out name the same file");
    }
}

}  // namespace

// A handle given with --key is used without searching. Otherwise each object class from
// key_classes is searched in order for the label: one match wins, several is an error even if a
// later class would match, and none moves on to the next class.
std::optional<std::uint32_t> choose_key(const Plugin& plugin, const Steps& steps,
                                        std::uint32_t session, const host::key_choice_t& choice,
                                        operation_t operation) {
    if (choice.handle) {
        return choice.handle;
    }
    for (std::uint32_t object_class : host::key_classes(operation)) {
        std::vector<std::uint32_t> handles;
        if (!find(plugin, steps, session, host::label_search(choice.label, object_class),
                  handles)) {
            return std::nullopt;
        }
        if (handles.size() == 1) {
            return handles.front();
        }
        if (handles.size() > 1) {
            complain(std::to_string(handles.size()) + " keys are labelled '" + choice.label +
                     "': name one with --key");
            return std::nullopt;
        }
    }
    // Reached only when no class held a key with the label.
    complain("no key labelled '" + choice.label + "' can " + host::operation_name(operation));
    return std::nullopt;
}

int run_crypto(const Library& library, const args_t& args, operation_t operation) {
    const auto request = host::parse_crypto_request(operation, args.words);
    // Read before the session opens, so an unreadable signature costs no login.
    const auto signature =
        operation == operation_t::verify ? read_signature(request) : std::vector<std::uint8_t>{};
    Input input(request.in);
    std::unique_ptr<Output> output;
    if (operation != operation_t::verify) {
        // Must come before Output is built, because building it truncates the file and would
        // destroy an input of the same name.
        check_distinct(request.in, request.out);
        output = std::make_unique<Output>(request.out);
    }
    const Steps steps(false, args.verbose);
    return in_logged_in_session(
        library, args, steps, [&](const Plugin& plugin, std::uint32_t session) {
            std::uint32_t key = 0;
            // A digest uses no key, so key stays 0.
            if (operation != operation_t::digest) {
                const auto chosen = choose_key(plugin, steps, session, request.key, operation);
                if (!chosen) {
                    return false;
                }
                key = *chosen;
            }
            // Catches a runtime_error thrown while streaming or writing the data and turns it into
            // a complaint and a failed command.
            try {
                std::ostream& out = output ? output->stream() : std::cout;
                if (!run_operation(plugin, steps, session, request, key, input.stream(), out,
                                   signature)) {
                    return false;
                }
            } catch (const std::runtime_error& error) {
                complain(error.what());
                return false;
            }
            // Reached only on success, so a failed operation still has its output file removed.
            if (output) {
                output->keep();
            }
            return true;
        });
}

int run_genkey(const Library& library, const args_t& args) {
    const auto generation = host::key_generation(host::parse_genkey_request(args.words));
    const auto first = host::serialise_template(generation.first);
    const auto second = host::serialise_template(generation.second);
    // The attribute counts of both templates are summed, and that one count is passed to either
    // generation call.
    const auto count =
        static_cast<std::uint32_t>(generation.first.size() + generation.second.size());
    const Steps steps(false, args.verbose);
    return in_logged_in_session(
        library, args, steps, [&](const Plugin& plugin, std::uint32_t session) {
            // A single key uses only the first template; a pair uses the first and second.
            if (!generation.pair) {
                std::uint32_t key = 0;
                if (!steps.report("generate_key", plugin.generate_key(session, generation.mechanism,
                                                                      first, count, key))) {
                    return false;
                }
                std::printf("key %u\n", key);
                return true;
            }
            std::uint32_t public_key = 0;
            std::uint32_t private_key = 0;
            if (!steps.report("generate_key_pair",
                              plugin.generate_key_pair(session, generation.mechanism, first, second,
                                                       count, public_key, private_key))) {
                return false;
            }
            std::printf("private key %u\npublic key %u\n", private_key, public_key);
            return true;
        });
}

int run_random(const Library& library, const args_t& args) {
    const auto request = host::parse_random_request(args.words);
    // Opened before the session, so a bad path fails before login; the file is removed unless
    // keep() is reached.
    Output output(request.out);
    const Steps steps(false, args.verbose);
    return in_logged_in_session(
        library, args, steps, [&](const Plugin& plugin, std::uint32_t session) {
            host::data_writer writer(output.stream(), request.hex);
            std::vector<std::uint8_t> piece;
            // Asked for in pieces, so that each reply stays as small as an update's.
            for (std::uint32_t done = 0; done < request.count;) {
                piece.assign(std::min<std::size_t>(host::UPDATE_SIZE, request.count - done), 0);
                if (!steps.report("generate_random", plugin.generate_random(session, piece))) {
                    return false;
                }
                writer.write(piece);
                done += static_cast<std::uint32_t>(piece.size());
            }
            try {
                // finish can throw a runtime_error, which is turned into a complaint.
                writer.finish();
            } catch (const std::runtime_error& error) {
                complain(error.what());
                return false;
            }
            output.keep();
            return true;
        });
}

}  // namespace cli
