// velmora._core.aio: the asynchronous twins of the reading and writing API. The module is built
// and registered here; its classes (WriterSignal, EdfFile, Signal, EdfWriter) and functions
// (open, inspect, write_edf) are added in that order as they come.
#include "classes.hpp"
#include "support/boundary.hpp"

namespace velmora::py {

int register_aio(PyObject* core) {
    Ref aio = Ref::steal(PyModule_New("aio"));
    if (!aio) return -1;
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
