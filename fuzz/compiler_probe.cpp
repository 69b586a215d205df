// Configure-time check that a clang can build the fuzz targets: libstdc++'s <expected> (hidden
// from a clang whose __cpp_concepts is below 202002L), class template argument deduction for
// aggregates (error.cpp's Overloaded), -std=c++23 and the libFuzzer runtime.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <variant>

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
    const std::expected<std::size_t, int> e = size;
    const std::variant<int, long> v = 1;
    return std::visit(Overloaded{[](int) { return 0; }, [](long) { return 1; }}, v) * (e ? 0 : 1);
}
