// ximora-pki: mints the certificate hierarchy the plug-in trusts, for development and tests.
#include "config/XmConfiguration.h"
#include "tools/pki/pki.h"
#include "tools/version/version.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace pki = ximora::pki;

// Printed for --help and after every usage error. Keep it in step with the option sets run_root
// and run_mint hand to parse_options.
const char* const USAGE = R"(Usage:
  ximora-pki root --out DIR [--pen N] [--key ec|rsa] [--force]
  ximora-pki mint --root DIR --out DIR --partitions S1,S2,... [--domain ID] [--pen N]
                  [--ca-codes C1,C2,...] [--partition-code N] [--no-ca-marking]
                  [--ca-validity V] [--partition-validity V]
  ximora-pki --help | --version

root   Creates a self-signed root: DIR/root.key (private key, mode 0600), DIR/root.pem
       and DIR/root.der. It carries function code 1 as a critical extended key usage
       and is valid for 30 years.
         --out DIR      directory to write into (created when missing)
         --pen N        private enterprise number of the function extension,
                        128..16383 (default: the one the build was configured with)
         --key ec|rsa   root key: EC P-384 (default) or RSA 4096
         --force        replace an existing root in DIR (refused otherwise)

mint   Issues, under the root in --root, everything a deployment needs:
         ca.pem                   CA file: intermediates 127, 8, 7 in that order; the
                                  first one's CN is the domain identifier
         partition-<S>.pem/.key   partition certificate (code 122, EC P-384, CN = S)
                                  and its private key, one pair per serial number
         pec-chain/leaf.der, 8.der, 7.der, leaf.key
                                  challenge chain: leaf (code 32, RSA key), 8, 7
         tls/server.pem, server.key, ca-bundle.pem
                                  TLS server certificate for IP 127.0.0.1 and DNS
                                  localhost, and the CA bundle that verifies it
         --root DIR        root directory written by 'ximora-pki root'
         --out DIR         directory to write into (created when missing)
         --partitions LIST comma-separated decimal partition serial numbers
         --domain ID       domain identifier (default: ximora-dev-domain)
         --pen N           as for 'root'; must match the root's (refused otherwise)
         --force           write into an --out that exists (refused otherwise)
       Deviations, to produce deployments the plug-in must refuse (or accept):
         --ca-codes LIST   function codes of the CA-file certificates in file order,
                           each signed by the next, the last by the root (default 127,8,7)
         --partition-code N
                           function code of the partition certificates (default 122)
         --no-ca-marking   CA-file certificates without basicConstraints and keyUsage
         --ca-validity V, --partition-validity V
                           valid (default), expired (ended yesterday) or not-yet-valid
                           (starts tomorrow)
)";

// Kept apart from other errors so main can print the usage text after it and exit with 2 instead
// of 1.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using options_t = std::map<std::string, std::string>;

options_t parse_options(int argc, char** argv, const std::set<std::string>& with_value,
                        const std::set<std::string>& switches) {
    options_t options;
    // Starts at 2 because argv[1] is the command. A repeated option keeps its last value.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (switches.count(arg) != 0) {
            // Switches are stored with the value "1"; only their presence is ever checked.
            options[arg] = "1";
        } else if (with_value.count(arg) != 0 && i + 1 < argc) {
            options[arg] = argv[++i];
        } else {
            throw usage_error("unexpected argument '" + arg + "'");
        }
    }
    return options;
}

const std::string& required(const options_t& options, const std::string& name) {
    auto it = options.find(name);
    // An empty value, as in --out "", counts as missing.
    if (it == options.end() || it->second.empty()) {
        throw usage_error(name + " is required");
    }
    return it->second;
}

unsigned pen_option(const options_t& options) {
    auto it = options.find("--pen");
    if (it == options.end()) {
        return pki::default_pen();
    }
    auto pen = stringToOptional<unsigned>(it->second);
    if (!pen) {
        throw usage_error("--pen must be a decimal number");
    }
    // An explicit --pen is checked by check_pen; the default value is returned unchecked.
    pki::check_pen(*pen);
    return *pen;
}

std::vector<std::uint64_t> serial_list(const std::string& text) {
    std::vector<std::uint64_t> serials;
    std::stringstream stream(text);
    std::string item;
    // getline splits at commas and yields nothing after a final comma, so "1,2," gives 1 and 2.
    // Empty text gives no items and fails below.
    while (std::getline(stream, item, ',')) {
        auto serial = stringToOptional<std::uint64_t>(item);
        // A leading '+' or '-' is refused as well as anything the conversion rejects.
        if (!serial || item.front() == '+' || item.front() == '-') {
            throw usage_error("bad partition serial number '" + item + "'");
        }
        serials.push_back(*serial);
    }
    if (serials.empty()) {
        throw usage_error("--partitions needs at least one serial number");
    }
    return serials;
}

std::uint8_t code_of(const std::string& text) {
    auto code = stringToOptional<std::uint8_t>(text);
    // Same rule as for serials, within 0..255.
    if (!code || text.front() == '+' || text.front() == '-') {
        throw usage_error("bad function code '" + text + "' (0..255)");
    }
    return *code;
}

std::vector<std::uint8_t> code_list(const std::string& text) {
    std::vector<std::uint8_t> codes;
    std::stringstream stream(text);
    std::string item;
    // Unlike serials, an empty list is accepted. --ca-codes "" leaves the CA file empty, and the
    // root then signs the partitions.
    while (std::getline(stream, item, ',')) {
        codes.push_back(code_of(item));
    }
    return codes;
}

pki::window_t validity_of(const std::string& text) {
    if (text == "valid") {
        return pki::VALID;
    }
    if (text == "expired") {
        return pki::EXPIRED;
    }
    if (text == "not-yet-valid") {
        return pki::NOT_YET_VALID;
    }
    throw usage_error("validity must be valid, expired or not-yet-valid");
}

void apply_deviations(const options_t& options, pki::deployment_options_t& deployment) {
    // Only the deviation options are read here; --out, --pen and the rest are handled by run_mint,
    // and the map holds each name once.
    for (const auto& [name, value] : options) {
        if (name == "--ca-codes") {
            deployment.ca_codes = code_list(value);
        } else if (name == "--partition-code") {
            deployment.partition_code = code_of(value);
        } else if (name == "--no-ca-marking") {
            deployment.ca_marking = false;
        } else if (name == "--ca-validity") {
            deployment.ca_validity = validity_of(value);
        } else if (name == "--partition-validity") {
            deployment.partition_validity = validity_of(value);
        }
    }
}

int run_root(int argc, char** argv) {
    const auto options = parse_options(argc, argv, {"--out", "--pen", "--key"}, {"--force"});
    const std::filesystem::path out = required(options, "--out");
    auto profile = pki::root_spec(pen_option(options));
    if (auto key = options.find("--key"); key != options.end()) {
        if (key->second == "rsa") {
            // RSA with the 4096 and 65537 the usage text promises; EC keeps the root_spec default.
            profile.key = {pki::key_spec_t::algorithm::rsa, "", 4096, 65537};
        } else if (key->second != "ec") {
            throw usage_error("--key must be ec or rsa");
        }
    }
    // root.der is checked because write_root writes it last. A directory holding only root.key or
    // root.pem is overwritten without --force.
    if (options.count("--force") == 0 && std::filesystem::exists(out / "root.der")) {
        std::cerr << "ximora-pki: " << (out / "root.der").string()
                  << " exists; use --force to replace it\n";
        return 1;
    }
    pki::write_root(out, pki::self_signed(profile));
    return 0;
}

int run_mint(int argc, char** argv) {
    const auto options =
        parse_options(argc, argv,
                      {"--root", "--out", "--partitions", "--domain", "--pen", "--ca-codes",
                       "--partition-code", "--ca-validity", "--partition-validity"},
                      {"--no-ca-marking", "--force"});
    const std::filesystem::path out = required(options, "--out");
    // Checked before the root is loaded, so a refusal writes nothing.
    if (options.count("--force") == 0 && std::filesystem::exists(out)) {
        std::cerr << "ximora-pki: " << out.string()
                  << " exists; use --force to write into it (its files are replaced)\n";
        return 1;
    }
    const auto root = pki::load_root(required(options, "--root"));
    pki::deployment_options_t deployment;
    deployment.pen = pen_option(options);
    const auto root_pen = pki::function_pen_of(root.cert);
    // An explicit --pen must equal the root's. For example, a root made with 200 refuses --pen
    // 300.
    if (options.count("--pen") != 0 && root_pen != deployment.pen) {
        std::cerr << "ximora-pki: --pen " << deployment.pen << " differs from the root's "
                  << (root_pen ? std::to_string(*root_pen) : std::string("(none found)"))
                  << ": certificates under it would never verify\n";
        return 1;
    }
    // Without --pen, the root's own number is used when one is found, else the default. A root
    // made with 200 gives 200.
    if (options.count("--pen") == 0 && root_pen) {
        deployment.pen = *root_pen;
    }
    deployment.partitions = serial_list(required(options, "--partitions"));
    if (auto domain = options.find("--domain"); domain != options.end()) {
        deployment.domain = domain->second;
    }
    apply_deviations(options, deployment);
    pki::mint_deployment(root, out, deployment);
    return 0;
}

// The root the build compiled into the plug-in, read from the file it was compiled from.
std::string root_file_text(const std::filesystem::path& der_path) {
    std::ifstream in(der_path, std::ios::binary);
    const std::vector<std::uint8_t> der{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
    // A missing or unreadable file reads as empty, which is reported instead of being parsed.
    if (der.empty()) {
        return "not found at " + der_path.string() + " (the file the build compiled in)";
    }
    return version::root_text(der) + " (" + der_path.string() + ")";
}

}  // namespace

int main(int argc, char** argv) {
    // With no command the empty string falls through to the usage error below.
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "root") {
            return run_root(argc, argv);
        }
        if (command == "mint") {
            return run_mint(argc, argv);
        }
        if (command == "--version") {
            std::cout << version::version_text("ximora-pki", version::plugin_version(),
                                               root_file_text(XIMORA_ROOT_DER));
            return 0;
        }
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << USAGE;
            return 0;
        }
        throw usage_error(command.empty() ? "a command is required"
                                          : "unknown command '" + command + "'");
    } catch (const usage_error& e) {
        // Usage errors exit with 2 after the message and the usage text.
        std::cerr << "ximora-pki: " << e.what() << "\n\n" << USAGE;
        return 2;
    } catch (const std::exception& e) {
        // Any other failure, including runtime_error from the pki functions and filesystem errors,
        // prints only its message and exits with 1.
        std::cerr << e.what() << '\n';
        return 1;
    }
}
