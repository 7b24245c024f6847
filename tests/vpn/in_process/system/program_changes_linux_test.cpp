// What an external program leaves in the routing tables and resolv.conf,
// told from what was there before and from others' changes, and put back.

#include "vpn/in_process/fake_runner.h"
#include "vpn/in_process/system/program_changes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;
using testing::output;

// Each expected SystemRoute below is positional: the IPv6 flag, type, destination, gateway,
// device, table, protocol, metric, scope and source address. A key that ip leaves out reads as an
// empty string or an empty metric, except the table, which reads as "main". The routes parsed here
// are then written back out as batch lines, so reading and writing are held to the same field
// meanings.
TEST(ProgramRoutes, IpListsReadAsRoutes) {
    auto routes = parse_ip_routes(
        R"([{"type":"blackhole","dst":"203.0.113.0/24","table":"100","flags":[]},
            {"dst":"default","gateway":"10.77.0.2","dev":"eth0","flags":[]},
            {"dst":"10.77.0.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"10.77.0.1","flags":[]},
            {"dst":"198.51.100.9","gateway":"10.77.0.9","dev":"eth0","metric":5,"protocol":"76","flags":[]}])",
        false);
    // An ASSERT, since the lines below dereference the result and index up to its fourth element.
    ASSERT_TRUE(routes) << routes.error().message;
    ASSERT_EQ(routes->size(), 4u);
    // A blackhole row has neither gateway nor device; its type is kept in a field of its own, and
    // its table "100" stays text.
    EXPECT_EQ((*routes)[0], (SystemRoute{false, "blackhole", "203.0.113.0/24", "", "", "100", "", {}, "", ""}));
    EXPECT_EQ((*routes)[1], (SystemRoute{false, "", "default", "10.77.0.2", "eth0", "main", "", {}, "", ""}));
    EXPECT_EQ((*routes)[2], (SystemRoute{false, "", "10.77.0.0/24", "", "eth0", "main", "kernel", {}, "link", "10.77.0.1"}));
    EXPECT_EQ((*routes)[3].metric, 5u);
    // The delete line gives the gateway, device, table and metric but leaves out the protocol "76"
    // that the row had. The newline ends one command of an ip batch, so lines can simply be
    // joined.
    EXPECT_EQ(route_delete_line((*routes)[3]), "route del 198.51.100.9 via 10.77.0.9 dev eth0 table main metric 5\n");
    // A route listed without a protocol is added back as "proto boot".
    EXPECT_EQ(route_add_line((*routes)[1]), "route add default via 10.77.0.2 dev eth0 table main proto boot\n");
    // With a protocol, scope and preferred source in the listing, all three are written back;
    // prefsrc becomes the word src.
    EXPECT_EQ(route_add_line((*routes)[2]),
              "route add 10.77.0.0/24 dev eth0 table main proto kernel scope link src 10.77.0.1\n");
    // Text that is no array, an array holding no objects, and a row without a destination are
    // failures. They must stay distinct from "[]", which reads as a table without routes: a caller
    // comparing before and after would otherwise take an unread table for an empty one.
    for (const char* bad : {"", "{}", "[1]", "[{\"gateway\":\"10.0.0.1\"}]"})
        EXPECT_FALSE(parse_ip_routes(bad, false)) << bad;
}

// A line counts only when the whole of it has the form of an add or a delete, so words around a
// command make it no command. The parsed route is in the same terms as the listing's, which is
// what lets route_names compare the two afterwards.
TEST(ProgramRoutes, OpenVpnRouteLinesByTheirWholeForm) {
    using R = std::optional<RouteLine>;
    // Type, protocol, scope and source stay blank, as these lines carry none of them.
    auto route = [](bool v6, std::string dst, std::string gw, std::string dev, std::string table,
                    std::optional<std::uint32_t> metric) {
        return SystemRoute{v6, "", std::move(dst), std::move(gw), std::move(dev), std::move(table), "", metric, "", ""};
    };
    // An empty parsed value means the line must be refused.
    struct Case {
        std::string line;
        R parsed;
    };
    // The accepted rows show the translation into ip's terms: "dev [NULL]" and a gateway of "::"
    // become empty, tables 0 and 254 become "main" while 100 stays "100", and a /32 is dropped
    // from a host. Metric -1 means none, but metric 0 is kept as a value. The refused rows include
    // an IPv6 destination in a v4 line, a length of 33, and a device name with a semicolon in it.
    const std::vector<Case> cases = {
        {"net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1",
         RouteLine{true, route(false, "198.51.100.9", "10.77.0.9", "", "main", {})}},
        {"net_route_v4_del: 0.0.0.0/0 via 10.77.0.2 dev eth0 table 254 metric 0",
         RouteLine{false, route(false, "default", "10.77.0.2", "eth0", "main", 0u)}},
        {"net_route_v6_add: 2001:db8::/64 via :: dev qirv-ovpn0 table 0 metric -1",
         RouteLine{true, route(true, "2001:db8::/64", "", "qirv-ovpn0", "main", {})}},
        {"net_route_v4_add: 10.0.0.0/8 via 10.8.0.1 dev [NULL] table 100 metric 7",
         RouteLine{true, route(false, "10.0.0.0/8", "10.8.0.1", "", "100", 7u)}},
        {"x net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1", std::nullopt},
        {"net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1 x", std::nullopt},
        {"net_route_v4_add: 2001:db8::/64 via 10.77.0.9 dev [NULL] table 0 metric -1", std::nullopt},
        {"net_route_v4_add: 198.51.100.9/33 via 10.77.0.9 dev [NULL] table 0 metric -1", std::nullopt},
        {"net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev a;b table 0 metric -1", std::nullopt},
        {"net_route_v4_best_gw query: dst 0.0.0.0", std::nullopt},
    };
    // Comparing the optionals covers accepted and refused lines alike; the line itself is printed
    // to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(parse_openvpn_route_line(c.line), c.parsed) << c.line;

    // What a line names matches the route as ip lists it.
    const SystemRoute listed{false, "", "198.51.100.9", "10.77.0.9", "eth0", "main", "", {}, "", ""};
    // The line had "dev [NULL]", so its device is blank and the listed eth0 does not stand in the
    // way.
    EXPECT_TRUE(route_names(listed, parse_openvpn_route_line(cases[0].line)->route));
    // Fields that are given must agree. Here the gateway differs in its last number, 8 against 9.
    EXPECT_FALSE(route_names(listed, route(false, "198.51.100.9", "10.77.0.8", "", "main", {})));
    // A metric of 5 does not name a route listed without one.
    EXPECT_FALSE(route_names(listed, route(false, "198.51.100.9", "10.77.0.9", "", "main", 5u)));
    // Only the family flag differs; equal text is not enough.
    EXPECT_FALSE(route_names(listed, route(true, "198.51.100.9", "10.77.0.9", "", "main", {})));
}

TEST(ProgramRoutes, RoutesNamedByTheirDestination) {
    EXPECT_EQ(route_to("10.77.0.5"), (SystemRoute{false, "", "10.77.0.5", "", "", "", "", {}, "", ""}));
    EXPECT_EQ(route_to("10.77.0.5/32"), (SystemRoute{false, "", "10.77.0.5", "", "", "", "", {}, "", ""}));
    EXPECT_EQ(route_to("0.0.0.0/0")->dst, "default");
    EXPECT_EQ(route_to("2001:db8::/32"), (SystemRoute{true, "", "2001:db8::/32", "", "", "", "", {}, "", ""}));
    // The length must be plain digits within the family's range, at most 32 or 128, with nothing
    // after it: a sign, a trailing space and an empty length are all refused.
    for (const char* bad : {"", "x", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/+8", "2001:db8::/129", "$(x)/`y`", "10.0.0.0/8 "})
        EXPECT_EQ(route_to(bad), std::nullopt) << bad;
    // The listed route has a gateway, a device, a metric and a table other than main, all of which
    // the destination leaves open. A blank table therefore matches table 100 too.
    const SystemRoute listed{false, "", "198.51.100.0/24", "10.77.0.2", "eth0", "100", "", 5u, "", ""};
    EXPECT_TRUE(route_names(listed, *route_to("198.51.100.0/24")));
}

// The first argument is the file's text now, the second its text before the program ran. Only text
// that starts with the mark counts as the program's, so a file somebody rewrote since is left to
// them.
TEST(ProgramRoutes, ResolvConfIsTheProgramsWhileItsMarkIsThere) {
    const std::string before = "nameserver 10.77.0.2\n";
    EXPECT_TRUE(resolv_conf_left_by_program("#@VPNC_GENERATED@ -- this file is generated by vpnc\nnameserver 10.10.0.1\n",
                                            before));
    // Unchanged text has nothing to put back.
    EXPECT_FALSE(resolv_conf_left_by_program(before, before));
    EXPECT_FALSE(resolv_conf_left_by_program("nameserver 192.0.2.53\n", before));  // someone else's since
    // The mark is there, but behind "# ", so the text does not begin with it.
    EXPECT_FALSE(resolv_conf_left_by_program("# #@VPNC_GENERATED@\nnameserver 1.1.1.1\n", before));
}

// Gives each test an empty directory of its own and a fake runner that answers the ip listings and
// logs what is run. A test sets the tables, calls begin, reports changes, sets the tables as they
// are afterwards, and then checks what put_back ran.
class ProgramChangesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what a run that never reached TearDown may have left under the same process id.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "vpnc");
        // A good listing without routes, so a test has to set the IPv4 table only.
        runner_->answer("ip -j -6 route show table all", output("[]"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Called again, it changes what later listings show; that is how a test moves from before the
    // program to after it.
    void tables(const std::string& v4) { runner_->answer("ip -j -4 route show table all", output(v4)); }
    SystemSteps steps() { return testing::fake_steps(runner_, "/usr/sbin/", ""); }

    // The commands put_back ran, without the listings.
    std::vector<std::string> ran() {
        // take() hands over the log and empties it. Listings are filtered out so that these tests
        // do not depend on how often the tables are read. Lines starting with "< " are a command's
        // input.
        std::vector<std::string> out;
        for (auto& line : runner_->take())
            if (line.find(" route show ") == std::string::npos) out.push_back(line);
        return out;
    }

    // The process id keeps test processes running at the same time out of each other's files.
    const fs::path dir_ = fs::path("/tmp") / ("qirv-changes-" + std::to_string(::getpid()));
    // Shared with the steps given to begin, so answers can still be changed while a ProgramChanges
    // is using them.
    std::shared_ptr<testing::FakeRunner> runner_ = std::make_shared<testing::FakeRunner>();
};

// Follows openvpn's own lines from begin to put_back. The undo is built twice: recorded() works
// from the lines and the earlier tables, while put_back also looks at the tables as they are by
// then.
TEST_F(ProgramChangesTest, WhatOpenVpnLeftGoesAndWhatItTookComesBack) {
    const std::string default_route = R"({"dst":"default","gateway":"10.77.0.2","dev":"eth0","flags":[]})";
    // Already there when openvpn tries to add the same route, so it must survive the cleanup.
    const std::string mine = R"({"dst":"10.1.0.0/16","gateway":"10.77.0.2","dev":"eth0","flags":[]})";
    tables("[" + default_route + "," + mine + "]");
    ProgramChanges::Setup setup;
    setup.tag = "ovpn";
    setup.routes_by_lines = true;
    // The tables must be set before this call, since they are what later changes are told from.
    auto changes = ProgramChanges::begin(setup, steps());
    for (const char* line : {"net_route_v4_add: 10.77.0.5/32 via 10.77.0.2 dev [NULL] table 0 metric -1",
                             "net_route_v4_add: 198.51.100.9/32 via 10.77.0.9 dev [NULL] table 0 metric -1",
                             "net_route_v4_add: 10.1.0.0/16 via 10.77.0.2 dev [NULL] table 0 metric -1",
                             "net_route_v4_add: 10.8.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1",
                             "net_route_v4_del: 10.8.0.0/24 via 10.8.0.1 dev [NULL] table 0 metric -1",
                             "net_route_v4_del: 0.0.0.0/0 via 10.77.0.2 dev [NULL] table 0 metric -1"})
        changes->route_line(*parse_openvpn_route_line(line));
    // A crash now would take away what it added and put the default back.
    auto recorded = changes->recorded();
    ASSERT_TRUE(recorded);
    // One batch only, as no IPv6 route was touched.
    ASSERT_EQ(recorded->commands.size(), 1u);
    // With -force, ip goes on after a line that fails, so a route already gone does not keep the
    // rest from being undone. The last "-" makes it read the lines from its input.
    EXPECT_EQ(recorded->commands[0].args, (std::vector<std::string>{"-4", "-force", "-batch", "-"}));
    // The deletes have no device because the lines said [NULL], but the default has eth0, which
    // comes from the listing at the start.
    EXPECT_EQ(recorded->commands[0].input, "route del 10.77.0.5 via 10.77.0.2 table main\n"
                                           "route del 198.51.100.9 via 10.77.0.9 table main\n"
                                           "route add default via 10.77.0.2 dev eth0 table main proto boot\n");

    // Killed: its server route and the LAN host route are still there, the
    // default is gone; someone else added a route meanwhile; 10.1.0.0/16
    // was there before (its add failed) and stays.
    tables("[" + mine +
           R"(,{"dst":"10.77.0.5","gateway":"10.77.0.2","dev":"eth0","flags":[]},
               {"dst":"198.51.100.9","gateway":"10.77.0.9","dev":"eth0","flags":[]},
               {"dst":"192.0.2.0/24","gateway":"10.77.0.3","dev":"eth0","flags":[]}])");
    // Drops the commands logged so far, so that ran() shows those of put_back alone.
    runner_->take();
    changes->put_back();
    EXPECT_EQ(ran(), (std::vector<std::string>{"ip -4 -force -batch -",
                                               "< route del 10.77.0.5 via 10.77.0.2 dev eth0 table main",
                                               "< route del 198.51.100.9 via 10.77.0.9 dev eth0 table main",
                                               "< route add default via 10.77.0.2 dev eth0 table main proto boot"}));
    // take() is used here instead of ran(), so this also shows that a second call does not even
    // list the tables.
    changes->put_back();
    EXPECT_EQ(runner_->take(), std::vector<std::string>{});  // once
}

// Here the reported routes are bare destinations, and no line tells that the default was taken.
// Besides routes, put_back has a file to restore and the script's notes to remove.
TEST_F(ProgramChangesTest, WhatVpncScriptLeftGoesWithItsResolvConfAndNotes) {
    const std::string default_route = R"({"dst":"default","gateway":"10.77.0.2","dev":"eth0","metric":100,"flags":[]})";
    tables("[" + default_route + "]");
    const auto resolv = dir_ / "resolv.conf";
    // The temporary stream closes at the end of the statement, so the text is on disk before begin
    // is called.
    std::ofstream(resolv) << "nameserver 10.77.0.2\n";
    ProgramChanges::Setup setup;
    setup.tag = "occ";
    setup.routes_by_lines = true;
    // Brings the earlier default back although no delete of it is ever reported, unlike in the
    // test above.
    setup.restore_default = true;
    setup.resolv_conf = resolv;
    setup.script_state_dir = dir_ / "vpnc";
    auto changes = ProgramChanges::begin(setup, steps());
    // The process id tells this run's notes from another's: they end in ".4242".
    changes->program_started(4242);
    // What our script names before vpnc-script routes it around the tunnel.
    for (const char* dst : {"10.77.0.5", "198.51.100.0/24", "2001:db8::/32"})
        changes->route_line(RouteLine{true, *route_to(dst)});
    auto recorded = changes->recorded();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->file, resolv.string());
    EXPECT_EQ(recorded->file_bytes, "nameserver 10.77.0.2\n");
    // One batch for each family, IPv4 first.
    ASSERT_EQ(recorded->commands.size(), 2u);
    // A bare destination gives no gateway or device to delete by. The default keeps its metric of
    // 100 from the first listing, without which it would come back with another priority.
    EXPECT_EQ(recorded->commands[0].input, "route del 10.77.0.5 table main\nroute del 198.51.100.0/24 table main\n"
                                           "route add default via 10.77.0.2 dev eth0 table main proto boot metric 100\n");
    EXPECT_EQ(recorded->commands[1].args, (std::vector<std::string>{"-6", "-force", "-batch", "-"}));
    EXPECT_EQ(recorded->commands[1].input, "route del 2001:db8::/32 table main\n");

    // Killed mid-script: the default it replaced is gone, its routes around
    // the tunnel, its copy of resolv.conf and its notes are left; a route
    // someone else added meanwhile stays.
    tables(R"([{"dst":"10.77.0.5","dev":"eth0","scope":"link","prefsrc":"10.77.0.1","flags":[]},
               {"dst":"198.51.100.0/24","gateway":"10.77.0.2","dev":"eth0","flags":[]},
               {"dst":"192.0.2.0/24","gateway":"10.77.0.2","dev":"eth0","flags":[]}])");
    // Starts with the mark, which is what allows put_back to replace the file.
    std::ofstream(resolv, std::ios::trunc) << "#@VPNC_GENERATED@ -- this file is generated by vpnc\nnameserver 10.10.0.1\n";
    for (const char* note : {"resolv.conf-backup.4242", "defaultroute.4242", "resolv.conf-backup.77"})
        std::ofstream(dir_ / "vpnc" / note) << "x";
    runner_->take();
    changes->put_back();
    // The first delete has no "via", as that route is listed without a gateway. 2001:db8::/32 was
    // reported but is not in the IPv6 listing, so no -6 batch is run.
    EXPECT_EQ(ran(), (std::vector<std::string>{
                         "ip -4 -force -batch -", "< route del 10.77.0.5 dev eth0 table main",
                         "< route del 198.51.100.0/24 via 10.77.0.2 dev eth0 table main",
                         "< route add default via 10.77.0.2 dev eth0 table main proto boot metric 100"}));
    std::ifstream in(resolv);
    std::stringstream text;
    text << in.rdbuf();
    // The file has its earlier bytes again, not merely the mark removed.
    EXPECT_EQ(text.str(), "nameserver 10.77.0.2\n");
    EXPECT_FALSE(fs::exists(dir_ / "vpnc" / "resolv.conf-backup.4242"));
    EXPECT_FALSE(fs::exists(dir_ / "vpnc" / "defaultroute.4242"));
    EXPECT_TRUE(fs::exists(dir_ / "vpnc" / "resolv.conf-backup.77"));  // another run's
}

// Covers when changes reach the crash record: the first at once, those right behind it together.
TEST_F(ProgramChangesTest, ABurstOfRoutesIsRecordedWholeOnceSettled) {
    tables("[]");
    auto record = std::make_shared<CrashRecord>();
    auto with_record = steps();
    with_record.record = record;
    ProgramChanges::Setup setup;
    setup.tag = "ovpn";
    setup.routes_by_lines = true;
    auto changes = ProgramChanges::begin(setup, with_record);
    // As long as nothing has changed there is nothing to undo, so there is no entry.
    EXPECT_TRUE(record->entries().empty());
    for (int i = 1; i <= 3; ++i)
        changes->route_line(*parse_openvpn_route_line("net_route_v4_add: 198.51.100." + std::to_string(i) +
                                                      "/32 via 10.77.0.9 dev [NULL] table 0 metric -1"));
    // Gives "?" unless there is exactly one entry with one command, so a wrong shape shows up as a
    // failed comparison instead of an index out of range.
    auto lines = [&] {
        auto entries = record->entries();
        return entries.size() == 1 && entries[0].second.commands.size() == 1 ? *entries[0].second.commands[0].input
                                                                               : std::string("?");
    };
    // All three routes were reported, but only the first has been written so far.
    EXPECT_EQ(lines(), "route del 198.51.100.1 via 10.77.0.9 table main\n");
    // Writes what was held back. The entry is replaced by the full one, since lines() still finds
    // just one.
    changes->settle();
    EXPECT_EQ(lines(), "route del 198.51.100.1 via 10.77.0.9 table main\nroute del 198.51.100.2 via 10.77.0.9 table "
                       "main\nroute del 198.51.100.3 via 10.77.0.9 table main\n");
    changes->put_back();
    // With the changes put back the entry goes too, or a later replay would undo them a second
    // time.
    EXPECT_TRUE(record->entries().empty());
}

// The listing fails at begin and works afterwards, so nothing tells whether a route seen later was
// there before.
TEST_F(ProgramChangesTest, UnknownTablesRemoveNothingButMarkedRoutes) {
    runner_->answer("ip -j -4 route show table all", output("", 1, "Cannot talk to rtnetlink"));
    ProgramChanges::Setup setup;
    setup.tag = "ovpn";
    setup.routes_by_lines = true;
    auto changes = ProgramChanges::begin(setup, steps());
    changes->route_line(*parse_openvpn_route_line("net_route_v4_add: 10.77.0.5/32 via 10.77.0.2 dev [NULL] table 0 metric -1"));
    tables(R"([{"dst":"10.77.0.5","gateway":"10.77.0.2","dev":"eth0","flags":[]}])");
    runner_->take();
    changes->put_back();
    EXPECT_EQ(ran(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qirv::vpn::in_process
