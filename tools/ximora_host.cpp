// A command-line host: loads the plug-in the way an HSM client library does and calls its
// slots. Each command initialises the plug-in, does its work and finalises it; sessions and
// logins last as long as the command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/cli/admin.h"
#include "tools/cli/crypto_commands.h"
#include "tools/cli/demo.h"
#include "tools/cli/info.h"
#include "tools/cli/objects.h"
#include "tools/cli/session.h"
#include "tools/doctor/doctor.h"
#include "tools/version/version.h"

namespace {

using cli::args_t;
using cli::Library;
using host::operation_t;

// This help text of doctor is shared by the usage and by doctor --help. doctor is not in the
// command table because it runs from the plug-in path rather than from a loaded Library.
#define DOCTOR_HELP                                                                   \
    "check the deployment: configuration, certificates, proxy, TLS, OAuth and each\n" \
    "             partition's tunnel; one line per check, exit status 1 when one failed"

struct command_t {
    const char* name;
    // An empty string means the command takes no operands; run_command then rejects any word left
    // after --container and -v are taken out.
    const char* operands;
    const char* help;
    // Receives the loaded plug-in and the parsed arguments; its return value becomes the process's
    // exit status.
    std::function<int(const Library&, const args_t&)> run;
};

// Runs the cryptographic command of `operation`.
std::function<int(const Library&, const args_t&)> crypto(operation_t operation) {
    // operation is captured by value, so each table entry keeps its own.
    return [operation](const Library& library, const args_t& args) {
        return cli::run_crypto(library, args, operation);
    };
}

// Built once on first use. Its order is the order print_usage lists the commands (after doctor)
// and the order main searches them.
const std::vector<command_t>& commands() {
    static const std::vector<command_t> table = {
        {"version", "", "print the plug-in's description and version", cli::run_version},
        {"containers", "",
         "list the containers with their partition serial numbers and certificate files",
         [](const Library& l, const args_t& a) { return cli::run_containers(l, a, false); }},
        {"status", "",
         "the containers with their operational status; exit status 1 when one is not\n"
         "             operational",
         [](const Library& l, const args_t& a) { return cli::run_containers(l, a, true); }},
        {"info", "",
         "each partition's serial, label, status, storage, roles, policies and firmware,\n"
         "             and the mechanisms with their key sizes (no session, no PIN)",
         cli::run_info},
        {"session", "", "open a session, log in, show the session's information, log out, close",
         cli::run_session},
        {"object", "ACTION ...",
         "in a logged-in session: create TEMPLATE-FILE | find [TEMPLATE-FILE] |\n"
         "             read HANDLE ATTRIBUTE (a number or a name: label, id, class,\n"
         "             key-type, value, ...) | destroy HANDLE",
         cli::run_object},
        {"encrypt",
         "(--key HANDLE | --label TEXT) --mechanism M [--iv HEX] [--in F] [--out F] [--hex]",
         "encrypt the input (aes-cbc, aes-cbc-pad, aes-ctr; the IV or counter block in hex)",
         crypto(operation_t::encrypt)},
        {"decrypt",
         "(--key HANDLE | --label TEXT) --mechanism M [--iv HEX] [--in F] [--out F] [--hex]",
         "decrypt the input; with --hex the input is hex text", crypto(operation_t::decrypt)},
        {"sign", "(--key HANDLE | --label TEXT) --mechanism M [--in F] [--out F] [--hex]",
         "sign the input (hmac-sha256, aes-cmac, ecdsa-sha256, rsa-sha256)",
         crypto(operation_t::sign)},
        {"verify", "(--key HANDLE | --label TEXT) --mechanism M --signature F [--in F] [--hex]",
         "verify the signature in F over the input; exit status 1 when it does not verify",
         crypto(operation_t::verify)},
        {"digest", "[--mechanism sha256] [--in F] [--out F] [--hex]", "digest the input",
         crypto(operation_t::digest)},
        {"genkey", "aes|generic|ec|rsa --label TEXT [--size N]",
         "generate an AES key or generic secret (N bytes: 32), or an EC (N bits: 256,\n"
         "             384) or RSA key pair (N bits: 2048); print the handle(s)",
         cli::run_genkey},
        {"random", "COUNT [--out F] [--hex]", "COUNT random bytes from the HSM", cli::run_random},
        {"admin",
         "init --label TEXT [--yes] | zeroise [--yes] | change-pin [--officer] | reset-pin",
         "administer the partition: initialise it, zeroise it, change the user's (or the\n"
         "             security officer's) PIN, or set the user's PIN as the security officer",
         cli::run_admin},
        {"demo", "",
         "containers, status and info, a PIN changed and back, then a session: log in,\n"
         "             objects, keys, encryption, signatures, digest, random bytes, log out, close",
         cli::run_demo},
    };
    return table;
}

// The usage: on standard output when asked for, on standard error after a usage error.
void print_usage(std::FILE* out) {
    std::fputs(
        "usage: ximora-host [--plugin PATH] COMMAND [-v] [--container N] [OPERANDS]\n"
        "       ximora-host [--plugin PATH] --version\n\ncommands:\n",
        out);
    // doctor is printed first, from its macro, because the table does not hold it; %-10s pads the
    // names into one column.
    std::fprintf(out, "  %-10s %s\n", "doctor", DOCTOR_HELP);
    for (const auto& command : commands()) {
        std::fprintf(out, "  %-10s %s\n", command.name, command.help);
    }
    std::fputs(
        "\nximora-host COMMAND --help shows a command's operands.\n"
        "\nEach command initialises the plug-in, works, and finalises it. The plug-in defaults to\n"
        "$XIMORA_PLUGIN, else the one beside this tool (../lib/ximora, where the build tree links\n"
        "it too); it reads its configuration from $MarlevonConfigurationPath/Marlevon.conf\n"
        "(or /etc/Marlevon.conf). Sessions use the first container unless --container names\n"
        "one, by container number or partition serial number. -v traces every slot's result on\n"
        "standard error; lines beginning \"Zarv\" come from the plug-in itself. The PIN comes from "
        "$XIMORA_PIN, else from the\n"
        "terminal (not echoed); the demo falls back to the stand-in service's PIN \"userpin\".\n"
        "The security officer's PIN comes from $XIMORA_SO_PIN and a new PIN from\n"
        "$XIMORA_NEW_PIN, else each is typed at the terminal (a new one twice). admin zeroise,\n"
        "and admin init of a partition already initialised, ask for \"yes\" at the terminal\n"
        "unless --yes is given.\n"
        "\nA template file holds one attribute per line: a type (decimal or 0x hex) and a value,\n"
        "one of \"text\", hex:0a0b, u32:16 (32-bit little-endian), true, false; # starts a\n"
        "comment line. Example:\n"
        "  0x3 \"my label\"\n"
        "  0x102 hex:0102\n"
        "\nThe cryptographic commands name their key by handle (--key) or by label (--label: the\n"
        "one key of that label that can do the work) and their mechanism by name or number. They\n"
        "read --in and write --out (default \"-\": standard input and output) in 64 KiB updates.\n"
        "--hex makes the side people handle hex text: what encrypt, sign, digest and random\n"
        "write, what decrypt reads, and verify's signature file. Only results go to standard\n"
        "output; a failure goes to standard error with the slot's name and code.\n",
        out);
}

// The command's own words, with --container and -v taken out wherever they stand.
args_t command_args(int argc, char** argv, int first) {
    args_t args;
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i];
        // -v and --verbose are recognised anywhere after the command name, and a repeat has no
        // further effect.
        if (word == "-v" || word == "--verbose") {
            args.verbose = true;
        } else if (word != "--container") {
            args.words.push_back(word);
        } else if (i + 1 == argc) {
            throw std::invalid_argument("--container needs a container or partition serial number");
        } else {
            // Consumes the next word, and a later --container replaces an earlier one. For "object
            // find --container 2 -v", the words are {"find"}, verbose is set and the container
            // comes from "2".
            args.container = cli::container_operand(argv[++i]);
        }
    }
    return args;
}

// The plug-in beside this program: bin/ and lib/ximora/ under one prefix, installed or in the
// build tree, which links it there. Never a path of the tree it was built in, so an installed
// host loads only the installed plug-in; the path is named even when nothing is there, so that a
// failure says where it looked.
std::optional<std::string> default_plugin(std::string& error) {
    // An empty XIMORA_PLUGIN counts as unset.
    if (const char* env = std::getenv("XIMORA_PLUGIN"); env != nullptr && *env != '\0') {
        return env;
    }
    // /proc/self/exe is Linux's link to the running executable; error is filled in when no path
    // can be derived.
    return host::plugin_beside_program("/proc/self/exe", XIMORA_PLUGIN_NAME, error);
}

// Always prints the version text. The exit status is 0 only when the plug-in loads and reports a
// non-empty version; a load failure puts the loader's message in the plug-in line.
int print_version(const std::string& plugin_path) {
    std::string plugin = "not loaded from " + plugin_path;
    Library library(plugin_path);
    int status = 1;
    if (library.loaded()) {
        plugin = cli::plugin_version(library);
        status = plugin.empty() ? 1 : 0;
        plugin = (plugin.empty() ? "no plug-in interface" : plugin) + " (" + plugin_path + ")";
    } else {
        plugin += ": " + library.error();
    }
    std::fputs(
        version::version_text("ximora-host", plugin, version::root_text(version::built_in_root()))
            .c_str(),
        stdout);
    return status;
}

int run_command(const command_t& command, const std::string& plugin_path, const args_t& args) {
    // --help is honoured only as the first operand and needs no plug-in to be loaded.
    if (!args.words.empty() && args.words[0] == "--help") {
        std::printf("ximora-host %s %s\n  %s\n", command.name, command.operands, command.help);
        return 0;
    }
    if (*command.operands == '\0' && !args.words.empty()) {
        throw std::invalid_argument("unexpected operand '" + args.words[0] + "'");
    }
    // The Library lives until run returns, so the plug-in stays loaded for the whole command.
    Library library(plugin_path);
    if (!library.loaded()) {
        std::fprintf(stderr, "ximora-host: cannot load %s: %s\n", plugin_path.c_str(),
                     library.error().c_str());
        return 1;
    }
    return command.run(library, args);
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin_path;
    int arg = 1;
    // --plugin is recognised only as the first argument and only with a word after it; a lone
    // "--plugin" falls through and is then taken as the command name.
    if (arg + 1 < argc && std::strcmp(argv[arg], "--plugin") == 0) {
        plugin_path = argv[arg + 1];
        arg += 2;
    }
    // With no command, the usage goes to standard error with status 2; --help or -h sends it to
    // standard output with status 0. Both are handled before any plug-in path is looked up.
    if (arg >= argc || std::strcmp(argv[arg], "--help") == 0 || std::strcmp(argv[arg], "-h") == 0) {
        print_usage(arg >= argc ? stderr : stdout);
        return arg >= argc ? 2 : 0;
    }
    // The default is looked up only when --plugin was not given; failing to locate this program is
    // fatal even for --version.
    if (plugin_path.empty()) {
        std::string error;
        const auto found = default_plugin(error);
        if (!found) {
            std::fprintf(stderr,
                         "ximora-host: cannot tell where this program is installed (%s); name the "
                         "plug-in with --plugin PATH or XIMORA_PLUGIN\n",
                         error.c_str());
            return 1;
        }
        plugin_path = *found;
    }
    if (std::strcmp(argv[arg], "--version") == 0) {
        return print_version(plugin_path);
    }
    // doctor takes no operands: any following word other than --help gives status 2, and -v and
    // --container are not parsed for it.
    if (std::strcmp(argv[arg], "doctor") == 0) {
        if (arg + 1 < argc) {
            const bool asked = std::strcmp(argv[arg + 1], "--help") == 0;
            std::fputs("ximora-host doctor\n  " DOCTOR_HELP "\n", asked ? stdout : stderr);
            return asked ? 0 : 2;
        }
        // doctor's return value is the exit status.
        return doctor::run_doctor(plugin_path, stdout);
    }
    const std::string name = argv[arg];
    // A linear search by exact name; the first entry with a matching name runs.
    for (const auto& command : commands()) {
        if (name == command.name) {
            try {
                return run_command(command, plugin_path, command_args(argc, argv, arg + 1));
            } catch (const std::invalid_argument& error) {
                std::fprintf(stderr, "ximora-host %s: %s\n", command.name, error.what());
                return 2;
            }
        }
    }
    // Unknown commands exit with status 2, like the other usage errors.
    std::fprintf(stderr, "ximora-host: unknown command '%s'\n", name.c_str());
    std::fputs("ximora-host --help lists the commands\n", stderr);
    return 2;
}
