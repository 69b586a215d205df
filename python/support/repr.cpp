#include "support/repr.hpp"

#include "velmora/base/text.hpp"

namespace velmora::py {

std::string repr_number(double v) {
    return format_float(v);
}

std::string repr_quoted(std::string_view utf8) {
    // The core's quoted form also escapes a combining mark at the very start of a text, which a
    // repr prints as it is. Quoting behind a printable ASCII letter takes that case away and
    // leaves every other escape unchanged; the letter is then dropped again.
    std::string prefixed;
    prefixed.reserve(utf8.size() + 1);
    prefixed += 'x';
    prefixed += utf8;
    std::string out = quoted(prefixed);
    out.erase(1, 1);
    return out;
}

PyObject* repr_result(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace velmora::py
