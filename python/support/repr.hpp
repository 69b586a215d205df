// The pieces of a __repr__: numbers in their shortest plain form and texts in quoted form.
#pragma once

#include <string>
#include <string_view>

#include "support/ref.hpp"

namespace velmora::py {

// Shortest plain decimal that reads back to the same value; no fraction when integral.
std::string repr_number(double v);
// Double quotes around the text with backslash escapes for the quote, the backslash, \n \r \t
// \0, and \u{hex} for every other character that is not printable.
std::string repr_quoted(std::string_view utf8);
// The finished repr text as a Python str (null with an exception set on failure).
PyObject* repr_result(const std::string& text);

}  // namespace velmora::py
