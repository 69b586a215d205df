// The fuzz targets' bodies, callable from libFuzzer's entry point (entry.cpp) and from the corpus
// replay (replay.cpp) alike. A body returns 0 and aborts on any broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmora::fuzz {

// EdfHeader::parse over the input as a whole file, then what opening does with a header: the
// record-count recovery, the layout, a first record of every signal and the annotation scan.
int header_input(const std::uint8_t* data, std::size_t size);

// decode_tals over the input, and the annotation scan of a well-formed file whose annotation
// channels carry the input. Layout of the input: see tal.cpp.
int tal_input(const std::uint8_t* data, std::size_t size);

// write_edf of a recording the input describes, then the file read back: what was written must
// come back. Layout of the input: see roundtrip.cpp.
int roundtrip_input(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;
    int (*run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target kTargets[] = {
    {"header", header_input}, {"tal", tal_input}, {"roundtrip", roundtrip_input}};

// A broken invariant must stop the run in every build: libFuzzer and the replay then report the
// input, and assert() would vanish from release builds.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

}  // namespace velmora::fuzz
