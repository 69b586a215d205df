// Sample arrays for Python. A result vector of the core is handed over to a numpy array that
// adopts its storage (no copy); a read into a fresh array decodes straight into its buffer.
// Either way the array owns its memory and never views the file mapping.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/boundary.hpp"
#include "velmora/runtime/samples.hpp"

namespace velmora::py {

// Imports the NumPy C API; called once from the module's execution.
int import_numpy();

Ref hand_over(Samples<double>&& samples);
Ref hand_over(Samples<std::int32_t>&& samples);
// The same with the given C-order shape, whose product is samples.size().
Ref hand_over(Samples<double>&& samples, std::span<const std::size_t> shape);

// A new C-contiguous 1-D array and its writable buffer.
template <class T>
struct FreshArray {
    Ref array;
    std::span<T> data;
};
FreshArray<double> zeros_f64(std::size_t length);
// A zero-filled, C-contiguous rows x cols array; data is row-major.
FreshArray<double> zeros_f64_2d(std::size_t rows, std::size_t cols);

}  // namespace velmora::py
