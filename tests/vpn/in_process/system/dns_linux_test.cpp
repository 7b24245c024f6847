#include "platform/files.h"
#include "vpn/in_process/system/crash_record.h"
#include "vpn/in_process/system/dns.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace qirv::vpn::in_process {
namespace {

namespace fs = std::filesystem;

class ResolvConf : public ::testing::Test {
protected:
    ResolvConf() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qirv-dns-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir);
        file = dir / "resolv.conf";
    }
    ~ResolvConf() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void put(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
    std::string get() { return platform::read_file(file).value(); }
    ino_t inode() {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_ino;
    }

    fs::path dir, file;
};

std::string ips_text(const std::vector<text::IpAddress>& ips) {
    std::string out;
    for (const auto& ip : ips) out += (out.empty() ? "" : " ") + ip.to_string();
    return out;
}

TEST_F(ResolvConf, TheUsersOwnBytesAreRecordedBeforeTheFileChanges) {
    const std::string original = "# mine\nnameserver 192.0.2.53\noptions edns0\n";
    put(original);
    auto record = std::make_shared<CrashRecord>();
    auto undo = apply_resolv_conf_dns(file, {{text::parse_ip("10.66.0.1").value()}}, record);
    ASSERT_TRUE(undo.has_value());
    auto entries = record->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.file, file.string());
    EXPECT_EQ(entries[0].second.file_bytes, original);
    // What a crash leaves, the replay puts back.
    RecordEntry left = entries[0].second;
    EXPECT_NE(get(), original);
    run_record_entry(left, SystemAccess{});
    EXPECT_EQ(get(), original);
    undo->run();
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(ResolvConf, SwappedInPlaceAndRestoredByteForByte) {
    const std::string original = "# written by hand\r\nsearch lan\nnameserver 192.168.1.1\n\n\toptions rotate\n"
                                 "nameserver fd00::1\nlast line without end";
    put(original);
    const ino_t before = inode();
    auto undo = apply_resolv_conf_dns(file, {{text::parse_ip("10.64.0.1").value(), text::parse_ip("fd00::53").value()}});
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(get(), "# written by hand\r\nsearch lan\nnameserver 10.64.0.1\n\n\toptions rotate\nlast line without end");
    EXPECT_EQ(inode(), before);
    undo->run();
    EXPECT_EQ(get(), original);
    EXPECT_EQ(inode(), before);

    // A longer file going back to a shorter one is cut to its old length.
    put("nameserver 1.1.1.1\n");
    auto undo2 = apply_resolv_conf_dns(
        file, {{text::parse_ip("10.64.0.1").value(), text::parse_ip("10.64.0.2").value(),
                text::parse_ip("10.64.0.3").value()}});
    ASSERT_TRUE(undo2.has_value());
    undo2->run();
    EXPECT_EQ(get(), "nameserver 1.1.1.1\n");
}

TEST_F(ResolvConf, SearchDomainsWhileUpAndTheFileByteForByteAfter) {
    const std::string original = "# mine\r\ndomain home.lan\nnameserver 192.0.2.53\noptions edns0\nsearch lan";
    put(original);
    auto record = std::make_shared<CrashRecord>();
    DnsSettings dns;
    dns.servers = {text::parse_ip("10.10.0.1").value(), text::parse_ip("fd00:10::1").value()};
    dns.domains = {"corp.example"};
    dns.ipv6 = true;
    auto undo = apply_resolv_conf_dns(file, dns, record);
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(get(), "# mine\r\nsearch corp.example lan\nnameserver 10.10.0.1\nnameserver fd00:10::1\noptions edns0\n");
    // A crash puts the file back as the undo does.
    ASSERT_EQ(record->entries().size(), 1u);
    EXPECT_EQ(record->entries()[0].second.file_bytes, original);
    undo->run();
    EXPECT_EQ(get(), original);
    EXPECT_TRUE(record->entries().empty());
}

// A later network of the tunnel writes its servers over the machine's own
// file, never over the servers written before it, and never puts the
// machine's servers back in between; the record's entry, which puts the
// machine's file back, stays as it was until the put-back has run. With no
// server to write, the machine's file goes back at once.
TEST_F(ResolvConf, ARewriteStartsFromTheMachinesFileUnderTheFirstRecordEntry) {
    const std::string original = "# mine\nnameserver 192.0.2.53\nsearch lan\n";
    put(original);
    auto record = std::make_shared<CrashRecord>();
    DnsSettings first;
    first.servers = {text::parse_ip("10.10.0.1").value()};
    first.domains = {"old.example"};
    auto set = override_resolv_conf(file, first, record);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(get(), "# mine\nnameserver 10.10.0.1\nsearch old.example lan\n");
    const auto entries = record->entries();
    ASSERT_EQ(entries.size(), 1u);

    DnsSettings next;
    next.servers = {text::parse_ip("10.20.0.1").value(), text::parse_ip("10.20.0.2").value()};
    next.domains = {"new.example"};
    EXPECT_TRUE(set->rewrite(next));
    EXPECT_EQ(get(), "# mine\nnameserver 10.20.0.1\nnameserver 10.20.0.2\nsearch new.example lan\n");
    EXPECT_EQ(record->entries(), entries);
    // What a crash now leaves puts the machine's file back.
    run_record_entry(entries[0].second, SystemAccess{});
    EXPECT_EQ(get(), original);
    EXPECT_TRUE(set->rewrite(next));

    EXPECT_FALSE(set->rewrite(DnsSettings{}));
    EXPECT_EQ(get(), original);
    EXPECT_TRUE(record->entries().empty());
    // Put back once: a put-back after it leaves the file alone.
    put("# changed since\n");
    set->put_back.run();
    EXPECT_FALSE(set->rewrite(next));
    EXPECT_EQ(get(), "# changed since\n");

    put(original);
    set = override_resolv_conf(file, first, record);
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->rewrite(next));
    set->put_back.run();
    EXPECT_EQ(get(), original);
    EXPECT_TRUE(record->entries().empty());
}

TEST_F(ResolvConf, NothingChangesWithoutIPv4ServersOrFile) {
    put("nameserver 1.1.1.1\n");
    EXPECT_FALSE(apply_resolv_conf_dns(file, {{text::parse_ip("fd00::53").value()}}).has_value());
    EXPECT_FALSE(apply_resolv_conf_dns(file, {}).has_value());
    EXPECT_EQ(get(), "nameserver 1.1.1.1\n");
    EXPECT_FALSE(apply_resolv_conf_dns(dir / "absent", {{text::parse_ip("10.64.0.1").value()}}).has_value());
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The files are read as they are found, a link followed; one that cannot
// be read, or should not be, names none.
TEST_F(ResolvConf, NameServersPastTheStubFromTheFiles) {
    put("nameserver 127.0.0.53\n");
    const fs::path published = dir / "upstream.conf";
    std::ofstream(published) << "nameserver 198.18.0.53\n";
    const fs::path link = dir / "resolv-link.conf";
    fs::create_symlink(file, link);
    const fs::path fifo = dir / "fifo.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir / "large.conf";
    std::ofstream(large) << std::string(RESOLV_CONF_MAX_SIZE, '#') << "\nnameserver 198.18.0.54\n";

    const auto found = ips_text(name_servers_past_stub_files(file, published));
    EXPECT_EQ(found, "198.18.0.53");
    EXPECT_EQ(ips_text(name_servers_past_stub_files(link, published)), "198.18.0.53");
    EXPECT_EQ(ips_text(name_servers_past_stub_files(file, dir / "absent")), "");
    EXPECT_EQ(ips_text(name_servers_past_stub_files(dir / "absent", published)), "");
    // Opening a FIFO would wait for a writer.
    EXPECT_EQ(ips_text(name_servers_past_stub_files(file, fifo)), "");
    EXPECT_EQ(ips_text(name_servers_past_stub_files(file, large)), "");
}

}  // namespace
}  // namespace qirv::vpn::in_process
