#define VELMORA_NUMPY_API_OWNER
#include "support/arrays.hpp"

#include <memory>
#include <string>

#include "support/numpy.hpp"

namespace velmora::py {

namespace {

constexpr const char* kContainerName = "velmora.slice_container";

template <class T>
void free_container(PyObject* capsule) {
    delete static_cast<Samples<T>*>(PyCapsule_GetPointer(capsule, kContainerName));
}

// The owner object that keeps a handed-over vector alive as the array's base.
template <class T>
Ref make_container(std::unique_ptr<Samples<T>>& vec) {
    PyObject* capsule = PyCapsule_New(vec.get(), kContainerName, free_container<T>);
    if (!capsule) {
        // Keep the interpreter's reason after the fixed prefix.
        std::string message = "Failed to create slice container";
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
    if (samples.empty()) return check(PyArray_ZEROS(nd, dims, type_num, 0));
    auto vec = std::make_unique<Samples<T>>(std::move(samples));
    Ref owner = make_container(vec);
    auto* data = static_cast<Samples<T>*>(PyCapsule_GetPointer(owner.get(), kContainerName));
    Ref array = check(PyArray_SimpleNewFromData(nd, dims, type_num, data->data()));
    // The array takes the owner's reference, even when this fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0)
        throw PyErrorSet{};
    return array;
}


}  // namespace

int import_numpy() {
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
    if (shape.empty() || shape.size() > NPY_MAXDIMS || total != samples.size())
        raise_internal("result shape does not match its samples");
    return adopt(std::move(samples), NPY_FLOAT64, static_cast<int>(shape.size()), dims);
}

FreshArray<double> zeros_f64(std::size_t length) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    Ref array = check(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return {std::move(array), std::span<double>(data, length)};
}

FreshArray<double> zeros_f64_2d(std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    Ref array = check(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return {std::move(array), std::span<double>(data, rows * cols)};
}

}  // namespace velmora::py
