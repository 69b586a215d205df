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
PyMethodDef* inspect_function();
PyMethodDef* write_edf_function_def();
PyMethodDef* edit_header_function_def();
PyMethodDef* anonymize_function_def();
PyMethodDef* repair_function_def();

}  // namespace velmora::py::aio
