// Early return of a failed Result, as Arrow's and simdjson's macros do: a call whose failure
// the caller only passes on takes one line instead of a hand-written test and return.
//
//   VELMORA_TRY(write_all(fd, bytes));                 // Result<void>, or a value to drop
//   VELMORA_TRY_ASSIGN(EdfHeader header, EdfHeader::parse(bytes));
//   VELMORA_TRY_ASSIGN(layout, next_layout());         // assigns an existing variable
//
// The enclosing function returns a Result of any value type.
#pragma once

#include <expected>
#include <utility>

#include "velmora/base/error.hpp"

// The arguments are a declaration or an lvalue (lhs) and a fresh name (tmp), which cannot be
// parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELMORA_TRY_CONCAT_INNER(a, b) a##b
#define VELMORA_TRY_CONCAT(a, b) VELMORA_TRY_CONCAT_INNER(a, b)
#define VELMORA_TRY_NAME VELMORA_TRY_CONCAT(velmora_try_result_, __LINE__)

#define VELMORA_TRY(expr)                                                                       \
    do {                                                                                        \
        auto&& velmora_try_result = (expr);                                                     \
        if (!velmora_try_result)                                                                \
            return std::unexpected<::velmora::EdfError>(std::move(velmora_try_result).error()); \
    } while (false)

#define VELMORA_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                    \
    auto&& tmp = (expr);                                                           \
    if (!tmp) return std::unexpected<::velmora::EdfError>(std::move(tmp).error()); \
    lhs = std::move(tmp).value()

#define VELMORA_TRY_ASSIGN(lhs, expr) VELMORA_TRY_ASSIGN_IMPL(VELMORA_TRY_NAME, lhs, expr)
// NOLINTEND(bugprone-macro-parentheses)
