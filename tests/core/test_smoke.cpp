/*
 * A failed Result holds NoSignals, whose variant index is 5.
 */
#include <gtest/gtest.h>

#include "velmora/error.hpp"

TEST(Smoke, ResultHoldsError) {
    velmora::Result<int> r = velmora::fail(velmora::err::NoSignals{});
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().index(), 5u);
}
