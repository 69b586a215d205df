// Sample arrays for Python. A result vector of the core is handed over to a numpy array that
// adopts its storage (no copy); a read into a fresh array decodes straight into its buffer.
// Either way the array owns its memory and never views the file mapping.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/boundary.hpp"
#include "velmora/buffer.hpp"

namespace velmora::py {

// Imports the NumPy C API; called once from the module's execution.
int import_numpy();

Ref hand_over(Samples<double>&& samples);
Ref hand_over(Samples<std::int32_t>&& samples);

// A new C-contiguous 1-D array and its writable buffer.
template <class T>
struct FreshArray {
    Ref array;
    std::span<T> data;
};
FreshArray<double> zeros_f64(std::size_t length);
FreshArray<std::int32_t> zeros_i32(std::size_t length);
// Left uninitialised: for a read that writes every element before the array is returned.
FreshArray<double> uninitialized_f64(std::size_t length);
FreshArray<std::int32_t> uninitialized_i32(std::size_t length);

}  // namespace velmora::py
