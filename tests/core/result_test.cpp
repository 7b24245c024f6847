#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace qirv {
namespace {

Result<int> half(int x) {
    if (x % 2) return err("odd");
    return x / 2;
}

Result<int> quarter(int x) {
    QIRV_TRY(int h, half(x));
    QIRV_TRY(int q, half(h));
    return q;
}

Result<void> check_even(int x) {
    QIRV_TRY_VOID(half(x));
    return ok();
}

TEST(Result, CarriesValueOrError) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
    EXPECT_TRUE(check_even(2).has_value());
    EXPECT_EQ(check_even(3).error().message, "odd");
}

TEST(Result, MoveOnlyValuesAndPrefixes) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
    Result<std::string> s = err("early eof");
    EXPECT_EQ(s.error().prefixed("daemon read: ").message, "daemon read: early eof");
    EXPECT_EQ(s.value_or("x"), "x");
}

}  // namespace
}  // namespace qirv
