#include "vpn/in_process/system/crash_record.h"

#include "vpn/in_process/fake_runner.h"
#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using Lines = std::vector<std::string>;

RecordEntry routes_entry() {
    RecordEntry e;
    e.kind = std::string(RECORD_ROUTES);
    e.commands = {{"ip", {"-force", "-batch", "-"}, "route del 0.0.0.0/1 dev wg0 proto 75\n"}};
    return e;
}

RecordEntry resolv_entry(const fs::path& file) {
    RecordEntry e;
    e.kind = std::string(RECORD_DNS);
    e.file = file.string();
    using namespace std::string_literals;
    e.file_bytes = "# the user's own\nnameserver 192.0.2.53\n\xff\x00 bytes\n"s;
    return e;
}

RecordEntry lockdown_entry(bool keep) {
    RecordEntry e;
    e.kind = std::string(RECORD_LOCKDOWN);
    e.commands = {{"nft", {"-f", "-"}, "table inet qirvvpn_killswitch\ndelete table inet qirvvpn_killswitch\n"}};
    e.keep = keep;
    return e;
}

class CrashRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qirv-record-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

TEST_F(CrashRecordTest, JsonKeepsEveryFieldAndTheFileBytesExactly) {
    std::map<std::uint64_t, RecordEntry> entries = {
        {3, routes_entry()}, {7, resolv_entry(dir / "resolv.conf")}, {9, lockdown_entry(true)}};
    auto back = record_from_json(record_to_json(entries));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, entries);
}

TEST_F(CrashRecordTest, ARecordNamingAnotherProgramIsRefused) {
    EXPECT_FALSE(record_from_json(R"({"entries":[{"id":1,"kind":"routes","commands":[{"program":"sh","args":["-c","x"]}]}]})"));
    EXPECT_FALSE(record_from_json(R"({"entries":[{"id":1,"kind":"routes","commands":[{"program":"/usr/sbin/ip","args":[]}]}]})"));
    EXPECT_FALSE(record_from_json("not json"));
    EXPECT_FALSE(record_from_json(R"({"entries":[{"id":1,"kind":"dns","commands":[],"file":"/etc/resolv.conf","bytes":"%%"}]})"));
    EXPECT_TRUE(record_from_json(R"({"entries":[]})"));
}

TEST_F(CrashRecordTest, WhatARunLeftIsHandedToTheNextAndTheFileFollowsEveryChange) {
    {
        CrashRecord first;
        auto left = first.attach(dir);
        ASSERT_TRUE(left) << left.error().message;
        EXPECT_TRUE(left->empty());
        // A second holder is refused while the first lives.
        CrashRecord second;
        EXPECT_FALSE(second.attach(dir));

        auto a = first.add(routes_entry());
        first.add(lockdown_entry(true));
        auto c = first.add(resolv_entry(dir / "resolv.conf"));
        first.remove(a);
        auto on_disk = platform::read_file(dir / RECORD_FILE_NAME);
        ASSERT_TRUE(on_disk);
        auto parsed = record_from_json(*on_disk);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->size(), 2u);
        EXPECT_EQ(parsed->at(c), resolv_entry(dir / "resolv.conf"));
        // The process ends here without undoing: as a crash would leave it.
    }
    CrashRecord next;
    auto left = next.attach(dir);
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(left->size(), 2u);
    // Nothing of the old run is kept by attaching; new ids follow the old.
    EXPECT_TRUE(next.entries().empty());
    EXPECT_GT(next.add(routes_entry()), left->rbegin()->first);
}

TEST_F(CrashRecordTest, ReplayPutsBackEverythingButAWantedLockdownLastFirst) {
    const fs::path resolv = dir / "resolv.conf";
    ASSERT_TRUE(platform::write_file_atomic(resolv, "nameserver 10.66.0.1\n"));
    std::map<std::uint64_t, RecordEntry> left = {
        {1, lockdown_entry(false)}, {2, routes_entry()}, {3, resolv_entry(resolv)}};
    auto runner = std::make_shared<FakeRunner>();
    auto steps = testing::fake_steps(runner, "/usr/sbin/", "");
    CrashRecord record;
    replay_crash_record(left, record, steps);
    EXPECT_EQ(platform::read_file(resolv).value(), resolv_entry(resolv).file_bytes);
    EXPECT_EQ(runner->take(), (Lines{"ip -force -batch -", "< route del 0.0.0.0/1 dev wg0 proto 75", "nft -f -",
                                     "< table inet qirvvpn_killswitch", "< delete table inet qirvvpn_killswitch"}));
    EXPECT_TRUE(record.entries().empty());

    // A lockdown still wanted stays in force, recorded for this run.
    replay_crash_record({{4, lockdown_entry(true)}}, record, steps);
    EXPECT_TRUE(runner->take().empty());
    auto kept = record.kept_lockdown();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->second, lockdown_entry(true));
}

}  // namespace
}  // namespace qirv::vpn::in_process
