/*
 * Checks that a Result carries a value or an error, that the QIRV_TRY macros hand an error on
 * unchanged, and that errors compare by text and kind. half() is where errors start; quarter() and
 * check_even() pass them up.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace qirv {
namespace {

Result<int> half(int x) {
    if (x % 2) return err("odd");
    return x / 2;
}

// Either step may fail: 8 goes to 4 and then 2, while 6 goes to 3 and the second half() refuses
// it.
Result<int> quarter(int x) {
    QIRV_TRY(int h, half(x));
    QIRV_TRY(int q, half(h));
    return q;
}

// Drops the halved value and passes on only the error.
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
    // value() is called on an rvalue because a unique_ptr can't be copied out of the result.
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
    Result<std::string> s = err("early eof");
    EXPECT_EQ(s.error().prefixed("daemon read: ").message, "daemon read: early eof");
    EXPECT_EQ(s.value_or("x"), "x");
}

// Apple and Hammer are both 0, Pear and Saw both 1, so comparing numbers alone would mix the two
// enums up.
enum class Fruit { Apple, Pear };
enum class Tool { Hammer, Saw };

TEST(ErrorKind, ToldApartByEnumAndValue) {
    struct Case {
        const char* name;
        Error error;
        bool apple;
        bool pear;
        bool hammer;
    };
    const Case cases[] = {
        {"no kind", err("told only"), false, false, false},
        {"same enum, same value", err(Fruit::Apple, "bruised"), true, false, false},
        {"same enum, another value", err(Fruit::Pear, "bruised"), false, true, false},
        {"another enum, same number", err(Tool::Hammer, "bruised"), false, false, true},
        {"prefixed keeps the kind", err(Fruit::Apple, "bruised").prefixed("basket: "), true, false, false},
        {"prefixed keeps none", err("bruised").prefixed("basket: "), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.is(Fruit::Apple), c.apple);
        EXPECT_EQ(c.error.is(Fruit::Pear), c.pear);
        EXPECT_EQ(c.error.is(Tool::Hammer), c.hammer);
        // No case uses Saw. The Pear one has the same number, so it would match here if the enum
        // type were ignored.
        EXPECT_FALSE(c.error.is(Tool::Saw));
    }
    EXPECT_EQ(err(Fruit::Apple, "bruised").prefixed("basket: ").message, "basket: bruised");
}

// Each unequal pair differs in one respect: no kind, another enum, another text.
TEST(ErrorKind, EqualityComparesTextAndKind) {
    EXPECT_EQ(err(Fruit::Apple, "bruised"), err(Fruit::Apple, "bruised"));
    EXPECT_NE(err(Fruit::Apple, "bruised"), err("bruised"));
    EXPECT_NE(err(Fruit::Apple, "bruised"), err(Tool::Hammer, "bruised"));
    EXPECT_NE(err(Fruit::Apple, "bruised"), err(Fruit::Apple, "ripe"));
    EXPECT_NE(ErrorKind(Fruit::Apple), ErrorKind(Tool::Hammer));
    EXPECT_NE(ErrorKind(Fruit::Apple), ErrorKind());
    EXPECT_EQ(ErrorKind(Fruit::Pear), ErrorKind(Fruit::Pear));
}

}  // namespace
}  // namespace qirv
