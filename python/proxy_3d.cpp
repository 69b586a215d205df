// Proxy3D: numpy-style proxy[record, channel, sample] over a core Proxy3D, and its stride view
// as a dict. It owns a share of the open file, so it keeps working after its EdfFile is closed.
#include <algorithm>
#include <string>
#include <variant>

#include "classes.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py {

namespace {

// PyProxy3D is the payload of each Proxy3D object, laid out like PyProxy2D: holds is what
// with_proxy takes a shared hold on for every call.
struct PyProxy3D {
    explicit PyProxy3D(Proxy3D&& p) : proxy(std::move(p)) {}
    Holds holds;
    Proxy3D proxy;
};

// with_proxy holds the shared hold for the whole of body and gives it only a const proxy.
template <class F>
auto with_proxy(PyObject* self, F&& body) {
    PyProxy3D& o = payload<PyProxy3D>(self);
    SharedHold hold(o.holds);
    return body(std::as_const(o.proxy));
}

template <class F>
PyObject* member(PyObject* self, F&& body) {
    return guard([&] { return with_proxy(self, body); });
}

// ---- axis parsing -----------------------------------------------------------------------

namespace axis {
// Index is a single position; its axis is dropped from the result.
struct Index {
    std::uint64_t i;
};
// Range is a step-1 slice, [start, stop) with stop >= start.
struct Range {
    std::uint64_t start, stop;
};
// Strided is a slice with any other step, possibly negative, and is allowed only where parse_axis
// gets steps = true.
struct Strided {
    std::int64_t start, step;
    std::uint64_t count;
};
}  // namespace axis
using AxisSpec = std::variant<axis::Index, axis::Range, axis::Strided>;

// An int is tried before a slice, and negative ints wrap as in Python. Example: [::-1] on an
// 8-sample axis gives Strided{7, -1, 8}. A record or channel slice with step 2 raises ValueError.
AxisSpec parse_axis(PyObject* item, std::uint64_t n, const char* name, bool steps) {
    const auto size = static_cast<Py_ssize_t>(std::min<std::uint64_t>(n, PY_SSIZE_T_MAX));
    if (std::optional<std::int64_t> key = try_signed(item)) {
        std::int64_t i = *key;
        if (i < 0) i += size;
        if (i < 0 || static_cast<std::uint64_t>(i) >= n)
            raise(PyExc_IndexError, render("{} index {} out of range for size {}", name, *key, n));
        return axis::Index{static_cast<std::uint64_t>(i)};
    }
    if (Py_IS_TYPE(item, &PySlice_Type)) {
        Py_ssize_t start, stop, step;
        check_status(PySlice_Unpack(item, &start, &stop, &step));
        Py_ssize_t count = PySlice_AdjustIndices(size, &start, &stop, step);
        if (step == 1)
            return axis::Range{static_cast<std::uint64_t>(start),
                               static_cast<std::uint64_t>(std::max(stop, start))};
        if (!steps) raise(PyExc_ValueError, render("step != 1 not supported on the {} axis", name));
        return axis::Strided{start, step, static_cast<std::uint64_t>(count)};
    }
    raise(PyExc_TypeError, render("{} index must be int or slice", name));
}

// [first, end) of an Index or Range.
std::pair<std::uint64_t, std::uint64_t> bounds(const AxisSpec& a) {
    // bounds may only be given Index or Range. Record and channel axes are always parsed with
    // steps = false, so they never hold Strided, which std::get would reject.
    if (const auto* i = std::get_if<axis::Index>(&a)) return {i->i, i->i + 1};
    const auto& r = std::get<axis::Range>(a);
    return {r.start, r.stop};
}

// The selected samples as start, step and count.
axis::Strided samples_of(const AxisSpec& a) {
    // Index i becomes {i, 1, 1} and Range [a, b) becomes {a, 1, b - a}, so the sample loop in
    // subscript handles every form alike.
    if (const auto* i = std::get_if<axis::Index>(&a))
        return {static_cast<std::int64_t>(i->i), 1, 1};
    if (const auto* r = std::get_if<axis::Range>(&a))
        return {static_cast<std::int64_t>(r->start), 1, r->stop - r->start};
    return std::get<axis::Strided>(a);
}

// The key must be a tuple of three items. All ints give a scalar through get. Otherwise whole
// records of the selected records and channels are read as one block, one row of
// samples_per_record values per record and channel, and samples are picked from each row. Every
// non-Index axis keeps a dimension.
PyObject* subscript(PyObject* self, PyObject* key) {
    return guard([&] {
        return with_proxy(self, [&](const Proxy3D& p) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 3)
                raise(PyExc_IndexError,
                      "Proxy3D requires exactly 3 indices: [record, channel, sample]");
            const std::uint64_t spr = p.samples_per_record();
            AxisSpec record =
                parse_axis(PyTuple_GET_ITEM(key, 0), p.num_records(), "record", false);
            AxisSpec channel =
                parse_axis(PyTuple_GET_ITEM(key, 1), p.num_channels(), "channel", false);
            AxisSpec sample = parse_axis(PyTuple_GET_ITEM(key, 2), spr, "sample", true);
            const auto* r = std::get_if<axis::Index>(&record);
            const auto* c = std::get_if<axis::Index>(&channel);
            const auto* s = std::get_if<axis::Index>(&sample);
            if (r && c && s)
                return to_py(unwrap(p.get(r->i, static_cast<std::size_t>(c->i), s->i)));

            auto [r0, r1] = bounds(record);
            auto [c0, c1] = bounds(channel);
            // Full records are read even when few samples are picked. For [0:2, 1, 5] the block is
            // 2 by 1 rows of spr values, and one value is kept from each row.
            Samples<double> block = unwrap(p.read_physical_block(
                r0, r1, static_cast<std::size_t>(c0), static_cast<std::size_t>(c1)));
            const std::uint64_t nr = r1 - r0, nc = c1 - c0;
            const axis::Strided picks = samples_of(sample);

            std::vector<std::size_t> shape;
            if (!r) shape.push_back(static_cast<std::size_t>(nr));
            if (!c) shape.push_back(static_cast<std::size_t>(nc));
            if (!s) shape.push_back(static_cast<std::size_t>(picks.count));
            // Whole records are the block itself.
            if (picks.start == 0 && picks.step == 1 && picks.count == spr)
                return hand_over(std::move(block), shape);
            // Left uninitialized because the loop below writes all nr * nc * count values.
            auto out = uninitialized_samples<double>(
                static_cast<std::size_t>(nr * nc * picks.count));  // overwritten whole
            double* to = out.data();
            for (std::uint64_t row = 0; row < nr * nc; ++row) {
                // start is inside the row and each pick steps within it, so a negative step walks
                // back through the same row. For [::-1] with spr = 8 the picks are 7 down to 0.
                const double* from = block.data() + row * spr + picks.start;
                for (std::uint64_t k = 0; k < picks.count; ++k)
                    *to++ = from[static_cast<std::int64_t>(k) * picks.step];
            }
            return hand_over(std::move(out), shape);
        });
    });
}

// ---- read(records, channels=None, *, out=None) ---------------------------------------------

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        // Per the signature string, records is required, channels may be positional or a keyword,
        // and out is keyword-only.
        static constexpr Signature<3> sig{"read", {"records", "channels", "out"}, 1, 2};
        auto [records_arg, channels_arg, out_arg] = bind(sig, args, nargs, kwnames);
        return with_proxy(self, [&](const Proxy3D& p) {
            const AxisSpec record = parse_axis(records_arg, p.num_records(), "record", false);
            const AxisSpec channel =
                channels_arg && channels_arg != Py_None
                    ? parse_axis(channels_arg, p.num_channels(), "channel", false)
                    : AxisSpec{axis::Range{0, p.num_channels()}};
            auto [r0, r1] = bounds(record);
            auto [c0, c1] = bounds(channel);
            std::vector<std::size_t> shape;
            if (!std::holds_alternative<axis::Index>(record))
                shape.push_back(static_cast<std::size_t>(r1 - r0));
            if (!std::holds_alternative<axis::Index>(channel))
                shape.push_back(static_cast<std::size_t>(c1 - c0));
            // The last axis is always a whole record. Example: records = 3 with 4 channels of 256
            // samples gives shape (4, 256).
            shape.push_back(static_cast<std::size_t>(p.samples_per_record()));
            const auto first_channel = static_cast<std::size_t>(c0);
            const auto end_channel = static_cast<std::size_t>(c1);
            // require checks out before read_physical_block_into fills it, so a wrong array is
            // left unwritten.
            if (std::optional<OutArray> out = take_out(out_arg)) {
                out->require(Dtype::Float64, shape);
                unwrap(p.read_physical_block_into(r0, r1, first_channel, end_channel,
                                                  out->span<double>()));
                return out->object();
            }
            Samples<double> block =
                unwrap(p.read_physical_block(r0, r1, first_channel, end_channel));
            return hand_over(std::move(block), shape);
        });
    });
}

constexpr const char* kReadDoc =
    "Whole records of the given channels as float64 values, as `proxy[records, channels, :]`\n"
    "gives them: `records` and `channels` are each an int or a slice of step 1 (`channels`\n"
    "defaults to all); an int axis is dropped from the result, whose last axis is\n"
    "`samples_per_record`. The channels are decoded in parallel.\n"
    "\n"
    "With `out`, the samples go into that array instead, which is filled and returned; no\n"
    "memory is allocated for them. It must be a writeable, C-contiguous float64 array of the\n"
    "result's shape: another type or dtype raises TypeError, another shape or order, or a\n"
    "read-only array, raises ValueError, and the array is then left unwritten.";

// ---- properties and methods ---------------------------------------------------------------

PyObject* shape(PyObject* self, void*) {
    return member(self, [](const Proxy3D& p) {
        return tuple_of(p.num_records(), p.num_channels(), p.samples_per_record());
    });
}

PyObject* sample_rate(PyObject* self, void*) {
    return member(self, [](const Proxy3D& p) { return to_py(p.sample_rate()); });
}

// The property is True exactly when the stride_info method would return a dict rather than None.
PyObject* supports_strided_view(PyObject* self, void*) {
    return member(self, [](const Proxy3D& p) { return to_py(p.stride_info().has_value()); });
}

// Returns None when the core proxy gives no StrideInfo; otherwise a dict with the four byte
// figures and the shape as a three-item tuple.
PyObject* stride_info(PyObject* self, PyObject*) {
    return member(self, [](const Proxy3D& p) {
        std::optional<StrideInfo> info = p.stride_info();
        if (!info) return none();
        Ref dict = check(PyDict_New());
        dict_set(dict.get(), "base_offset", to_py(info->base_offset));
        dict_set(dict.get(), "record_stride_bytes", to_py(info->record_stride_bytes));
        dict_set(dict.get(), "channel_stride_bytes", to_py(info->channel_stride_bytes));
        dict_set(dict.get(), "sample_stride_bytes", to_py(info->sample_stride_bytes));
        dict_set(dict.get(), "shape", tuple_of(info->shape[0], info->shape[1], info->shape[2]));
        return dict;
    });
}

// Unlike Proxy2D's repr, the rate is printed without a mixed case, since sample_rate here is
// passed to repr_number directly.
PyObject* repr(PyObject* self) {
    return member(self, [](const Proxy3D& p) {
        std::string out = "Proxy3D(shape=(" + std::to_string(p.num_records()) + ", " +
                          std::to_string(p.num_channels()) + ", " +
                          std::to_string(p.samples_per_record()) +
                          "), rate=" + repr_number(p.sample_rate()) + "Hz)";
        return check(repr_result(out));
    });
}

constexpr const char* kViewReduceDoc =
    "For pickle: the view is rebuilt over its file, opened again from its source (the file's\n"
    "absolute path, or the bytes of a recording read from memory), with the same group.";

// reduce_proxy_3d records the file's source and the group, as kViewReduceDoc describes.
PyObject* reduce(PyObject* self, PyObject*) {
    return member(self, [](const Proxy3D& p) { return reduce_proxy_3d(p); });
}

constexpr const char* kProxy3DDoc =
    "3D view over a `Rectangular` signal group, shape\n"
    "`(num_records, num_channels, samples_per_record)`.\n"
    "\n"
    "`proxy[record, channel, sample]`: each axis takes an int or a slice (step 1 on the record\n"
    "and channel axes, any step on the sample axis). All-integer indexing returns a scalar;\n"
    "otherwise a float64 array with one dimension per non-integer axis.";

constexpr const char* kStrideInfoDoc =
    "Zero-copy stride-view metadata as a dict, or `None` when not eligible.\n"
    "\n"
    "Keys: `base_offset`, `record_stride_bytes`, `channel_stride_bytes`,\n"
    "`sample_stride_bytes` (byte counts) and `shape`\n"
    "`(num_records, num_channels, samples_per_record)`. Raw sample `(r, c, s)` is the\n"
    "little-endian int16 at `base_offset + r * record_stride_bytes + c * channel_stride_bytes\n"
    "+ s * sample_stride_bytes` of the file; scale it by each signal's gain and offset for\n"
    "physical values.\n"
    "\n"
    "Eligible when the file stores 2-byte samples (EDF family, never BDF), the group's indices\n"
    "are consecutive and ascending with no annotation channel among them, and every record\n"
    "lies inside the file.";

// stride_info is a method, while supports_strided_view is a property reporting whether stride_info
// would return a dict.
ClassSpec proxy_3d_spec() {
    return {
        .name = "builtins.Proxy3D",
        .basicsize = box_size<PyProxy3D>(),
        .signature = nullptr,
        .doc = kProxy3DDoc,
        .methods =
            {
                method_noargs("stride_info", stride_info, "stride_info($self)", kStrideInfoDoc),
                method_over_slot("__getitem__", subscript, "__getitem__($self, key, /)",
                                 "Supports `p[record, channel, sample]` with ints and slices."),
                method("read", read, "read($self, records, channels=None, *, out=None)", kReadDoc),
                method_noargs("__reduce__", reduce, "__reduce__($self)", kViewReduceDoc),
                method_noargs("__copy__", view_copy, "__copy__($self)", kViewCopyDoc),
                method_one("__deepcopy__", view_copy, "__deepcopy__($self, memo, /)", kViewCopyDoc),
            },
        .properties =
            {
                {"shape", shape,
                 "Shape of the proxy: `(num_records, num_channels, samples_per_record)`."},
                {"sample_rate", sample_rate, "Common sample rate (Hz) of the group's channels."},
                {"supports_strided_view", supports_strided_view,
                 "`True` if the file/group support a zero-copy stride view via\n[`as_strided`]."},
            },
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyProxy3D>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
            },
    };
}

}  // namespace

// The class is built once and cached in the atomic; a null result means building it failed.
PyTypeObject* proxy_3d_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, proxy_3d_spec);
}

Ref new_proxy_3d(Proxy3D&& proxy) {
    PyTypeObject* type = proxy_3d_type();
    // A null type means an error is already set, so it is raised as PyErrorSet.
    if (!type) throw PyErrorSet{};
    return make_object<PyProxy3D>(type, std::move(proxy));
}

}  // namespace velmora::py
