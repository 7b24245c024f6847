/*
 * Rewrites an OpenVPN profile into a canonical one made of listed directives and key blocks, then
 * puts looked-up addresses in place of its host names. Reader goes through the text once:
 * directive() checks a line against DIRECTIVES, open_block() copies key armour, and
 * connection_block() reads directives up to its closing tag. Each host is recorded with the index
 * of the output line that names it. Addresser finds the lines to rewrite by those indexes, so the
 * canonical lines must not be inserted, removed or reordered between the two passes.
 */
#include "vpn/in_process/external/openvpn/openvpn_profile.h"

#include "text/host_name.h"
#include "text/ip.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace qirv::vpn::in_process {
namespace {

// ---- words ----

struct Word {
    // Without its surrounding quotes, and never empty once split_words returns it.
    std::string text;
    // Kept because many argument checks take bare words only: host_arg refuses a host name in
    // quotes, while text_arg takes either form.
    bool quoted = false;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// What a bare word may hold: nothing openvpn reads as a quote, escape,
// comment or tag.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '/' || c == '+' || c == '=' || c == '@' || c == '-';
}

// Inside double quotes blanks and commas too (a certificate subject).
bool quoted_char(char c) { return word_char(c) || c == ' ' || c == ','; }

std::string at_line(std::size_t n) { return fmt::format("profile line {}: ", n); }

// A name safe to repeat in a message, or nothing.
bool nameable(std::string_view name) {
    // Keeps arbitrary profile text out of error messages. directive() also uses it as its first
    // filter, so a name with a capital letter is refused before any table is searched.
    if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Splits a trimmed, non-empty line into words. A quoted word has no quote
// or backslash inside and a blank (or the end) after it.
Result<std::vector<Word>> split_words(std::string_view line, std::size_t n) {
    // For example, verify-x509-name "CN=a, O=b" subject gives three words, the second marked as
    // quoted and holding its comma and blank.
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (blank(line[i])) {
            ++i;
            continue;
        }
        Word w;
        if (line[i] == '"') {
            const auto close = line.find('"', i + 1);
            if (close == std::string_view::npos) return err(at_line(n) + "a quote is not closed");
            w.text = std::string(line.substr(i + 1, close - i - 1));
            w.quoted = true;
            // An empty pair of quotes is refused here, and a bare word has at least one character,
            // so the checks never meet an empty argument.
            if (w.text.empty() || !std::all_of(w.text.begin(), w.text.end(), quoted_char))
                return err(at_line(n) + "a quoted argument holds a character that is not allowed");
            i = close + 1;
            if (i < line.size() && !blank(line[i])) return err(at_line(n) + "a quote must be followed by a blank");
        } else {
            while (i < line.size() && !blank(line[i])) {
                // This also refuses a quote in the middle of a word and a comment after a
                // directive: "nobind # x" fails at the #.
                if (!word_char(line[i])) return err(at_line(n) + "holds a character that is not allowed");
                w.text += line[i++];
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

// ---- argument kinds ----

bool digits(std::string_view s, std::size_t max_len = 10) {
    // Ten digits at most always fit the 64-bit result of std::stoull, so the conversions after
    // this check cannot throw.
    return !s.empty() && s.size() <= max_len &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool uint_arg(const Word& w) {
    if (w.quoted || !digits(w.text)) return false;
    // The bound is the largest signed 32-bit value: 2147483647 passes, 2147483648 is refused.
    return std::stoull(w.text) <= 0x7fffffffull;
}

bool port_arg(const Word& w) {
    if (w.quoted || !digits(w.text, 5)) return false;
    // Five digits can still be out of range, so the value is tested as well: 65535 passes, 65536
    // and 0 do not. directive() relies on this when it casts the port to 16 bits.
    const auto v = std::stoul(w.text);
    return v >= 1 && v <= 65535;
}

bool host_arg(const Word& w) {
    return !w.quoted && (text::parse_ip(w.text).has_value() || text::is_host_name(w.text));
}

bool ipv4_arg(const Word& w) {
    auto ip = text::parse_ip(w.text);
    return !w.quoted && ip && ip->is_v4();
}

// A cipher, digest or list of them ("AES-256-GCM:CHACHA20-POLY1305").
bool algorithm_arg(const Word& w) {
    // Narrower than word_char: '/', '+', '=' and '@' are refused here, and so is a dash at the
    // start.
    if (w.quoted || w.text.empty() || w.text.front() == '-') return false;
    return std::all_of(w.text.begin(), w.text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == ':' || c == '.';
    });
}

// An OpenSSL cipher string: a bare word of the allowed characters.
bool bare_arg(const Word& w) { return !w.quoted && !w.text.empty() && w.text.front() != '-'; }

// Free text, quoted or not (a subject, an option name to filter).
bool text_arg(const Word& w) { return !w.text.empty() && w.text.front() != '-'; }

bool env_name_arg(const Word& w) {
    return !w.quoted && !w.text.empty() && std::all_of(w.text.begin(), w.text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool hex_arg(const Word& w) {
    // Eight hex digits at most, which is a 32-bit value.
    return !w.quoted && !w.text.empty() && w.text.size() <= 8 && std::all_of(w.text.begin(), w.text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool one_of(const Word& w, std::span<const std::string_view> set) {
    // A quoted word never matches, and case counts: dev "tun" and dev TUN are both refused.
    return !w.quoted && std::find(set.begin(), set.end(), w.text) != set.end();
}
bool one_of(const Word& w, std::initializer_list<std::string_view> set) {
    // The span points into the caller's braced list, which lives until the call ends; nothing
    // keeps the span after that.
    return one_of(w, std::span<const std::string_view>(set.begin(), set.size()));
}

// The next hops a route may name: openvpn's own, never an address.
constexpr std::array<std::string_view, 3> ROUTE_GATEWAYS = {"vpn_gateway", "net_gateway", "remote_host"};

// A protocol's family: "udp4", "tcp4-client" take IPv4 only.
AddressFamily family_of(std::string_view proto) {
    // Meant for names from PROTOS, none of which holds both digits: "tcp6-client" gives V6, and
    // "udp" gives Any.
    if (proto.find('4') != std::string_view::npos) return AddressFamily::V4;
    if (proto.find('6') != std::string_view::npos) return AddressFamily::V6;
    return AddressFamily::Any;
}

constexpr std::array<std::string_view, 9> PROTOS = {"udp",  "udp4",       "udp6",        "tcp",        "tcp4",
                                                    "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};

// ---- directives ----

using Args = std::span<const Word>;
using Check = bool (*)(Args);

// The values are bits, so directive() can test a place with &: a TOP directive inside a block
// gives 1 & 2 = 0 and is refused, while one marked BOTH gives 3 & 2 = 2 and passes.
enum Where : unsigned { TOP = 1, CONNECTION = 2, BOTH = 3 };

// One allowed directive. directive() tests the place, then the number of arguments, then calls the
// check, so a check may read its first min_args arguments without looking at the size.
struct DirectiveSpec {
    std::string_view name;
    // Both bounds are inclusive and do not count the directive's name.
    std::size_t min_args, max_args;
    Check check;  // null: no arguments to check
    unsigned where = TOP;
    // On another system the line is still checked in full, then left out with a note instead of
    // refused.
    bool windows_only = false;
};

bool all(Args a, bool (*each)(const Word&)) { return std::all_of(a.begin(), a.end(), each); }

// A name without a row is refused, so adding a row is what lets a directive reach openvpn. Options
// that run commands, such as up or plugin, have none. A check must test the size before it reads
// an optional argument, since only min_args are sure to be there.
const std::array DIRECTIVES = std::to_array<DirectiveSpec>({
    {"client", 0, 0, nullptr},
    {"tls-client", 0, 0, nullptr},
    {"pull", 0, 0, nullptr},
    {"dev", 1, 1, [](Args a) { return one_of(a[0], {"tun"}); }},
    {"proto", 1, 1, [](Args a) { return one_of(a[0], PROTOS); }, BOTH},
    {"remote", 1, 3,
     [](Args a) {
         // The size tests come first in each pair, so "remote host" never reads a[1] or a[2].
         return host_arg(a[0]) && (a.size() < 2 || port_arg(a[1])) && (a.size() < 3 || one_of(a[2], PROTOS));
     },
     BOTH},
    {"remote-random", 0, 0, nullptr},
    {"resolv-retry", 1, 1, [](Args a) { return one_of(a[0], {"infinite"}) || uint_arg(a[0]); }},
    {"nobind", 0, 0, nullptr, BOTH},
    {"float", 0, 0, nullptr, BOTH},
    {"persist-key", 0, 0, nullptr},
    {"persist-tun", 0, 0, nullptr},
    {"remote-cert-tls", 1, 1, [](Args a) { return one_of(a[0], {"server", "client"}); }},
    {"remote-cert-ku", 1, 6, [](Args a) { return all(a, hex_arg); }},
    {"remote-cert-eku", 1, 1, [](Args a) { return text_arg(a[0]); }},
    {"verify-x509-name", 1, 2,
     [](Args a) { return text_arg(a[0]) && (a.size() < 2 || one_of(a[1], {"subject", "name", "name-prefix"})); }},
    {"cipher", 1, 1, [](Args a) { return algorithm_arg(a[0]); }},
    {"data-ciphers", 1, 1, [](Args a) { return algorithm_arg(a[0]); }},
    {"data-ciphers-fallback", 1, 1, [](Args a) { return algorithm_arg(a[0]); }},
    {"auth", 1, 1, [](Args a) { return algorithm_arg(a[0]); }},
    {"tls-version-min", 1, 2,
     [](Args a) {
         return one_of(a[0], {"1.0", "1.1", "1.2", "1.3"}) && (a.size() < 2 || one_of(a[1], {"or-highest"}));
     }},
    {"tls-version-max", 1, 1, [](Args a) { return one_of(a[0], {"1.0", "1.1", "1.2", "1.3"}); }},
    {"tls-cipher", 1, 1, [](Args a) { return bare_arg(a[0]); }},
    {"reneg-sec", 1, 2, [](Args a) { return all(a, uint_arg); }},
    {"keepalive", 2, 2, [](Args a) { return all(a, uint_arg); }},
    {"ping", 1, 1, [](Args a) { return uint_arg(a[0]); }},
    {"ping-restart", 1, 1, [](Args a) { return uint_arg(a[0]); }},
    {"ping-timer-rem", 0, 0, nullptr},
    {"tun-mtu", 1, 1, [](Args a) { return uint_arg(a[0]); }, BOTH},
    {"mssfix", 0, 2,
     [](Args a) { return a.empty() || (uint_arg(a[0]) && (a.size() < 2 || one_of(a[1], {"mtu", "fixed"}))); }, BOTH},
    {"fragment", 1, 2, [](Args a) { return uint_arg(a[0]) && (a.size() < 2 || one_of(a[1], {"mtu"})); }, BOTH},
    {"comp-lzo", 0, 1, [](Args a) { return a.empty() || one_of(a[0], {"yes", "no", "adaptive"}); }},
    {"compress", 0, 1,
     [](Args a) { return a.empty() || one_of(a[0], {"lzo", "lz4", "lz4-v2", "stub", "stub-v2", "migrate"}); }},
    {"allow-compression", 1, 1, [](Args a) { return one_of(a[0], {"yes", "no", "asym"}); }},
    {"mute", 1, 1, [](Args a) { return uint_arg(a[0]); }},
    {"mute-replay-warnings", 0, 0, nullptr},
    {"explicit-exit-notify", 0, 1, [](Args a) { return a.empty() || uint_arg(a[0]); }, BOTH},
    {"auth-nocache", 0, 0, nullptr},
    {"auth-retry", 1, 1, [](Args a) { return one_of(a[0], {"none", "nointeract"}); }},
    {"connect-retry", 1, 2, [](Args a) { return all(a, uint_arg); }, BOTH},
    {"connect-retry-max", 1, 1, [](Args a) { return uint_arg(a[0]); }},
    {"server-poll-timeout", 1, 1, [](Args a) { return uint_arg(a[0]); }, BOTH},
    {"pull-filter", 2, 2,
     [](Args a) { return one_of(a[0], {"accept", "ignore", "reject"}) && text_arg(a[1]); }},
    {"redirect-gateway", 0, 8,
     [](Args a) {
         // Without any flag this passes, since all_of is true for an empty range.
         return std::all_of(a.begin(), a.end(), [](const Word& w) {
             return one_of(w, {"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6"});
         });
     }},
    {"dhcp-option", 1, 2,
     [](Args a) {
         // The value, where there is one, must be an address or a host name, for the domain kinds
         // as well. A second domain on the same line fails on the argument count.
         return one_of(a[0], {"DNS", "DNS6", "DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX", "NTP", "NBS", "NBT",
                              "WINS", "DISABLE-NBT"}) &&
                (a.size() < 2 || host_arg(a[1]));
     }},
    {"route", 1, 4,
     [](Args a) {
         // Wider than what is finally accepted: an IPv4 address as next hop passes here, and
         // directive() then refuses it with a message that says which next hops are allowed.
         auto gateway = [](const Word& w) { return ipv4_arg(w) || one_of(w, ROUTE_GATEWAYS); };
         return (gateway(a[0]) || host_arg(a[0])) && (a.size() < 2 || ipv4_arg(a[1])) &&
                (a.size() < 3 || gateway(a[2])) && (a.size() < 4 || uint_arg(a[3]));
     }},
    {"route-nopull", 0, 0, nullptr},
    {"verb", 1, 1, [](Args a) { return uint_arg(a[0]) && std::stoul(a[0].text) <= 11; }},
    {"setenv-safe", 1, 2, [](Args a) { return env_name_arg(a[0]) && (a.size() < 2 || text_arg(a[1])); }},
    {"sndbuf", 1, 1, [](Args a) { return uint_arg(a[0]); }},
    {"rcvbuf", 1, 1, [](Args a) { return uint_arg(a[0]); }},
    {"http-proxy", 2, 2, [](Args a) { return host_arg(a[0]) && port_arg(a[1]); }, BOTH},
    {"socks-proxy", 1, 2, [](Args a) { return host_arg(a[0]) && (a.size() < 2 || port_arg(a[1])); }, BOTH},
    {"auth-user-pass", 0, 0, nullptr},
    {"providers", 1, 3,
     [](Args a) { return all(a, [](const Word& w) { return one_of(w, {"default", "legacy", "base"}); }); }},
    {"key-direction", 1, 1, [](Args a) { return one_of(a[0], {"0", "1"}); }},
    {"block-outside-dns", 0, 0, nullptr, TOP, true},
    {"register-dns", 0, 0, nullptr, TOP, true},
});

// The pointer leads into the constant table and stays valid for the whole run; null means the
// directive is not allowed.
const DirectiveSpec* find_directive(std::string_view name) {
    for (const auto& d : DIRECTIVES)
        if (d.name == name) return &d;
    return nullptr;
}

// `ignore explicit-exit-notify`, however quoted.
bool is_exit_notify_filter(Args a) {
    return a.size() == 2 && a[0].text == "ignore" && a[1].text == "explicit-exit-notify";
}

// ---- inline blocks ----

enum class Armour { Pem, StaticKey, TlsCryptV2 };

struct BlockSpec {
    std::string_view name;
    Armour armour;
    // The labels a BEGIN or END line may carry. armour_label() returns views of these, not of the
    // profile's text.
    std::vector<std::string_view> labels;
};

// A label not listed for its block refuses the whole profile: "ENCRYPTED PRIVATE KEY" in <key> is
// one such case, and a certificate in <key> is another.
const std::vector<BlockSpec> BLOCKS = {
    {"ca", Armour::Pem, {"CERTIFICATE"}},
    {"extra-certs", Armour::Pem, {"CERTIFICATE"}},
    {"cert", Armour::Pem, {"CERTIFICATE"}},
    {"key", Armour::Pem, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "EC PARAMETERS"}},
    {"tls-auth", Armour::StaticKey, {"OpenVPN Static key V1"}},
    {"tls-crypt", Armour::StaticKey, {"OpenVPN Static key V1"}},
    {"tls-crypt-v2", Armour::TlsCryptV2, {"OpenVPN tls-crypt-v2 client key"}},
};

const BlockSpec* find_block(std::string_view name) {
    for (const auto& b : BLOCKS)
        if (b.name == name) return &b;
    return nullptr;
}

// Checks length and alphabet only; nothing is decoded. An empty line inside the armour fails, and
// so does a header such as "Proc-Type: ...", because of its colon.
bool base64_line(std::string_view s) {
    return !s.empty() && s.size() <= 76 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

bool hex_line(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// "-----BEGIN <label>-----" with a label of the block's: the label.
std::optional<std::string_view> armour_label(std::string_view line, std::string_view edge, const BlockSpec& spec) {
    const std::string head = "-----" + std::string(edge) + " ";
    // The size test keeps head and tail from sharing characters, so the subtraction below cannot
    // wrap.
    if (!line.starts_with(head) || !line.ends_with("-----") || line.size() < head.size() + 5) return std::nullopt;
    const auto label = line.substr(head.size(), line.size() - head.size() - 5);
    for (auto l : spec.labels)
        if (l == label) return l;
    return std::nullopt;
}

// "<name>" or "</name>" alone on its (trimmed) line: the name.
std::optional<std::string_view> tag(std::string_view line, bool closing) {
    const std::string_view open = closing ? "</" : "<";
    // The size test asks for at least one character of name, so "<>" is no tag.
    if (!line.starts_with(open) || !line.ends_with('>') || line.size() <= open.size() + 1) return std::nullopt;
    const auto name = line.substr(open.size(), line.size() - open.size() - 1);
    auto tag_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
    // When an opening tag is asked for, "</ca>" fails here because '/' is not a tag character.
    if (!std::all_of(name.begin(), name.end(), tag_char)) return std::nullopt;
    return name;
}

// Directives that name a file; those with a block of their own are told so.
constexpr std::array<std::string_view, 7> FILE_DIRECTIVES = {"ca",       "cert",      "key",         "extra-certs",
                                                             "tls-auth", "tls-crypt", "tls-crypt-v2"};

// ---- the reader ----

class Reader {
public:
    // Keeps a view of the text, which must outlive the reader.
    Reader(std::string_view text, ProfileSystem system) : text_(text), system_(system) {}

    // Good for one call only: it moves the result out and leaves the position at the end of the
    // text.
    Result<CanonicalProfile> run() {
        // Written before anything of the profile's, so openvpn reads them ahead of the profile's
        // own pull-filter lines. They count in the line indexes recorded for hosts and blocks.
        out_.lines.assign(EXIT_NOTIFY_FILTERS.begin(), EXIT_NOTIFY_FILTERS.end());
        while (auto line = next()) {
            const auto t = *line;
            if (t.empty() || t.front() == '#' || t.front() == ';') continue;
            if (t.front() == '<') {
                if (auto r = open_block(t); !r) return std::move(r).error();
                continue;
            }
            if (auto r = directive(t, TOP); !r) return std::move(r).error();
        }
        // next() returns nothing both at the end and at a fault. Without this test a bad line
        // would pass for the end, and a cut-off profile would be accepted.
        if (fault_) return err(*fault_);
        // Outside <connection> blocks openvpn applies the last proto line
        // to every remote without a family of its own, wherever it stands.
        for (auto i : top_default_) out_.hosts[i].family = top_family_;
        return std::move(out_);
    }

private:
    // The next line, trimmed, after its characters and length are checked;
    // nothing at the end or at the first fault (kept in fault_).
    std::optional<std::string_view> next() {
        if (fault_ || pos_ >= text_.size()) return std::nullopt;
        auto end = text_.find('\n', pos_);
        // The last line may lack its newline; pos_ then ends one past the size, which the test
        // above reads as the end.
        if (end == std::string_view::npos) end = text_.size();
        auto line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        ++n_;
        // Done before the character check, which would otherwise refuse each line of a file with
        // CRLF endings.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Counted before blanks are trimmed, so leading and trailing blanks add to the length.
        if (line.size() >= MAX_PROFILE_LINE) {
            fault_ = at_line(n_) + "is too long";
            return std::nullopt;
        }
        for (char c : line) {
            // Bytes from 0x80 up can be negative as char; as unsigned they fall under the 0x7f
            // test.
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u >= 0x7f) {
                fault_ = at_line(n_) + "holds a control or non-ASCII character";
                return std::nullopt;
            }
        }
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        // May be empty for a blank line, so callers test that before they look at the first
        // character.
        return line;
    }

    // Checks one directive and writes it as at most one line. add_host() records the index the
    // line is going to have, so it must run before the line is pushed, with no other push in
    // between.
    Result<void> directive(std::string_view line, Where where) {
        // One of the first lines, as written there (a written profile reads
        // back as itself): it says what they already say.
        if (std::find(EXIT_NOTIFY_FILTERS.begin(), EXIT_NOTIFY_FILTERS.end(), line) != EXIT_NOTIFY_FILTERS.end())
            return ok();
        QIRV_TRY(auto words, split_words(line, n_));
        // There is at least one word, since callers pass only trimmed lines that are not empty.
        const Word& name = words.front();
        if (name.quoted || !nameable(name.text)) return err(at_line(n_) + "not a directive we accept");
        const auto named = at_line(n_) + "'" + name.text + "' ";
        const Args args = Args(words).subspan(1);
        // Tested before the table, where these names have no row, so that the user is told to use
        // a block instead of only that the directive is not allowed.
        if (std::find(FILE_DIRECTIVES.begin(), FILE_DIRECTIVES.end(), name.text) != FILE_DIRECTIVES.end())
            return err(named + "takes a file: give it as an inline <" + name.text + "> block");
        const DirectiveSpec* spec = find_directive(name.text);
        if (!spec) return err(named + "is not allowed");
        if (!(spec->where & where)) return err(named + "is not allowed in a <connection> block");
        if (name.text == "auth-user-pass" && !args.empty())
            return err(named + "takes no file: the app gives the credentials");
        // Must stay ahead of the check call below, which reads its required arguments without
        // testing that they are there.
        if (args.size() < spec->min_args || args.size() > spec->max_args)
            return err(named + "has the wrong number of arguments");
        if (spec->check && !spec->check(args)) return err(named + "has an argument that is not allowed");
        // Any other next hop would send the machine's traffic to a host of
        // the profile's choosing while the tunnel shows as connected.
        if (name.text == "route" && args.size() >= 3 && !one_of(args[2], ROUTE_GATEWAYS))
            return err(named + "may name only vpn_gateway, net_gateway or remote_host as its next hop");
        if (spec->windows_only && system_ != ProfileSystem::Windows) {
            out_.notes.push_back(named + "applies to Windows only; left out");
            return ok();
        }
        // The daemon adds its own credentials line, last.
        if (name.text == "auth-user-pass") return ok();
        if (name.text == "redirect-gateway") out_.redirect_gateway = true;
        if (name.text == "route-nopull") out_.route_nopull = true;
        // Inside a block only that block's family changes. The last proto line wins, unless a
        // remote that names its own protocol follows it in the block.
        if (name.text == "proto") (where == TOP ? top_family_ : block_family_) = family_of(args[0].text);
        if (name.text == "remote") {
            // One limit for the whole profile: remotes inside and outside <connection> blocks
            // count together.
            if (remotes_ == MAX_REMOTES) return err(fmt::format("{}more than {} remotes", at_line(n_), MAX_REMOTES));
            // openvpn would take the last one alone.
            if (where == CONNECTION && block_remote_) return err(named + "is given twice in a <connection> block");
            // 1194 is openvpn's default port. It is recorded for the lookup only; the written line
            // still has no port when the profile gave none.
            const auto port = args.size() > 1 ? static_cast<std::uint16_t>(std::stoul(args[1].text)) : 1194;
            const auto own = args.size() > 2 ? family_of(args[2].text) : AddressFamily::Any;
            QIRV_TRY_VOID(add_host(ProfileHost::Kind::Remote, args[0].text, port, where, own));
            ++remotes_;
        }
        if (name.text == "http-proxy" || name.text == "socks-proxy") {
            // Only socks-proxy can get the default of 1080, because http-proxy must have both of
            // its arguments.
            const auto port = args.size() > 1 ? static_cast<std::uint16_t>(std::stoul(args[1].text)) : 1080;
            QIRV_TRY_VOID(add_host(ProfileHost::Kind::Proxy, args[0].text, port, where, AddressFamily::Any));
        }
        // openvpn looks a route's network up when it sets its routes.
        if (name.text == "route" && !text::parse_ip(args[0].text) && !one_of(args[0], ROUTE_GATEWAYS))
            QIRV_TRY_VOID(add_host(ProfileHost::Kind::Route, args[0].text, 0, where, AddressFamily::V4));
        // The same as the first lines already say.
        if (name.text == "pull-filter" && is_exit_notify_filter(args)) return ok();
        // Rebuilt from the checked words, so runs of blanks shrink to one and quotes that are not
        // needed go: verify-x509-name "server" name is written without them. with_first_argument()
        // relies on the single space after the name.
        std::string written = name.text;
        // A value of 0 or 1 and the form without a value are written as they stand; 3 becomes 1.
        if (name.text == "explicit-exit-notify" && !args.empty() && std::stoul(args[0].text) > 1) {
            out_.notes.push_back(named + "lowered from " + args[0].text + " to 1, so that openvpn ends within its stop's wait");
            out_.lines.push_back(written + " 1");
            return ok();
        }
        // Quotes only where blanks or commas need them.
        for (const auto& a : args)
            written += a.text.find_first_of(" ,") != std::string::npos ? " \"" + a.text + "\"" : " " + a.text;
        out_.lines.push_back(std::move(written));
        return ok();
    }

    // Reads up to the matching closing tag and writes the block only then. Outside the armour,
    // blank lines are dropped and any other text is refused.
    Result<void> open_block(std::string_view line) {
        const auto name = tag(line, false);
        if (!name) return err(at_line(n_) + "not a tag we accept");
        // next() moves n_ on, so the opening line is remembered for messages about the whole
        // block.
        const std::size_t opened = n_;
        const std::string opener = at_line(opened) + "block <" + std::string(*name) + "> ";
        if (*name == "connection") return connection_block(opener);
        const BlockSpec* spec = find_block(*name);
        // A tag's name can be too long or start with a digit or dash, so it is repeated in the
        // message only if nameable() agrees.
        if (!spec)
            return err(at_line(opened) + "block <" + (nameable(*name) ? std::string(*name) : "?") + "> is not allowed");

        std::vector<std::string> body;
        std::optional<std::string_view> inside;  // the armour's label
        // Whether at least one complete BEGIN and END pair was read.
        bool any = false;
        while (auto l = next()) {
            const auto t = *l;
            if (inside) {
                // The END label must equal the BEGIN label, not just be one the block allows. A
                // mismatched END line then fails as armour, because of its dashes.
                if (armour_label(t, "END", *spec) == inside) {
                    body.push_back("-----END " + std::string(*inside) + "-----");
                    // Ready for another pair, so a <ca> block can hold a chain of certificates.
                    inside.reset();
                    any = true;
                } else if (spec->armour == Armour::StaticKey ? hex_line(t) : base64_line(t)) {
                    body.emplace_back(t);
                } else {
                    return err(not_armour(*spec));
                }
                continue;
            }
            // Static key blocks may have # comment lines around the armour; they are not written.
            if (t.empty() || (spec->armour == Armour::StaticKey && t.front() == '#')) continue;
            // Closing tags are looked for only outside armour; one that comes before the END line
            // is refused as a bad armour line.
            if (auto closing = tag(t, true)) {
                if (*closing != spec->name) return err(at_line(n_) + "a closing tag does not match its block");
                if (!any) return err(opener + "holds no key or certificate");
                out_.lines.push_back("<" + std::string(spec->name) + ">");
                out_.lines.insert(out_.lines.end(), body.begin(), body.end());
                out_.lines.push_back("</" + std::string(spec->name) + ">");
                return ok();
            }
            if (auto label = armour_label(t, "BEGIN", *spec)) {
                inside = label;
                body.push_back("-----BEGIN " + std::string(*label) + "-----");
                continue;
            }
            return err(not_armour(*spec));
        }
        // A fault goes first: the text may have stopped at a bad line, and "is not closed" would
        // then point to the wrong cause.
        if (fault_) return err(*fault_);
        return err(opener + "is not closed");
    }

    // The host on the line about to be written; its family, unless its
    // own, is its connection's.
    Result<void> add_host(ProfileHost::Kind kind, const std::string& host, std::uint16_t port, Where where,
                          AddressFamily own) {
        // An address needs no lookup and does not count towards the limit. The same name and port
        // count once, but one name with ports 1194 and 443 counts twice.
        if (!text::parse_ip(host)) {
            auto name = fmt::format("{}:{}", host, port);
            if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
                if (names_.size() == MAX_HOST_NAMES)
                    return err(fmt::format("{}more than {} host names to look up", at_line(n_), MAX_HOST_NAMES));
                names_.push_back(std::move(name));
            }
        }
        // Hosts in a block are remotes and proxies only, since route is not allowed there. Their
        // family is settled at the closing tag.
        if (where == CONNECTION) {
            if (own != AddressFamily::Any) block_family_ = own;
            if (kind == ProfileHost::Kind::Remote) block_remote_ = true;
        } else if (own == AddressFamily::Any) {
            // An index into hosts, not lines. run() fills the family in at the end, because a
            // later proto line may still change it. A route passes V4 as its own family and so
            // never gets here.
            top_default_.push_back(out_.hosts.size());
        }
        out_.hosts.push_back(ProfileHost{kind, host, port, out_.lines.size(), n_, own});
        return ok();
    }

    // Reads directives up to </connection> and records where the block starts and ends, so that it
    // can later be repeated or left out as a whole.
    Result<void> connection_block(const std::string& opener) {
        // A block starts from the connection options above it.
        block_family_ = top_family_;
        block_remote_ = false;
        const std::size_t first_host = out_.hosts.size();
        const std::size_t open = out_.lines.size();
        out_.lines.push_back("<connection>");
        while (auto l = next()) {
            const auto t = *l;
            if (t.empty() || t.front() == '#' || t.front() == ';') continue;
            if (tag(t, true) == std::string_view("connection")) {
                // Done at the end because proto may follow the remote: "remote vpn.example.com"
                // and then "proto udp6" gives V6. A proxy in the block gets the same family.
                for (std::size_t i = first_host; i < out_.hosts.size(); ++i) out_.hosts[i].family = block_family_;
                // Taken before the closing line is pushed, so the second index is that of
                // </connection> itself and the range includes both tags.
                out_.blocks.push_back(ConnectionBlock{open, out_.lines.size()});
                out_.lines.push_back("</connection>");
                return ok();
            }
            if (t.front() == '<') return err(at_line(n_) + "a <connection> block holds no other block");
            QIRV_TRY_VOID(directive(t, CONNECTION));
        }
        if (fault_) return err(*fault_);
        return err(opener + "is not closed");
    }

    std::string not_armour(const BlockSpec& spec) const {
        return at_line(n_) + "block <" + std::string(spec.name) + "> holds a line that is not key or certificate armour";
    }

    std::string_view text_;
    ProfileSystem system_;
    // pos_ is where the next line starts; n_ is the number of the line last read, counted from 1.
    std::size_t pos_ = 0, n_ = 0;
    // Once set, next() returns nothing more, so the first fault is the one reported.
    std::optional<std::string> fault_;
    CanonicalProfile out_;
    std::size_t remotes_ = 0;
    // The host names to look up, "host:port".
    std::vector<std::string> names_;
    // The family of the last proto line outside blocks, which the remotes
    // and proxies there without one of their own (top_default_) take.
    AddressFamily top_family_ = AddressFamily::Any;
    std::vector<std::size_t> top_default_;
    // The <connection> block being read: its family so far, and whether it
    // named its remote.
    AddressFamily block_family_ = AddressFamily::Any;
    bool block_remote_ = false;
};

}  // namespace

Result<CanonicalProfile> canonical_openvpn_profile(std::string_view text, ProfileSystem system) {
    return Reader(text, system).run();
}

namespace {

bool of_family(const text::IpAddress& ip, AddressFamily family) {
    // For V6 an IPv6 address compares false with false and so fits.
    return family == AddressFamily::Any || ip.is_v4() == (family == AddressFamily::V4);
}

// The words end in a blank, so that the note reads "has no IPv4 address", or "has no address" for
// any family.
std::string_view family_word(AddressFamily family) {
    switch (family) {
        case AddressFamily::V4: return "IPv4 ";
        case AddressFamily::V6: return "IPv6 ";
        case AddressFamily::Any: break;
    }
    return "";
}

// A written line with its first argument (a host, never quoted) replaced.
std::string with_first_argument(const std::string& line, const std::string& address) {
    // In "remote vpn.example.com 1194 udp" the host runs from 7 to 22; the name before it and "
    // 1194 udp" after it are kept.
    const auto start = line.find(' ') + 1;
    const auto end = line.find(' ', start);
    return line.substr(0, start) + address + (end == std::string::npos ? "" : line.substr(end));
}

class Addresser {
public:
    Addresser(const CanonicalProfile& profile, const FoundServers& found) : profile_(profile), found_(found) {
        // A written line names at most one host, so the index is a unique key. The pointers lead
        // into the profile, which must not change meanwhile.
        for (const auto& h : profile.hosts) at_[h.line] = &h;
    }

    // Goes through the canonical lines in units, a unit being a single line or a whole
    // <connection> block, and lets write() decide how often each appears.
    Result<AddressedProfile> run() {
        std::map<std::size_t, std::size_t> blocks;
        for (const auto& b : profile_.blocks) blocks[b.open] = b.close;
        for (std::size_t i = 0; i < profile_.lines.size(); ++i) {
            const auto block = blocks.find(i);
            const std::size_t last = block == blocks.end() ? i : block->second;
            QIRV_TRY_VOID(write(i, last, block != blocks.end()));
            // Skips the rest of the block just written; the loop's own step then moves past its
            // closing tag.
            i = last;
        }
        const auto first = std::find_if(profile_.hosts.begin(), profile_.hosts.end(),
                                         [](const auto& h) { return h.kind == ProfileHost::Kind::Remote; });
        // Routes and single remotes may be left out with a note, but not all the remotes. A
        // profile that never named one is not refused here.
        if (first != profile_.hosts.end() && !remote_written_) return err(could_not_resolve(first->host));
        return std::move(out_);
    }

private:
    // The addresses written for a named host, in the resolver's order.
    std::vector<std::string> addresses(const ProfileHost& h) {
        std::vector<std::string> out;
        for (const auto& ip : found_.of(h.host, h.port)) {
            // Family and duplicates are sorted out before the limit is tested, so only addresses
            // that could be written count towards it and can cause the note.
            if (!of_family(ip, h.family)) continue;
            auto address = ip.to_string();
            if (std::find(out.begin(), out.end(), address) != out.end()) continue;
            if (out.size() == MAX_ADDRESSES_PER_NAME) {
                out_.notes.push_back(fmt::format("{}{} has more than {} addresses; the first {} are written",
                                                 at_line(h.profile_line), h.host, MAX_ADDRESSES_PER_NAME,
                                                 MAX_ADDRESSES_PER_NAME));
                break;
            }
            out.push_back(std::move(address));
        }
        return out;
    }

    // Lines first..last (one line, or a <connection> block): once, or once
    // per address of the remote or route they name.
    Result<void> write(std::size_t first, std::size_t last, bool block) {
        std::map<std::size_t, std::string> proxies;
        // One is enough: a block has at most one remote and no route, and outside blocks the unit
        // is a single line.
        const ProfileHost* repeated = nullptr;
        std::vector<std::string> repeats;
        bool remote = false;
        for (std::size_t i = first; i <= last; ++i) {
            const auto it = at_.find(i);
            if (it == at_.end()) continue;
            const ProfileHost& h = *it->second;
            // Noted for a remote given by address too, which needs no lookup but still counts as a
            // remote written.
            remote = remote || h.kind == ProfileHost::Kind::Remote;
            if (text::parse_ip(h.host)) continue;
            auto found = addresses(h);
            // A proxy that has no address fails the whole profile, while a remote or route is only
            // left out: without its proxy line openvpn would connect directly.
            if (h.kind == ProfileHost::Kind::Proxy) {
                // openvpn takes one proxy per connection.
                if (found.empty()) return err(could_not_resolve(h.host));
                proxies[i] = with_first_argument(profile_.lines[i], found.front());
                continue;
            }
            repeated = &h;
            repeats = std::move(found);
        }
        // The line as it is to be written, with a proxy's host already replaced.
        auto line = [&](std::size_t i) -> const std::string& {
            const auto p = proxies.find(i);
            return p == proxies.end() ? profile_.lines[i] : p->second;
        };
        if (!repeated) {
            for (std::size_t i = first; i <= last; ++i) out_.lines.push_back(line(i));
            remote_written_ = remote_written_ || remote;
            return ok();
        }
        // remote_written_ stays as it was, so run() can tell when every remote was dropped this
        // way.
        if (repeats.empty()) {
            out_.notes.push_back(fmt::format("{}{} has no {}address; {}", at_line(repeated->profile_line),
                                             repeated->host, family_word(repeated->family),
                                             block ? "its <connection> block left out" : "left out"));
            return ok();
        }
        // The whole unit is written once per address: a block of 4 lines whose remote has 2
        // addresses becomes 8 lines, in the resolver's order. Each copy has the same proxy
        // address.
        for (const auto& address : repeats)
            for (std::size_t i = first; i <= last; ++i)
                out_.lines.push_back(i == repeated->line ? with_first_argument(profile_.lines[i], address) : line(i));
        remote_written_ = remote_written_ || remote;
        return ok();
    }

    // References to the caller's objects, so an Addresser must not outlive the call that made it.
    const CanonicalProfile& profile_;
    const FoundServers& found_;
    std::map<std::size_t, const ProfileHost*> at_;  // by line
    AddressedProfile out_;
    // Set once a unit with a remote has been written, and never cleared.
    bool remote_written_ = false;
};

}  // namespace

Result<AddressedProfile> with_addresses(const CanonicalProfile& profile, const FoundServers& found) {
    return Addresser(profile, found).run();
}

}  // namespace qirv::vpn::in_process
