/*
 * Checks a keyed table whose entries end after ten idle seconds, on times handed in as offsets
 * from T0, so nothing sleeps. An insert, find or touch makes an entry the newest, while peek
 * leaves its age alone. That one order decides what expires and what a full table evicts.
 */
#include "netstack/idle_table.h"

#include <gtest/gtest.h>

#include <string>

namespace qirv::netstack {
namespace {

using namespace std::chrono_literals;
using Table = IdleTable<int, std::string>;
const auto T0 = Table::Clock::time_point{} + 1h;

TEST(IdleTable, EntriesExpireOnlyAfterTheirLastUseAndOldestFirst) {
    Table t(8, 10s);
    t.insert(1, "a", T0);
    t.insert(2, "b", T0 + 2s);
    t.insert(3, "c", T0 + 4s);
    ASSERT_NE(t.find(1, T0 + 5s), nullptr);  // a use renews it
    EXPECT_TRUE(t.expire(T0 + 11s).empty());
    EXPECT_EQ(t.expire(T0 + 12s), std::vector<std::string>{"b"});
    // c was last used at 4s and ends at 14s; a went in first but was renewed at 5s, ends at 15s
    // and so comes second.
    EXPECT_EQ(t.expire(T0 + 15s), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.find(1, T0 + 15s), nullptr);
}

TEST(IdleTable, AFullTableEvictsTheLeastRecentlyUsed) {
    Table t(2, 10s);
    EXPECT_FALSE(t.insert(1, "a", T0));
    EXPECT_FALSE(t.insert(2, "b", T0 + 1s));
    EXPECT_TRUE(t.touch(1, T0 + 2s));
    // The touch left 2 as the oldest (1s against 2s), so b has to go.
    EXPECT_EQ(t.insert(3, "c", T0 + 3s), std::optional<std::string>("b"));
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.peek(2), nullptr);
    // Replacing a key hands back its old value and evicts nothing.
    EXPECT_EQ(t.insert(1, "a2", T0 + 4s), std::optional<std::string>("a"));
    EXPECT_NE(t.peek(3), nullptr);
    EXPECT_EQ(t.erase(3), std::optional<std::string>("c"));
    EXPECT_EQ(t.clear(), std::vector<std::string>{"a2"});
}

TEST(IdleTable, PeekDoesNotRenew) {
    Table t(4, 10s);
    t.insert(1, "a", T0);
    ASSERT_NE(t.peek(1), nullptr);
    EXPECT_EQ(t.expire(T0 + 10s), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qirv::netstack
