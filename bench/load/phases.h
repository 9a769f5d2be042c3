#pragma once
// What each client of the comparison runs, as one JSON document per phase: the cheap command
// through the plug-in and through the two references, bulk encryption through the plug-in and
// the plain client's bandwidth for the same bytes, and the plug-in's start-up.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/load/measure.h"

namespace bench {

struct bench_options_t {
    std::string plugin_path;
    std::string pki_dir;
    std::uint16_t port = 0;
    std::uint64_t serial = 1001;
    std::vector<unsigned> threads{1, 4, 16, 32};
    run_options_t run;
    std::uint64_t count = 0;  // > 0: a fixed number of commands per thread, for strace
    std::vector<std::size_t> sizes{1 << 20, 1 << 24};
    std::string request_file;  // the plug-in phase's JSON, with the request it sent
};

/// get_mechanism_info through the plug-in, loaded with the host tool's loader; with the last
/// such request as the service logged it.
nlohmann::json cheap_plugin(const bench_options_t& options);
/// The plain TLS client posting the plug-in's bytes ("plain") or the lean protected client
/// sending the plug-in's command through its own tunnel ("lean"). Both copy the request the
/// plug-in's phase took from the service's log (options.request_file).
nlohmann::json cheap_reference(const bench_options_t& options, const std::string& kind);
/// AES-CBC-PAD encryption of each size through the plug-in, in the host tool's 64 KiB updates.
nlohmann::json bulk_plugin(const bench_options_t& options);
/// The plain client moving the same bytes in as many requests.
nlohmann::json bulk_plain(const bench_options_t& options);
/// The time plugin_initialize takes in this process.
nlohmann::json init_plugin(const bench_options_t& options);

}  // namespace bench
