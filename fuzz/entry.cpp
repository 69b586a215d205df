// libFuzzer's entry point for the one target this executable is built for (VELMORA_FUZZ_TARGET
// names its body), so that the replay can link every body into one program.
#include <cstddef>
#include <cstdint>

#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velmora::fuzz::VELMORA_FUZZ_TARGET(data, size);
}
