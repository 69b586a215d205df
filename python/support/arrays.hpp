// Sample arrays for Python. A result vector of the core is handed over to a numpy array that
// adopts its storage (no copy); a read into a fresh array decodes straight into its buffer.
// Either way the array owns its memory and never views the file mapping. A caller's array
// (out=) is filled in place, once it has been found fit for the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <type_traits>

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

// ---- caller's arrays (out=) -----------------------------------------------------------------

enum class Dtype : std::uint8_t { Float64, Int32 };

template <class T>
constexpr Dtype dtype_of() {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int32_t>);
    return std::is_same_v<T, double> ? Dtype::Float64 : Dtype::Int32;
}

// A caller's out= argument: the object, held until the read is done, and the facts about it
// that decide whether it can take a result. Taken with the interpreter lock; checked and
// filled without it (the object itself is then not touched).
class OutArray {
  public:
    // `index` says how messages call the argument: "out" for none, "out[3]" for 3. Never
    // raises for the value's kind: an unfit value is refused by require().
    static OutArray take(PyObject* value, std::optional<std::size_t> index = std::nullopt);

    // Raises (as Raises) TypeError for an object that is not a numpy array or has another
    // dtype than the result's, ValueError for another shape, an array that is not
    // C-contiguous and aligned, or a read-only one; the message names the expected dtype and
    // shape. Nothing is written.
    void require(Dtype dtype, std::span<const std::size_t> shape) const;
    void require(Dtype dtype, std::size_t length) const { require(dtype, {&length, 1}); }

    // The array's memory, after require() accepted it for T.
    template <class T>
    std::span<T> span() const {
        return {static_cast<T*>(data_), elements_};
    }
    // The memory it spans, [first, last) (empty for an array of no elements).
    std::pair<const char*, const char*> bytes() const;
    const Ref& object() const { return object_; }
    std::string name() const;

  private:
    Ref object_;
    std::optional<std::size_t> index_;
    bool is_array_ = false;
    std::optional<Dtype> dtype_;  // absent for any other dtype, or a non-native byte order
    // The shape, inline: results have at most three dimensions, so a longer shape only appears
    // in a refusal. Pages check an array per signal on every read, so the common case keeps no
    // text and allocates nothing.
    static constexpr std::size_t kInlineDims = 4;
    std::size_t ndim_ = 0;
    std::array<std::size_t, kInlineDims> dims_{};
    // What a refusal names that only Python can spell, taken while the interpreter lock is held:
    // the type of a value that is not an array, the dtype of an array of another dtype, or the
    // shape of an array of more than kInlineDims dimensions.
    std::optional<std::string> detail_;
    bool c_contiguous_ = false;
    bool aligned_ = false;
    bool writeable_ = false;
    void* data_ = nullptr;
    std::size_t elements_ = 0;
    std::size_t item_size_ = 0;
};

// out= of a page read: one array per signal, in a list or tuple.
struct OutArrays {
    Ref sequence;  // what the caller passed, returned as the result
    std::vector<OutArray> arrays;
    std::string type_name;  // of a value that is not a list or tuple; empty otherwise

    static OutArrays take(PyObject* value);
    // As OutArray::require for each array against lengths[i] (a 1-D result), after a count
    // check; and ValueError when two arrays share memory, since the signals fill them at once.
    void require(Dtype dtype, std::span<const std::uint64_t> lengths) const;
    template <class T>
    std::vector<std::span<T>> spans() const {
        std::vector<std::span<T>> out;
        out.reserve(arrays.size());
        for (const OutArray& a : arrays) out.push_back(a.span<T>());
        return out;
    }
};

// The out= argument of a read, or nothing for None or an omitted one.
std::optional<OutArray> take_out(PyObject* value);

}  // namespace velmora::py
