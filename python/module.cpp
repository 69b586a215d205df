// Entry point of velmora._core: multi-phase initialisation that adds the classes, the functions
// and the submodule `aio`, in this order.
#include "classes.hpp"
#include "ops/function_members.hpp"
#include "support/arrays.hpp"
#include "support/boundary.hpp"
#include "support/types.hpp"
#include "travel.hpp"

namespace velmora::py {

namespace {

// Returns -1 without calling PyModule_AddObjectRef when the type getter gave null.
// PyModule_AddObjectRef does not steal, so the module takes its own reference to the type.
int add_class(PyObject* module, const char* name, PyTypeObject* type) {
    if (!type) return -1;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

// Builds a builtin bound to the module, with the module's name as its `__module__`. Both temporary
// references are released here: `name` once the function holds it, and `function` once the module
// holds its own.
int add_function(PyObject* module, PyMethodDef* def) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    PyObject* function = PyCFunction_NewEx(def, module, name);
    Py_DECREF(name);
    if (!function) return -1;
    int status = PyModule_AddObjectRef(module, def->ml_name, function);
    Py_DECREF(function);
    return status;
}

// The synchronous face of the functions both modules offer.
struct Functions : ops::Now {
    // Gives the synchronous table its `write_edf`, on top of what ops::Now already supplies.
    static constexpr FastKeywordsFunction write_edf = write_edf_function;
};

// Runs as the Py_mod_exec slot. Each step returns -1 on failure with the Python error left set, so
// the first failing step stops the rest and the import raises that error.
int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module");
        return -1;
    }
    // NumPy's C API is loaded before any class or function that builds arrays is registered.
    if (import_numpy() < 0) return -1;
    // Built before any use so that a failure shows as the import error.
    if (!binding_internal_error()) return -1;

    if (add_class(module, "EdfFile", edf_file_type()) < 0) return -1;
    if (add_class(module, "Signal", signal_type()) < 0) return -1;
    if (add_class(module, "Annotation", annotation_type()) < 0) return -1;
    if (add_class(module, "Proxy2D", proxy_2d_type()) < 0) return -1;
    if (add_class(module, "Proxy3D", proxy_3d_type()) < 0) return -1;
    if (add_class(module, "SignalGroup", signal_group_type()) < 0) return -1;
    if (add_class(module, "EdfWriter", edf_writer_type()) < 0) return -1;
    if (add_class(module, "WriterSignal", writer_signal_type()) < 0) return -1;

    // Static, so the PyMethodDef objects live as long as the process: each builtin made from them
    // keeps a pointer to its def.
    static const std::vector<PyMethodDef*> functions =
        function_defs(ops::FunctionMembers<Functions>::functions());
    for (PyMethodDef* def : functions)
        if (add_function(module, def) < 0) return -1;
    if (add_function(module, restore_def()) < 0) return -1;
    // Static for the same reason as `functions`: the builtin keeps a pointer to this def.
    static PyMethodDef* header_facts = function_def(
        method("_header_facts", ops::FunctionMembers<Functions>::call<ops::HeaderFacts>,
               "_header_facts(path)",
               "inspect(path) with three more keys: `start_datetime` (as "
               "`EdfFile.start_datetime`),\n`warnings` (the header's) and `size` (the recording's "
               "length in bytes). The header alone\nis read, as by inspect: the rows of "
               "`velmora.cohort.scan`."));
    if (add_function(module, header_facts) < 0) return -1;

    // The `aio` submodule is registered last, and its status becomes the status of the whole exec.
    return register_aio(module);
}

// The last entry is the zero terminator. From Python 3.13, Py_mod_gil declares that the module can
// run without the GIL in free-threaded builds.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0 gives the module no per-module state, and the docstring is empty. Because slots are
// set, the module is created in phases, and exec_module runs on the module object.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace velmora::py

// Returns the definition itself rather than a module, so the interpreter creates the module and
// then runs the slots.
PyMODINIT_FUNC PyInit__core() {
    return PyModuleDef_Init(&velmora::py::module_def);
}
