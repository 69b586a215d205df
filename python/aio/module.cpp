// velmora._core.aio: the asynchronous twins of the reading and writing API. The module is built
// and registered here; its classes (WriterSignal, EdfFile, Signal, EdfWriter) and functions
// (open, inspect, write_edf, edit_header, anonymize, repair) are added in that order as they come.
#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "classes.hpp"
#include "ops/function_members.hpp"
#include "support/boundary.hpp"
#include "support/types.hpp"

namespace velmora::py {

namespace {

int add_class(PyObject* module, const char* name, PyTypeObject* type) {
    if (!type) return -1;
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type));
}

int add_function(PyObject* module, PyMethodDef* def) {
    Ref function = Ref::steal(PyCFunction_NewEx(def, module, nullptr));
    if (!function) return -1;
    return PyModule_AddObjectRef(module, def->ml_name, function.get());
}

// The asyncio face of the functions both modules offer.
struct Functions : aio::Later {
    static constexpr FastKeywordsFunction write_edf = aio::write_edf_function;
};

}  // namespace

int register_aio(PyObject* core) {
    Ref aio = Ref::steal(PyModule_New("aio"));
    if (!aio) return -1;
    if (aio::prepare(aio.get()) < 0) return -1;
    if (add_class(aio.get(), "WriterSignal", aio::async_writer_signal_type()) < 0) return -1;
    if (add_class(aio.get(), "EdfFile", aio::async_file_type()) < 0) return -1;
    if (add_class(aio.get(), "Signal", aio::async_signal_type()) < 0) return -1;
    if (add_class(aio.get(), "EdfWriter", aio::async_edf_writer_type()) < 0) return -1;
    if (add_function(aio.get(), aio::open_function()) < 0) return -1;
    static const std::vector<PyMethodDef*> functions =
        function_defs(ops::FunctionMembers<Functions>::functions());
    for (PyMethodDef* def : functions)
        if (add_function(aio.get(), def) < 0) return -1;
    if (PyModule_AddObjectRef(core, "aio", aio.get()) < 0) return -1;
    // Registered under its full name so that `import velmora._core.aio` finds it; its own
    // __name__ stays "aio".
    Ref sys = Ref::steal(PyImport_ImportModule("sys"));
    if (!sys) return -1;
    Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
    if (!modules) return -1;
    Ref key = Ref::steal(PyUnicode_FromString("velmora._core.aio"));
    if (!key) return -1;
    return PyObject_SetItem(modules.get(), key.get(), aio.get());
}

}  // namespace velmora::py
