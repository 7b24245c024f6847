/*
 * Checks that an undo action runs on an explicit run() and at most once, and that a list runs its
 * members last first.
 */
#include "vpn/in_process/system/undo.h"

#include <gtest/gtest.h>

#include <string>

namespace qirv::vpn::in_process {
namespace {

TEST(UndoAction, ListsRunLastFirstOnceAndNested) {
    std::string trace;
    auto step = [&](char c) { return UndoAction([&trace, c] { trace += c; }); };
    std::vector<UndoAction> inner;
    inner.push_back(step('c'));
    inner.push_back(step('d'));
    std::vector<UndoAction> outer;
    outer.push_back(step('a'));
    outer.push_back(step('b'));
    outer.push_back(UndoAction::list(std::move(inner)));
    UndoAction all = UndoAction::list(std::move(outer));
    EXPECT_FALSE(all.empty());
    all.run();
    // The outer list holds a, b and the inner list of c and d. The inner list goes first and gives
    // d, c; then b and a follow.
    EXPECT_EQ(trace, "dcba");
    all.run();
    EXPECT_EQ(trace, "dcba");
    EXPECT_TRUE(all.empty());
}

TEST(UndoAction, DroppingOrMovingDoesNotRun) {
    int runs = 0;
    {
        UndoAction a([&] { ++runs; });
        UndoAction b = std::move(a);
        EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
        EXPECT_FALSE(b.empty());
        // Running the moved-from action does nothing, and b leaves the scope without having run,
        // so the count stays 0.
        a.run();
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(UndoAction().empty());
    EXPECT_TRUE(UndoAction::list({}).empty());
}

}  // namespace
}  // namespace qirv::vpn::in_process
