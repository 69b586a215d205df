// The members of a synchronous class and of its asyncio twin are listed once, as templates over
// a face: a struct that says how the face runs an operation (`run`), which `Face` it is, and
// whatever else its class does its own way. `Now` is the synchronous way to run; the asyncio
// one is aio::Later, beside the bridge.
#pragma once

#include <type_traits>
#include <variant>

#include "support/boundary.hpp"
#include "support/types.hpp"
#include "travel.hpp"

namespace velmora::py::ops {

// Runs an operation at once on the caller's thread: op.run(), then op.convert of its value.
struct Now {
    static constexpr Face face = Face::Sync;

    template <class Op>
    static Ref run(const Op& op) {
        if constexpr (std::is_void_v<typename decltype(op.run())::value_type>) {
            unwrap(op.run());
            return op.convert();
        } else {
            return op.convert(unwrap(op.run()));
        }
    }
    template <class... Ops>
    static Ref run(const std::variant<Ops...>& op) {
        return std::visit([](const auto& o) { return run(o); }, op);
    }
};

// The text of face `F` where the two faces' texts differ. The asyncio members mostly carry
// their signature alone (`aio` null).
template <class F>
constexpr const char* by_face(const char* sync, const char* aio) {
    return F::face == Face::Sync ? sync : aio;
}

// A property; the asyncio classes' properties carry no docstring.
template <class F>
Property property(const char* name, getter get, const char* doc) {
    return {name, get, by_face<F>(doc, nullptr)};
}

}  // namespace velmora::py::ops
