// The early-return macros pass a failure on unchanged and hand the value over otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora {
namespace {

Result<std::unique_ptr<int>> make(bool ok) {
    if (!ok) return fail(err::InvalidArgument{"make", "failed"});
    return std::make_unique<int>(7);
}

Result<void> check(bool ok) {
    if (!ok) return fail(err::NoSignals{});
    return {};
}

// A move-only value, a void result, and an assignment to an existing variable in one function
// of another value type.
Result<std::string> chain(bool a, bool b, bool c) {
    VELMORA_TRY_ASSIGN(auto first, make(a));
    VELMORA_TRY(check(b));
    std::unique_ptr<int> second;
    VELMORA_TRY_ASSIGN(second, make(c));
    return std::to_string(*first + *second);
}

TEST(Result, TryPassesFailuresOnAndValuesThrough) {
    EXPECT_EQ(chain(true, true, true).value(), "14");
    EXPECT_EQ(message(chain(false, true, true).error()), "make: failed");
    EXPECT_EQ(kind_name(chain(true, false, true).error()), "NoSignals");
    EXPECT_EQ(message(chain(true, true, false).error()), "make: failed");
}

}  // namespace
}  // namespace velmora
