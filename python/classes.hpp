// What the class files of velmora._core offer each other: their type objects, the factories of
// objects that other classes hand out, the module-level functions and the submodule.
#pragma once

#include <string_view>
#include <vector>

#include "support/ref.hpp"
#include "velmora/format/fields.hpp"
#include "velmora/reading/annotation.hpp"
#include "velmora/reading/proxy.hpp"
#include "velmora/views/group.hpp"
#include "velmora/views/proxy_2d.hpp"
#include "velmora/views/proxy_3d.hpp"

namespace velmora::py {

// Built on first use, cached for the process; null with an exception set on failure.
PyTypeObject* edf_file_type();
PyTypeObject* signal_type();
PyTypeObject* annotation_type();
PyTypeObject* signal_group_type();
PyTypeObject* proxy_2d_type();
PyTypeObject* proxy_3d_type();
PyTypeObject* edf_writer_type();
PyTypeObject* writer_signal_type();

// New Python objects over core values (unwinding on failure).
Ref new_signal(SignalProxy&& proxy);
Ref new_annotation(const Annotation& annotation);
Ref annotation_list(const std::vector<Annotation>& annotations);
Ref new_signal_group(SignalGroup group);
Ref new_proxy_2d(Proxy2D&& proxy);
Ref new_proxy_3d(Proxy3D&& proxy);

// The group held by a SignalGroup argument `name`; anything else raises the conversion
// TypeError naming it.
const SignalGroup& arg_signal_group(PyObject* value, const char* name);
// A pad_mode argument: None (or omitted) is raise; a case-insensitive name; or a number.
PadMode parse_pad_mode(PyObject* value);

// The variant names the binding accepts: exactly the six display names. Anything else raises
// ValueError "unknown variant ...".
EdfVariant parse_variant(std::string_view name);

// write_edf(...), listed with the other module-level functions in ops/function_members.hpp.
PyObject* write_edf_function(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

// Builds velmora._core.aio, binds it as attribute `aio` and registers it in sys.modules.
int register_aio(PyObject* core);

}  // namespace velmora::py
