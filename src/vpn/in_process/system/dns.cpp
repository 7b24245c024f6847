/*
 * Puts a tunnel's DNS servers in force and keeps what is needed to undo that: netsh commands for
 * Windows adapters, an in-place rewrite of resolv.conf for Linux. Both paths first capture the
 * machine's own settings, add them to the crash record when there is one, and only then change the
 * system; the undo restores first and drops the record entry last. The Linux state sits in one
 * shared object, so a later network can rewrite the file from the same original bytes. The rest
 * reads resolv.conf to find out whether lookups go only to a local stub, and if so sends them to
 * the name servers behind it.
 */
#include "vpn/in_process/system/dns.h"

#include "core/log.h"
#include "platform/files.h"
#include "text/ascii.h"
#include "text/host_name.h"
#include "vpn/in_process/system/crash_record.h"

#include <algorithm>
#include <memory>

namespace qirv::vpn::in_process {
namespace {

const log::Target log_dns{"qirv_lib::vpn::in_process::dns"};

Result<platform::ProcessOutput> run_dns_netsh(const SystemAccess& access, std::vector<std::string> args) {
    return run_system_command(access, log_dns, "VPN: ", "netsh", std::move(args));
}

using Args = std::vector<std::string>;

// netsh's primary server first, then index=2, 3, ...
std::vector<Args> set_servers_args(const std::string& adapter, const std::vector<std::string>& servers) {
    // The caller must pass at least one server, as servers[0] is read unchecked.
    const std::string name = "name=" + adapter;
    std::vector<Args> out = {{"interface", "ipv4", "set", "dnsservers", name, "static", servers[0], "primary"}};
    for (std::size_t k = 1; k < servers.size(); ++k)
        out.push_back({"interface", "ipv4", "add", "dnsservers", name, servers[k], "index=" + std::to_string(k + 1)});
    return out;
}

void run_all(const SystemAccess& access, std::vector<Args> commands) {
    // Results are dropped on purpose: a command that fails for one adapter does not keep the
    // remaining commands from running.
    for (auto& args : commands) (void)run_dns_netsh(access, std::move(args));
}

}  // namespace

std::vector<std::string> server_texts(const std::vector<text::IpAddress>& servers, bool ipv6) {
    std::vector<std::string> out;
    for (const auto& a : servers)
        if (a.is_v4() || ipv6) out.push_back(a.to_string());
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

std::vector<std::string> parse_name_server_value(std::string_view value) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ',' || value[i] == ' ' || value[i] == '\t' || value[i] == '\0')) ++i;
        std::size_t start = i;
        while (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t' && value[i] != '\0') ++i;
        // Only reached with an empty token when trailing separators ran to the end of the value;
        // the outer loop then stops.
        if (i == start) continue;
        auto ip = text::parse_ip(value.substr(start, i - start));
        // Writing the parsed address back as text gives the same form as server_texts, which the
        // comparison of fixed servers in apply_windows_dns relies on.
        if (ip && ip->is_v4()) out.push_back(ip->to_string());
    }
    return out;
}

// Each early return happens before the first netsh command, so nothing returned means nothing was
// changed.
std::optional<UndoAction> apply_windows_dns(const std::vector<text::IpAddress>& dns, const AdapterLister& lister,
                                            const SystemAccess& access) {
    if (dns.empty()) return std::nullopt;
    auto listed = lister();
    if (!listed) {
        log_dns.warn("VPN: could not list the network adapters ({}); DNS is not overridden", listed.error().message);
        return std::nullopt;
    }
    std::vector<DnsAdapter> adapters;
    for (auto& a : *listed)
        if (!text::equals_ignoring_ascii_case(a.name, "loopback pseudo-interface 1")) adapters.push_back(std::move(a));
    if (adapters.empty()) {
        log_dns.warn("VPN: no connected network adapter found; DNS is not overridden");
        return std::nullopt;
    }
    // IPv6 servers are left out here by the default argument, so a list of IPv6 servers alone
    // leaves the adapters untouched.
    const std::vector<std::string> servers = server_texts(dns);
    if (servers.empty()) return std::nullopt;

    // Fixed servers equal to the tunnel's are what a run that ended without
    // its undo left behind: such an adapter goes back to DHCP, as it was
    // before that run.
    for (auto& a : adapters)
        if (a.static_servers == servers) a.static_servers.clear();

    std::vector<std::string> names;
    for (const auto& a : adapters) names.push_back(a.name);
    log_dns.info("VPN: Windows DNS — adapters={} dns={}", quoted_list(names), quoted_list(servers));
    // The way back is recorded before anything changes, for a crash.
    std::optional<CrashRecord::Id> id;
    if (access.record) {
        RecordEntry e;
        e.kind = std::string(RECORD_DNS);
        // The entry holds the same commands that the undo runs, built after the leftover servers
        // were cleared above, so recovery after a crash and a normal undo lead to the same state.
        for (auto& args : windows_dns_restore_args(adapters)) e.commands.push_back({"netsh", std::move(args), std::nullopt});
        id = access.record->add(std::move(e));
    }
    for (const auto& a : adapters) run_all(access, set_servers_args(a.name, servers));
    // The undo owns the adapter list, which is moved in only after the loop above has used it. It
    // restores before it removes the entry: should the process die in between, the entry is still
    // there to finish the job.
    return UndoAction([adapters = std::move(adapters), access, id] {
        restore_windows_dns(adapters, access);
        if (access.record && id) access.record->remove(*id);
    });
}

std::vector<std::vector<std::string>> windows_dns_restore_args(const std::vector<DnsAdapter>& adapters) {
    std::vector<Args> out;
    for (const auto& a : adapters) {
        if (a.static_servers.empty()) {
            out.push_back({"interface", "ipv4", "set", "dnsservers", "name=" + a.name, "dhcp"});
        } else {
            auto set = set_servers_args(a.name, a.static_servers);
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    return out;
}

void restore_windows_dns(const std::vector<DnsAdapter>& adapters, const SystemAccess& access) {
    run_all(access, windows_dns_restore_args(adapters));
    // This only chooses the wording of the log line; the commands have already run.
    bool all_dhcp = true;
    for (const auto& a : adapters)
        if (!a.static_servers.empty()) all_dhcp = false;
    if (all_dhcp)
        log_dns.info("VPN: Windows DNS restored to DHCP");
    else
        log_dns.info("VPN: Windows DNS restored to the earlier servers (DHCP where it was)");
}

// Tunnel domains are taken first, so when space runs out it is the machine's own that give way.
std::vector<std::string> search_list(const std::vector<std::string>& tunnel, const std::vector<std::string>& machine) {
    std::vector<std::string> out;
    std::size_t length = 0;
    std::size_t beyond = 0;
    auto take = [&](const std::string& domain, bool tunnels) {
        for (const auto& d : out)
            if (text::same_host_name(d, domain)) return;
        // The length counts the blank between names but not the "search" keyword. Three domains of
        // 100 characters come to 100, 201 and 302, so the third is over 255 and left out; a
        // shorter one after it may still fit, since a refused domain does not end the loop.
        const std::size_t longer = length + (out.empty() ? 0 : 1) + domain.size();
        if (out.size() == RESOLV_CONF_SEARCH_DOMAINS || longer > RESOLV_CONF_SEARCH_LENGTH) {
            // The flag adds 1 for a tunnel domain and 0 for a machine one, so the warning counts
            // just the tunnel's.
            beyond += tunnels;
            return;
        }
        out.push_back(domain);
        length = longer;
    };
    for (const auto& d : tunnel) take(d, true);
    if (beyond) log_dns.warn("VPN: {} search domain(s) beyond what the resolver reads left out", beyond);
    // Without one of the tunnel's, the file's own list stays as it is.
    if (out.empty()) return out;
    for (const auto& d : machine) take(d, false);
    return out;
}

namespace {

// The keyword a resolv.conf line begins with after blanks ("nameserver",
// "search", ...), and the fields after it.
struct ConfLine {
    std::string_view keyword;
    std::vector<std::string_view> fields;
};

// The keyword and fields are views into the line, so the text behind it must outlive the result. A
// blank line gives an empty keyword, which matches none of the keywords the callers look for.
ConfLine conf_line(std::string_view line) {
    auto fields = text::split_fields(line);
    if (fields.empty()) return {};
    const std::string_view keyword = fields.front();
    fields.erase(fields.begin());
    return {keyword, std::move(fields)};
}

}  // namespace

std::string rewrite_resolv_conf(std::string_view original, const std::vector<std::string>& servers,
                                const std::vector<std::string>& domains) {
    std::string name_servers;
    for (std::size_t i = 0; i < servers.size() && i < RESOLV_CONF_NAME_SERVERS; ++i)
        name_servers += "nameserver " + servers[i] + "\n";
    std::string search;
    if (!domains.empty()) {
        // The resolver takes the last search or domain line of the file.
        std::vector<std::string> own;
        for (std::string_view line : text::split_lines(original)) {
            auto l = conf_line(line);
            // Assigning rather than appending makes each later line replace the earlier one.
            if (l.keyword == "search" || l.keyword == "domain") own.assign(l.fields.begin(), l.fields.end());
        }
        for (const auto& d : search_list(domains, own)) search += (search.empty() ? "search " : " ") + d;
        if (!search.empty()) search += "\n";
    }
    std::string out;
    bool servers_placed = false;
    // With no search line to write, this counts as placed from the start, so nothing is appended
    // at the end and the file's own search and domain lines are copied through.
    bool search_placed = search.empty();
    std::size_t pos = 0;
    while (pos < original.size()) {
        std::size_t end = original.find('\n', pos);
        // A line keeps its newline, so copied lines stay byte for byte the same, including a last
        // line without one.
        end = end == std::string_view::npos ? original.size() : end + 1;
        const std::string_view line = original.substr(pos, end - pos);
        pos = end;
        const std::string_view keyword = conf_line(line).keyword;
        if (keyword == "nameserver") {
            if (!servers_placed) out += name_servers;
            servers_placed = true;
        } else if (!search.empty() && (keyword == "search" || keyword == "domain")) {
            if (!search_placed) out += search;
            search_placed = true;
        } else {
            out.append(line);
        }
    }
    if (!servers_placed || !search_placed) {
        // A last line without a newline would otherwise run together with the first appended line.
        if (!out.empty() && out.back() != '\n') out += '\n';
        if (!servers_placed) out += name_servers;
        if (!search_placed) out += search;
    }
    return out;
}

namespace {

// resolv.conf while a tunnel overrides it: the file's own bytes, recorded
// for a crash before the first write, and what each later write starts from.
struct ResolvConfOverride {
    std::filesystem::path path;
    // The file's bytes from before the first override. They are never updated, so rewrites do not
    // pile up and put_back can restore them exactly.
    std::string machine;
    std::shared_ptr<CrashRecord> record;
    // Set only when there is a record, so put_back can use record without a null check of its own.
    std::optional<CrashRecord::Id> id;
    // Becomes false only after the machine's bytes were written back; from then on rewrite and
    // put_back do nothing.
    bool in_force = true;

    bool write(const std::vector<std::string>& servers, const DnsSettings& dns) {
        if (auto w = platform::write_file_in_place(path, rewrite_resolv_conf(machine, servers, dns.domains)); !w) {
            log_dns.warn("VPN: cannot write {}: {}; DNS is not overridden", path.string(), w.error().message);
            return false;
        }
        log_dns.info("VPN: Linux DNS \xe2\x80\x94 file={} dns={} domains={}", path.string(), quoted_list(servers),
                     dns.domains.size());
        return true;
    }

    bool rewrite(const DnsSettings& dns) {
        // Once the machine's settings are back, a late rewrite must not override them again: no
        // undo would be left to follow it.
        if (!in_force) return false;
        const auto servers = server_texts(dns.servers, dns.ipv6);
        if (!servers.empty() && write(servers, dns)) return true;
        // A write that failed half-way must not leave a broken file behind.
        put_back();
        return false;
    }

    // May be called more than once: by a failed write, a failed rewrite and the undo. Only the
    // first call that succeeds has an effect.
    void put_back() {
        if (!in_force) return;
        if (auto w = platform::write_file_in_place(path, machine); !w) {
            log_dns.warn("VPN: cannot restore {}: {}", path.string(), w.error().message);
            // in_force and the crash entry both stay as they are, so a later call can try again
            // and the recorded bytes are not lost.
            return;
        }
        in_force = false;
        if (id) record->remove(*id);
        log_dns.info("VPN: Linux DNS restored");
    }
};

// This machine: loopback, or unspecified, which resolvers read as this
// machine too.
bool this_machine(const text::IpAddress& a) {
    if (a.is_v4()) return a.bytes[0] == 127 || a == text::IpAddress::v4(0, 0, 0, 0);
    for (std::size_t i = 0; i < 15; ++i)
        if (a.bytes[i] != 0) return false;
    // With the first 15 bytes zero, a last byte of 0 is the unspecified address :: and 1 is the
    // loopback address ::1.
    return a.bytes[15] <= 1;
}

// A file's text, or nothing when it cannot be read. Links are followed
// (resolv.conf often is one); what they lead to must be a regular file of
// bounded size, never a FIFO that would hold the lookup.
std::string read_conf(const std::filesystem::path& path) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    if (ec) return {};
    auto text = platform::read_regular_file(target, RESOLV_CONF_MAX_SIZE);
    return text ? std::move(*text) : std::string();
}

// Lookups with the name servers past the local stub of the moment.
class PastLocalStub final : public HostResolver {
public:
    asio::awaitable<LookupResult> resolve(std::string host_port) override {
        ResolverSettings settings;
        // The files are read again for every lookup, so a change of network is noticed without
        // making a new resolver.
        for (const auto& ip : system_name_servers_past_stub()) settings.name_servers.push_back({ip, 53, 0});
        if (!settings.name_servers.empty()) {
            log_dns.debug("VPN: a lockdown of ours is in force: '{}' is looked up past the local stub", host_port);
            co_return co_await system_resolver(std::move(settings))->resolve(std::move(host_port));
        }
        // Read before the lookup suspends, so the answer is judged by the resolv.conf seen when
        // the question was asked, not by one rewritten in the meantime.
        const bool stub_only = system_names_only_local_stubs();
        auto answer = co_await system_resolver()->resolve(std::move(host_port));
        co_return stub_only ? past_a_blocked_stub(std::move(answer)) : std::move(answer);
    }

private:
    // A stub with no upstream for us to ask sends its own queries unmarked,
    // and the lockdown drops them: its failure or refusal is no answer from
    // any name server, not one of the name server's. Its "no such name"
    // stands (its own data or cache).
    static LookupResult past_a_blocked_stub(LookupResult a) {
        if (a) return a;
        const auto kind = a.error().kind;
        // Only these two kinds are turned into NoAnswer; other failures pass through unchanged.
        if (kind != LookupFailure::ServerFailure && kind != LookupFailure::Refused) return a;
        log_dns.debug("VPN: the local stub could not ask past the lockdown ({})", a.error().text());
        return lookup_error(LookupFailure::NoAnswer);
    }
};

}  // namespace

std::optional<DnsInForce> override_resolv_conf(const std::filesystem::path& path, const DnsSettings& dns,
                                               std::shared_ptr<CrashRecord> record) {
    const std::vector<std::string> servers = server_texts(dns.servers, dns.ipv6);
    if (servers.empty()) return std::nullopt;
    auto original = platform::read_file(path);
    if (!original) {
        log_dns.warn("VPN: cannot read {}: {}; DNS is not overridden", path.string(), original.error().message);
        return std::nullopt;
    }
    // Shared by the rewrite and put_back functions below, so the original bytes live as long as
    // either of them does and both see the same in_force flag.
    auto file = std::make_shared<ResolvConfOverride>();
    file->path = path;
    file->machine = std::move(*original);
    file->record = std::move(record);
    // The user's own file is recorded before it changes: a crash must never
    // leave the tunnel's lines to be taken for the originals.
    if (file->record) {
        RecordEntry e;
        e.kind = std::string(RECORD_DNS);
        e.file = path.string();
        e.file_bytes = file->machine;
        file->id = file->record->add(std::move(e));
    }
    if (!file->write(servers, dns)) {
        // The failed write may have cut the file short, so the original bytes go back; when that
        // works, the new crash entry is removed as well.
        file->put_back();
        return std::nullopt;
    }
    DnsInForce set;
    set.rewrite = [file](const DnsSettings& next) { return file->rewrite(next); };
    set.put_back = UndoAction([file] { file->put_back(); });
    return set;
}

std::optional<UndoAction> apply_resolv_conf_dns(const std::filesystem::path& path, const DnsSettings& dns,
                                                std::shared_ptr<CrashRecord> record) {
    auto set = override_resolv_conf(path, dns, std::move(record));
    if (!set) return std::nullopt;
    // The rewrite function is dropped here, but the undo keeps its own hold on the shared state.
    return std::move(set->put_back);
}

std::vector<text::IpAddress> resolv_conf_name_servers(std::string_view text) {
    std::vector<text::IpAddress> out;
    for (std::string_view line : text::split_lines(text)) {
        const auto l = conf_line(line);
        if (l.keyword != "nameserver" || l.fields.empty()) continue;
        auto ip = text::parse_ip(l.fields.front());
        // The linear search keeps the file's order while dropping repeats; the list is as short as
        // the file's name-server lines.
        if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    return out;
}

namespace {

bool only_local_stubs(std::string_view resolv_conf) {
    const auto named = resolv_conf_name_servers(resolv_conf);
    // The check for an empty list is needed because all_of is true for one: a file that names no
    // server would otherwise pass as a local stub.
    return !named.empty() && std::all_of(named.begin(), named.end(), this_machine);
}

}  // namespace

bool names_only_local_stubs(const std::filesystem::path& resolv_conf) {
    return only_local_stubs(read_conf(resolv_conf));
}

std::vector<text::IpAddress> name_servers_past_stub(std::string_view resolv_conf, std::string_view published) {
    if (!only_local_stubs(resolv_conf)) return {};
    std::vector<text::IpAddress> out;
    for (const auto& ip : resolv_conf_name_servers(published))
        if (!this_machine(ip) && out.size() < RESOLV_CONF_NAME_SERVERS) out.push_back(ip);
    return out;
}

std::vector<text::IpAddress> name_servers_past_stub_files(const std::filesystem::path& resolv_conf,
                                                          const std::filesystem::path& published) {
    return name_servers_past_stub(read_conf(resolv_conf), read_conf(published));
}

std::shared_ptr<HostResolver> resolver_past_local_stub() { return std::make_shared<PastLocalStub>(); }

}  // namespace qirv::vpn::in_process
