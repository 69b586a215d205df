/*
 * Turns C++ sample vectors into numpy arrays and checks caller-supplied output arrays. hand_over
 * moves a vector into a heap object owned by a capsule and builds an array over its storage with
 * that capsule as base, so the samples are not copied and are freed with the array. The zeros_f64
 * functions create zero-filled arrays and return a span for filling them in place. OutArray::take
 * records an array's dtype, shape, flags and byte range once; require later compares them with
 * what a read needs and builds the message only on refusal. OutArrays does the same for a list or
 * tuple and also refuses arrays whose memory overlaps.
 */
#define VELMORA_NUMPY_API_OWNER
#include "support/arrays.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "support/numpy.hpp"

namespace velmora::py {

namespace {

// PyCapsule_GetPointer returns the pointer only when given this same name.
constexpr const char* kContainerName = "velmora.slice_container";

template <class T>
void free_container(PyObject* capsule) {
    // Runs when the capsule's last reference drops, which is when the array that has it as base is
    // freed.
    delete static_cast<Samples<T>*>(PyCapsule_GetPointer(capsule, kContainerName));
}

// The owner object that keeps a handed-over vector alive as the array's base.
template <class T>
Ref make_container(std::unique_ptr<Samples<T>>& vec) {
    // vec is released only after the capsule exists, so on failure the unique_ptr still frees the
    // vector during unwinding.
    PyObject* capsule = PyCapsule_New(vec.get(), kContainerName, free_container<T>);
    if (!capsule) {
        // Keep the interpreter's reason after the fixed prefix.
        std::string message = "Failed to create slice container";
        // The result reads "Failed to create slice container: <reason>". Both PyErr_Clear calls
        // are needed because PyObject_Str and PyUnicode_AsUTF8 can each fail.
        Ref cause = take_exception();
        Ref reason = Ref::steal(cause ? PyObject_Str(cause.get()) : nullptr);
        PyErr_Clear();
        if (const char* text = reason ? PyUnicode_AsUTF8(reason.get()) : nullptr)
            message.append(": ").append(text);
        PyErr_Clear();
        raise_internal(message);
    }
    vec.release();
    return Ref::steal(capsule);
}

template <class T>
Ref adopt(Samples<T>&& samples, int type_num, int nd, npy_intp* dims) {
    // Empty input gets a fresh zero-length array of its own, with no container.
    if (samples.empty()) return check(PyArray_ZEROS(nd, dims, type_num, 0));
    auto vec = std::make_unique<Samples<T>>(std::move(samples));
    Ref owner = make_container(vec);
    // vec has been released, so the buffer is reached again through the capsule.
    auto* data = static_cast<Samples<T>*>(PyCapsule_GetPointer(owner.get(), kContainerName));
    // The array reads the vector's buffer in place and does not own it; the base set below keeps
    // the buffer alive.
    Ref array = check(PyArray_SimpleNewFromData(nd, dims, type_num, data->data()));
    // The array takes the owner's reference, even when this fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
        throw PyErrorSet{};
    return array;
}

}  // namespace

int import_numpy() {
    // On failure import_array1 returns -1 from this function with the error set.
    import_array1(-1);
    return 0;
}

Ref hand_over(Samples<double>&& samples) {
    npy_intp dims[1] = {static_cast<npy_intp>(samples.size())};
    return adopt(std::move(samples), NPY_FLOAT64, 1, dims);
}
Ref hand_over(Samples<std::int32_t>&& samples) {
    npy_intp dims[1] = {static_cast<npy_intp>(samples.size())};
    return adopt(std::move(samples), NPY_INT32, 1, dims);
}

Ref hand_over(Samples<double>&& samples, std::span<const std::size_t> shape) {
    npy_intp dims[NPY_MAXDIMS];
    std::size_t total = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        dims[i] = static_cast<npy_intp>(shape[i]);
        total *= shape[i];
    }
    // The product of the dimensions must equal the sample count: shape {2, 3} needs 6 samples.
    if (shape.empty() || shape.size() > NPY_MAXDIMS || total != samples.size())
        raise_internal("result shape does not match its samples");
    return adopt(std::move(samples), NPY_FLOAT64, static_cast<int>(shape.size()), dims);
}

FreshArray<double> zeros_f64(std::size_t length) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    Ref array = check(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0));
    // The span aliases the array's buffer and stays valid while the returned Ref holds the array.
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return {std::move(array), std::span<double>(data, length)};
}

FreshArray<double> zeros_f64_2d(std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    Ref array = check(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return {std::move(array), std::span<double>(data, rows * cols)};
}

// ---- caller's arrays (out=) -----------------------------------------------------------------

namespace {

const char* dtype_name(Dtype d) {
    return d == Dtype::Float64 ? "float64" : "int32";
}

std::string shape_text(std::span<const std::size_t> shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    // A one-element shape gets Python's trailing comma: {5} gives "(5,)", {2, 3} gives "(2, 3)".
    return out + (shape.size() == 1 ? ",)" : ")");
}

std::string type_name_of(PyObject* value) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    // If the qualname lookup fails, its error is dropped and the name falls back to "object".
    PyErr_Clear();
    return text ? text : "object";
}

}  // namespace

OutArray OutArray::take(PyObject* value, std::optional<std::size_t> index) {
    OutArray out;
    out.object_ = Ref::borrow(value);
    out.index_ = index;
    if (!PyArray_Check(value)) {
        out.detail_ = type_name_of(value);
        return out;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    out.is_array_ = true;
    const int type = PyArray_TYPE(array);
    // A dtype is recognised only in native byte order; a byte-swapped float64 leaves dtype_ empty
    // and is refused by its dtype text.
    if (PyArray_ISNOTSWAPPED(array)) {
        if (type == NPY_FLOAT64) out.dtype_ = Dtype::Float64;
        if (type == NPY_INT32) out.dtype_ = Dtype::Int32;
    }
    if (!out.dtype_) {
        // numpy spells a dtype in Python code, which costs microseconds: only for a refusal.
        Ref text = check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        const char* dtype_text = PyUnicode_AsUTF8(text.get());
        if (!dtype_text) throw PyErrorSet{};
        out.detail_ = dtype_text;
    }
    const auto nd = static_cast<std::size_t>(PyArray_NDIM(array));
    const npy_intp* dims = PyArray_DIMS(array);
    out.ndim_ = nd;
    // Up to kInlineDims sizes are kept inline; a higher rank keeps only its text, and only when
    // the dtype check would not refuse first.
    if (nd <= kInlineDims)
        std::copy_n(dims, nd, out.dims_.begin());
    else if (out.dtype_)
        out.detail_ = shape_text(std::vector<std::size_t>(dims, dims + nd));
    out.c_contiguous_ = PyArray_IS_C_CONTIGUOUS(array);
    out.aligned_ = PyArray_ISALIGNED(array);
    out.writeable_ = PyArray_ISWRITEABLE(array);
    out.data_ = PyArray_DATA(array);
    // Element count and item size give the byte range that bytes() reports.
    out.elements_ = static_cast<std::size_t>(PyArray_SIZE(array));
    out.item_size_ = static_cast<std::size_t>(PyArray_ITEMSIZE(array));
    return out;
}

std::string OutArray::name() const {
    return index_ ? "out[" + std::to_string(*index_) + "]" : std::string("out");
}

void OutArray::require(Dtype dtype, std::span<const std::size_t> shape) const {
    // The message is built only for a refusal: pages check one array per signal on every read.
    auto refuse = [&](PyObject* type, const std::string& why) {
        throw Raises{type, name() + " must be a writeable, C-contiguous numpy array of dtype " +
                               dtype_name(dtype) + " and shape " + shape_text(shape) + why};
    };
    if (!is_array_) refuse(PyExc_TypeError, ", not " + *detail_);
    if (dtype_ != dtype)
        refuse(PyExc_TypeError, "; its dtype is " + (dtype_ ? dtype_name(*dtype_) : *detail_));
    if (ndim_ > kInlineDims) refuse(PyExc_ValueError, "; its shape is " + *detail_);
    const std::span<const std::size_t> own(dims_.data(), ndim_);
    if (!std::ranges::equal(own, shape))
        refuse(PyExc_ValueError, "; its shape is " + shape_text(own));
    // When both flags fail, the message names C-contiguity.
    if (!c_contiguous_ || !aligned_)
        refuse(PyExc_ValueError,
               std::string("; it is not ") + (c_contiguous_ ? "aligned" : "C-contiguous"));
    if (!writeable_) refuse(PyExc_ValueError, "; it is read-only");
}

std::pair<const char*, const char*> OutArray::bytes() const {
    // The range [start, start + elements * item size) covers the array only because require has
    // already demanded C-contiguity.
    const auto* first = static_cast<const char*>(data_);
    return {first, first + elements_ * item_size_};
}

OutArrays OutArrays::take(PyObject* value) {
    OutArrays out;
    out.sequence = Ref::borrow(value);
    if (!PyList_Check(value) && !PyTuple_Check(value)) {
        out.type_name = type_name_of(value);
        return out;
    }
    // A list the caller changes later is of no concern: the arrays themselves are held.
    Ref items = check(PySequence_Tuple(value));
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    out.arrays.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.arrays.push_back(
            OutArray::take(PyTuple_GET_ITEM(items.get(), i), static_cast<std::size_t>(i)));
    return out;
}

void OutArrays::require(Dtype dtype, std::span<const std::uint64_t> lengths) const {
    // A value that was neither list nor tuple kept only its type name, so a non-empty type_name
    // means refusal.
    if (!type_name.empty())
        throw Raises{PyExc_TypeError, "out must be a list of " + std::to_string(lengths.size()) +
                                          " numpy arrays of dtype " + dtype_name(dtype) +
                                          ", one per signal, not " + type_name};
    if (arrays.size() != lengths.size())
        throw Raises{PyExc_ValueError, "out must hold " + std::to_string(lengths.size()) +
                                           " arrays of dtype " + dtype_name(dtype) +
                                           ", one per signal; it holds " +
                                           std::to_string(arrays.size())};
    for (std::size_t i = 0; i < arrays.size(); ++i)
        arrays[i].require(dtype, static_cast<std::size_t>(lengths[i]));
    // Overlapping memory: sorted by start, each must end before the next begins.
    std::vector<std::size_t> order(arrays.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Zero-length arrays cover no bytes and cannot overlap, so they are left out. After sorting by
    // start, checking neighbours is enough: with out[0] at bytes [1000, 1080) and out[1] starting
    // at 1040, the pair is refused.
    std::erase_if(order, [&](std::size_t i) { return lengths[i] == 0; });
    std::ranges::sort(order, {}, [&](std::size_t i) { return arrays[i].bytes().first; });
    for (std::size_t k = 1; k < order.size(); ++k) {
        const OutArray& before = arrays[order[k - 1]];
        const OutArray& after = arrays[order[k]];
        if (after.bytes().first < before.bytes().second)
            throw Raises{PyExc_ValueError, before.name() + " and " + after.name() +
                                               " share memory; each signal needs its own array"};
    }
}

std::optional<OutArray> take_out(PyObject* value) {
    // None or an omitted argument means no out array was given.
    if (!value || value == Py_None) return std::nullopt;
    return OutArray::take(value);
}

}  // namespace velmora::py
