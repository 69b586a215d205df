// Feeds every file of a corpus directory through one fuzz target's body, for builds without
// libFuzzer: `fuzz_replay TARGET DIR`. A broken invariant or a crash fails the run; the name of
// the input is printed first, so the failing one is the last line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "targets.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string_view name = argv[1];
    const auto* target =
        std::ranges::find(velmora::fuzz::kTargets, name, &velmora::fuzz::Target::name);
    if (target == std::end(velmora::fuzz::kTargets)) {
        std::fprintf(stderr, "unknown target %s\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> inputs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(argv[2], ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    // An empty or missing corpus would pass without testing anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs in %s\n", argv[2]);
        return 1;
    }
    std::ranges::sort(inputs);
    for (const fs::path& path : inputs) {
        std::printf("%s\n", path.filename().c_str());
        std::fflush(stdout);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        target->run(bytes.data(), bytes.size());
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], inputs.size());
    return 0;
}
