// What the files of velmora._core.aio offer each other and the module definition.
#pragma once

#include "support/ref.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py::aio {

PyTypeObject* async_file_type();
PyTypeObject* async_signal_type();
PyTypeObject* async_writer_signal_type();
PyTypeObject* async_edf_writer_type();

Ref new_async_file(EdfFile file);
Ref new_async_signal(SignalProxy&& proxy);

PyMethodDef* open_function();
// write_edf(...), listed with the other module-level functions in ops/function_members.hpp.
PyObject* write_edf_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

}  // namespace velmora::py::aio
