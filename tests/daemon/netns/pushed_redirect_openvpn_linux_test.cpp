// qirvvpnd as root runs Debian's openvpn against a server that pushes
// " redirect-gateway def1" (a blank before it). openvpn's pull-filter skips
// leading blanks, so a profile's `pull-filter ignore "redirect-gateway"`
// removes it: all of IPv4 stays off the tunnel, and traffic to an address
// the tunnel does not route goes around it. The control, without the filter:
// openvpn takes the option, and that traffic enters the tunnel. Either way
// the disconnect leaves the namespace as before the connect.

#include "case_names.h"
#include "hostile_servers.h"

namespace qirv::daemon {
namespace {

using namespace hostile;

struct PushedRedirectCase {
    const char* name;
    const char* profile_extra;
    bool all_v4;  // openvpn took the pushed option
};

void PrintTo(const PushedRedirectCase& c, std::ostream* os) { *os << c.name; }

class PushedRedirects : public HostileServers, public ::testing::WithParamInterface<PushedRedirectCase> {
protected:
    // Counts, in the server's namespace, the datagrams to AROUND_TUNNEL that
    // arrive through the tunnel rather than on the plain link.
    void count_tunnelled() {
        write_text(dir_ / "probe.nft", "table inet qirv_redirect_probe {\n chain input {\n"
                                       "  type filter hook input priority 0; policy accept;\n"
                                       "  iifname != \"" + nn::server_link() + "\" ip daddr " +
                                           AROUND_TUNNEL + " udp dport " + std::to_string(COUNTED_PORT) +
                                           " counter\n }\n}\n");
        ASSERT_EQ(nn::run(server_.exec({"nft", "-f", (dir_ / "probe.nft").string()})), 0);
    }
    int tunnelled() {
        const auto out = dir_ / "probe.txt";
        fs::remove(out);
        nn::run(server_.exec({"nft", "list", "table", "inet", "qirv_redirect_probe"}), out.string());
        const auto text = e2e::read_text(out);
        const auto at = text.find("counter packets ");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 16);
    }
};

TEST_P(PushedRedirects, OpenVpnsOwnAnswerDecidesWhetherAllOfIpv4EntersTheTunnel) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_openvpn_server(1194, "10.8.0.0", {" redirect-gateway def1"}));
    ASSERT_NO_FATAL_FAILURE(count_tunnelled());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const std::string before = snapshot();

    ASSERT_EQ(connect_as(NOBODY, openvpn(profile(remote(1194), c.profile_extra))), "ok") << log_tail();
    const std::string now = routes();
    const auto path = output_of(client_.exec({"ip", "-4", "route", "get", AROUND_TUNNEL}));
    const bool halves = now.find("0.0.0.0/1 dev qirv-ovpn0") != std::string::npos &&
                        now.find("128.0.0.0/1 dev qirv-ovpn0") != std::string::npos;
    EXPECT_EQ(halves, c.all_v4) << now << log_tail();
    EXPECT_EQ(path.find(" dev qirv-ovpn0 ") != std::string::npos, c.all_v4) << path;
    // The datagrams reach the server either way; through the tunnel only
    // where openvpn took the option.
    EXPECT_EQ(datagrams_around(), 5);
    EXPECT_EQ(tunnelled(), c.all_v4 ? 5 : 0) << path;
    // The tunnel carries what the server routes through it.
    EXPECT_TRUE(eventually([&] { return ping(THROUGH_TUNNEL); }, 20ms)) << "the tunnel carries nothing\n" << log_tail();
    disconnect();
    expect_as_before(before, "the disconnect");
}

const PushedRedirectCase PUSHED_REDIRECT_CASES[] = {
    {"removed_by_the_profiles_pull_filter", "pull-filter ignore \"redirect-gateway\"\n", false},
    {"control_taken_without_the_filter", "", true},
};

INSTANTIATE_TEST_SUITE_P(Profiles, PushedRedirects, ::testing::ValuesIn(PUSHED_REDIRECT_CASES), test_names::by_name);

}  // namespace
}  // namespace qirv::daemon
