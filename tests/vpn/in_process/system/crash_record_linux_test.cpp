// The start of an engine on Linux: what a crashed run left is replayed, then
// every route with our mark goes, and only by the holder of the record's lock.

#include "vpn/in_process/system/crash_record.h"

#include "vpn/in_process/fake_runner.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using Lines = std::vector<std::string>;

class TakeOver : public ::testing::Test {
protected:
    qirv::testing::TempDir scratch{"qirv-take-over-"};
    const fs::path dir = scratch.path();
    const Lines sweep = {"ip -4 route flush table all proto 75", "ip -6 route flush table all proto 75"};
};

TEST_F(TakeOver, ATakeOverReplaysThenSweepsAndOnlyTheHolderOfTheLockChangesAnything) {
    {
        CrashRecord crashed;
        ASSERT_TRUE(crashed.attach(dir));
        RecordEntry e;
        e.kind = std::string(RECORD_ROUTES);
        e.commands = {{"ip", {"-force", "-batch", "-"}, "route del 0.0.0.0/1 dev wg0 proto 75\n"}};
        crashed.add(e);
    }
    auto runner = std::make_shared<FakeRunner>();
    const auto steps = testing::fake_steps(runner, "/usr/sbin/", "");
    CrashRecord owner;
    ASSERT_TRUE(take_over_system(owner, dir, steps));
    Lines expected = {"ip -force -batch -", "< route del 0.0.0.0/1 dev wg0 proto 75"};
    expected.insert(expected.end(), sweep.begin(), sweep.end());
    EXPECT_EQ(runner->take(), expected);
    EXPECT_TRUE(owner.entries().empty());

    // Another engine's start while the owner runs touches nothing.
    CrashRecord other;
    EXPECT_FALSE(take_over_system(other, dir, steps));
    EXPECT_TRUE(runner->take().empty());
    EXPECT_FALSE(other.attached());
}

TEST_F(TakeOver, EveryStartSweepsOurMarkedRoutesOfBothFamiliesInEveryTable) {
    auto runner = std::make_shared<FakeRunner>();
    CrashRecord record;
    ASSERT_TRUE(take_over_system(record, dir, testing::fake_steps(runner, "/usr/sbin/", "")));
    EXPECT_EQ(runner->take(), sweep);
}

}  // namespace
}  // namespace qirv::vpn::in_process
