// Runs a fuzz target without libFuzzer, for the sanitizer test build: every seed of the given
// folders, then a fixed number of mutations of them drawn from a fixed random seed, so each run
// sends the same inputs and a failure reproduces. It finds less than libFuzzer's guided runs;
// it keeps every target building and checks the seeds and their near neighbours on each change.
//
//   fuzz_TARGET [-runs=N] [-seed=S] FOLDER...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t LONGEST_INPUT = 64 * 1024;
constexpr int MAX_EDITS = 4;
constexpr std::uint8_t INTERESTING[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};

struct options_t {
    unsigned long runs = 1000;
    unsigned long seed = 1;
    std::vector<std::string> folders;
};

bool parse_number(std::string_view text, std::string_view prefix, unsigned long& out) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    out = std::strtoul(std::string(text.substr(prefix.size())).c_str(), nullptr, 10);
    return true;
}

options_t parse_options(int argc, char** argv) {
    options_t options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!parse_number(arg, "-runs=", options.runs) &&
            !parse_number(arg, "-seed=", options.seed)) {
            options.folders.emplace_back(arg);
        }
    }
    return options;
}

std::vector<bytes> read_seeds(const std::vector<std::string>& folders) {
    std::vector<std::filesystem::path> files;
    for (const auto& folder : folders) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());  // the same order on every machine
    std::vector<bytes> seeds;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

// The input goes in memory of exactly its size, so a read one past its end is caught.
void run_one(const bytes& input) {
    const std::unique_ptr<std::uint8_t[]> copy(
        new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
    std::copy(input.begin(), input.end(), copy.get());
    (void)LLVMFuzzerTestOneInput(copy.get(), input.size());
}

class mutator_t {
  public:
    mutator_t(const std::vector<bytes>& seeds, unsigned long seed) : seeds_(seeds), random_(seed) {}

    bytes next() {
        bytes input = seeds_.empty() ? bytes{} : seeds_[pick(seeds_.size())];
        const int edits = 1 + static_cast<int>(pick(MAX_EDITS));
        for (int i = 0; i < edits; ++i) {
            edit(input);
        }
        if (input.size() > LONGEST_INPUT) {
            input.resize(LONGEST_INPUT);
        }
        return input;
    }

  private:
    std::size_t pick(std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    std::uint8_t any_byte() { return static_cast<std::uint8_t>(pick(256)); }

    void edit(bytes& input) {
        const std::size_t at = pick(input.size() + 1);
        switch (pick(7)) {
            case 0:  // flip one bit
                if (at < input.size())
                    input[at] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:  // a random byte
                if (at < input.size())
                    input[at] = any_byte();
                break;
            case 2:  // a boundary value
                if (at < input.size())
                    input[at] = INTERESTING[pick(std::size(INTERESTING))];
                break;
            case 3:  // insert a few random bytes
                for (std::size_t n = 1 + pick(8); n > 0; --n) {
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), any_byte());
                }
                break;
            case 4:  // erase a run
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(input.size(), at + 1 + pick(16))));
                break;
            case 5:  // cut the input short
                input.resize(at);
                break;
            default:  // splice in a piece of another seed
                splice(input, at);
                break;
        }
    }

    void splice(bytes& input, std::size_t at) {
        if (seeds_.empty()) {
            return;
        }
        const bytes& other = seeds_[pick(seeds_.size())];
        const std::size_t from = pick(other.size() + 1);
        const std::size_t length = pick(other.size() - from + 1);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + length));
    }

    const std::vector<bytes>& seeds_;
    std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
    const options_t options = parse_options(argc, argv);
    if (LLVMFuzzerInitialize != nullptr && LLVMFuzzerInitialize(&argc, &argv) != 0) {
        std::fprintf(stderr, "the target's set-up failed\n");
        return 1;
    }
    const std::vector<bytes> seeds = read_seeds(options.folders);
    for (const bytes& seed : seeds) {
        run_one(seed);
    }
    mutator_t mutator(seeds, options.seed);
    for (unsigned long i = 0; i < options.runs; ++i) {
        run_one(mutator.next());
    }
    std::printf("%zu seeds and %lu mutations run\n", seeds.size(), options.runs);
    return 0;
}
