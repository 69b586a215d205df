// What the class files of velmora._core offer each other: their type objects, the factories of
// objects that other classes hand out, the module-level functions and the submodule.
#pragma once

#include <string_view>
#include <vector>

#include "support/ref.hpp"
#include "velmora/annotation.hpp"
#include "velmora/fields.hpp"
#include "velmora/proxy.hpp"

namespace velmora::py {

// Built on first use, cached for the process; null with an exception set on failure.
PyTypeObject* edf_file_type();
PyTypeObject* signal_type();
PyTypeObject* annotation_type();
PyTypeObject* edf_writer_type();
PyTypeObject* writer_signal_type();

// New Python objects over core values (unwinding on failure).
Ref new_signal(SignalProxy&& proxy);
Ref new_annotation(const Annotation& annotation);
Ref annotation_list(const std::vector<Annotation>& annotations);

// The variant names the binding accepts: exactly the six display names. Anything else raises
// ValueError "unknown variant ...".
EdfVariant parse_variant(std::string_view name);

// Module-level functions of velmora._core.
PyMethodDef* inspect_function();
PyMethodDef* write_edf_def();

// Builds velmora._core.aio, binds it as attribute `aio` and registers it in sys.modules.
int register_aio(PyObject* core);

}  // namespace velmora::py
