// Handles that travel to other processes: what pickle and copy make of the classes of both
// modules. An open file pickles as its source (its absolute path, or the bytes of a recording
// read from memory) and the variant its opener asked for, and opens again on the other side; a
// Signal as its file, index and cache capacity; a Proxy2D or Proxy3D as its file, group (and pad
// mode). SignalGroup, Annotation and WriterSignal are values and pickle as such. Copies of a file
// or a signal share the open file; a view never changes, so its copy is the view itself. A closed
// file and a writer cannot travel: they raise TypeError.
#pragma once

#include <cstdint>

#include "support/boundary.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora::py {

// Which class a restored object belongs to.
enum class Face : std::uint8_t { Sync, Async };

// (velmora._core._restore, (kind, state)) for pickle.
Ref reduce_file(const EdfFile& file, Face face);
Ref reduce_signal(const SignalProxy& proxy, Face face);
Ref reduce_signal_group(const SignalGroup& group);
Ref reduce_proxy_2d(const Proxy2D& proxy);
Ref reduce_proxy_3d(const Proxy3D& proxy);
Ref reduce_annotation(const Annotation& annotation);
Ref reduce_writer_signal(const WriterSignal& signal, Face face);

// A new reader of the same signal of the same open file, with a fresh cache of the same
// capacity.
SignalProxy copy_proxy(const SignalProxy& proxy);

// TypeError "cannot pickle '{type}' object: {why}".
[[noreturn]] void cannot_travel(PyObject* self, const char* why);

// __reduce__ and __copy__ of both EdfFile classes (whose objects are ops::FileObject): a copy is
// a new handle of the same class on the same open file.
PyObject* file_reduce(PyObject* self, Face face);
PyObject* file_copy(PyObject* self);

// __copy__ and __deepcopy__ of the views: the view itself.
PyObject* view_copy(PyObject* self, PyObject* memo);

// The documentation of the members above, shared by every class that has them.
extern const char* const kReduceDoc;
extern const char* const kCopyDoc;
extern const char* const kDeepCopyDoc;
extern const char* const kViewCopyDoc;

// velmora._core._restore(kind, state): the reconstructor behind every reduce above.
PyMethodDef* restore_def();

}  // namespace velmora::py
