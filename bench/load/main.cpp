// ximora-bench: one phase of the performance comparison per run, as scripts/bench.sh drives it.
//
//   ximora-bench plugin|plain|lean   the cheap command at each thread count
//   ximora-bench bulk-plugin|bulk-plain
//   ximora-bench init                one plugin_initialize, timed
//   ximora-bench report DIR          the table, results.json and plot.dat from DIR's phase files
//
// Options: --plugin PATH --pki DIR --port N --control-port N --serial N --threads 1,4,16,32
// --warmup-ms N --window-ms N --repetitions N --count N --sizes 1048576,16777216 --out FILE
// --request FILE (the plug-in phase's output, for the references).
// The plug-in reads its configuration as a host's would (MarlevonConfigurationPath).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/load/phases.h"
#include "bench/load/report.h"

namespace {

constexpr int USAGE_ERROR = 2;

template <typename T>
std::vector<T> list_of(const std::string& text) {
    std::vector<T> values;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        values.push_back(static_cast<T>(std::stoull(item)));
    }
    return values;
}

struct parsed_t {
    std::string phase;
    std::string out;
    std::string dir;
    bench::bench_options_t options;
};

parsed_t parse(int argc, char** argv) {
    if (argc < 2) {
        throw std::invalid_argument("no phase given");
    }
    parsed_t p;
    p.phase = argv[1];
    p.options.plugin_path = XIMORA_DEFAULT_PLUGIN;
    int i = 2;
    if (p.phase == "report") {
        if (argc != 3) {
            throw std::invalid_argument("report takes the results folder");
        }
        p.dir = argv[2];
        return p;
    }
    for (; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        auto& o = p.options;
        if (flag == "--plugin") {
            o.plugin_path = value;
        } else if (flag == "--pki") {
            o.pki_dir = value;
        } else if (flag == "--port") {
            o.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (flag == "--control-port") {
            o.run.control_port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (flag == "--serial") {
            o.serial = std::stoull(value);
        } else if (flag == "--threads") {
            o.threads = list_of<unsigned>(value);
        } else if (flag == "--warmup-ms") {
            o.run.warmup = std::chrono::milliseconds(std::stoul(value));
        } else if (flag == "--window-ms") {
            o.run.window = std::chrono::milliseconds(std::stoul(value));
        } else if (flag == "--repetitions") {
            o.run.repetitions = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--count") {
            o.count = std::stoull(value);
        } else if (flag == "--sizes") {
            o.sizes = list_of<std::size_t>(value);
        } else if (flag == "--request") {
            o.request_file = value;
        } else if (flag == "--out") {
            p.out = value;
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    if (i != argc) {
        throw std::invalid_argument("option without a value: " + std::string(argv[i]));
    }
    return p;
}

nlohmann::json run_phase(const parsed_t& p) {
    const auto& o = p.options;
    if (p.phase == "plugin") {
        return bench::cheap_plugin(o);
    }
    if (p.phase == "plain" || p.phase == "lean") {
        return bench::cheap_reference(o, p.phase);
    }
    if (p.phase == "bulk-plugin") {
        return bench::bulk_plugin(o);
    }
    if (p.phase == "bulk-plain") {
        return bench::bulk_plain(o);
    }
    if (p.phase == "init") {
        return bench::init_plugin(o);
    }
    throw std::invalid_argument("unknown phase " + p.phase);
}

}  // namespace

int main(int argc, char** argv) {
    parsed_t parsed;
    try {
        parsed = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ximora-bench: %s\n", e.what());
        return USAGE_ERROR;
    }
    try {
        if (parsed.phase == "report") {
            bench::write_report(parsed.dir);
            return 0;
        }
        const auto result = run_phase(parsed);
        if (parsed.out.empty()) {
            std::cout << result.dump() << "\n";
        } else {
            std::ofstream(parsed.out) << result.dump(1) << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ximora-bench %s: %s\n", parsed.phase.c_str(), e.what());
        return 1;
    }
}
