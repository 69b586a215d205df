// Reading mapped bytes that may have vanished. When another process (or this one) truncates an
// open file, touching a page past its new end raises SIGBUS, which would end the process. Reads
// of the map run inside a guard instead: such a fault ends only the guarded code, which then
// reports failure, and a fault anywhere else still goes to the handler that was there before
// (or the default action), so a real crash is never swallowed. A handler installed over ours
// later (Python's faulthandler is one) is found at the next check, and ours goes back on top,
// passing unguarded faults on to it.
//
// Thread rules: guards are per thread and may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "velmora/base/text.hpp"

namespace velmora::fault {

// Runs body(context) and returns true, or false when body touched a vanished page of `region`.
// A fault leaves body's frames without unwinding them: body and everything it calls must hold
// nothing that needs destruction (plain pointers, numbers and stack arrays only). An exception
// thrown by body propagates.
bool run_guarded(Bytes region, void (*body)(void*), void* context);

// The same for a callable; see run_guarded for what it may hold. Its own type is checked: a
// callable that needs destruction (one owning a vector or a string, say) does not compile.
template <class F>
bool guarded(Bytes region, F& body) {
    static_assert(std::is_trivially_destructible_v<F>,
                  "a guarded body may hold only trivially destructible state: a fault skips its "
                  "destructors");
    return run_guarded(region, [](void* f) { (*static_cast<F*>(f))(); }, &body);
}

// Makes sure the handler on top for SIGBUS is ours, installing it again over another one
// (which then receives every fault outside a guard). One system call when nothing changed.
void ensure_handler();

// Copies n bytes from src, inside region, to out; false when the source has vanished.
bool copy(Bytes region, const std::uint8_t* src, std::size_t n, std::uint8_t* out);

// How many bytes of `region` are still backed by the file, to page granularity: the start of
// the first page that faults when touched (region.size() when none does).
std::size_t backed_prefix(Bytes region);

}  // namespace velmora::fault
