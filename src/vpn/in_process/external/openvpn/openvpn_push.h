#pragma once
// What openvpn took of its server's push, from openvpn's own lines, and so
// whether redirect-gateway is in effect where openvpn runs with route-noexec
// and, before 2.7, tells no script.
//
// openvpn prints each control message of a push whole ("PUSH: Received
// control message: 'PUSH_REPLY,...'"), but hides what follows "echo ",
// "auth-token " and "SESS_ID_" up to the next comma; and for each option one
// of its pull-filters removed, "Pushed option removed by filter: '...'" with
// the option as it had it, after its leading blanks (the filter skips them
// before it compares). Here the options are cut as openvpn cuts them, the
// removed ones are taken out by openvpn's own lines, and each is read with
// openvpn's tokenizer: every spelling openvpn accepts (quotes, backslashes,
// leading blanks, a comment) reads as openvpn reads it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirv::vpn::in_process {

// openvpn's words of one option (its parse_line): blanks separate; a word in
// double quotes (where a backslash escapes a backslash, a quote or a blank)
// or in single quotes (nothing escaped) holds blanks; ';' or '#' where a
// word would begin starts a comment; at most 16 words. Nothing where openvpn
// refuses the option: a quote that is not closed, a backslash before another
// character, a word of more than 256 characters.
std::optional<std::vector<std::string>> openvpn_option_words(std::string_view option);

// The options of a control message's text (after "PUSH_REPLY,") as openvpn
// cuts them (buf_parse): at commas; an option of more than 255 characters
// is cut there, the two characters after its 255th are lost and the rest is
// read as the next option.
std::vector<std::string> openvpn_push_options(std::string_view message);

// An option as openvpn's log shows it (sanitize_control_message).
std::string openvpn_logged_option(std::string_view option);

// One option's words applied to whether all of IPv4 is redirected, as
// openvpn applies redirect-gateway and redirect-private: redirect-gateway
// redirects it, "!ipv4" takes it out again, and a flag openvpn does not know
// ends the option (the flags before it stay applied).
void apply_redirect_option(const std::vector<std::string>& words, bool& all_v4);

// The options of a push reply line of openvpn's own (openvpn_own_text) as
// openvpn cuts them; nothing for any other line.
std::vector<std::string> push_reply_options(std::string_view own);

// The push openvpn took, from its own lines in order.
class OpenVpnPush {
public:
    // One of openvpn's own lines (openvpn_own_text).
    void take(std::string_view own);
    // Whether all of IPv4 goes into the tunnel once the push is applied to
    // the profile's own redirect-gateway (`profile_redirect`); `nopull`:
    // openvpn takes no route option of the push (route-nopull).
    bool redirects_v4(bool profile_redirect, bool nopull) const;
    // openvpn restarts: the next push begins from the profile again.
    void restart();

private:
    struct Option {
        std::string logged;  // as the log shows it, without leading blanks
        bool removed = false;
    };
    std::vector<Option> options_;
    std::size_t bytes_ = 0;
    std::size_t next_ = 0;  // the first option a removal may still name
    bool complete_ = true;  // the next push reply begins a new push
    // A filter removed a redirect option that cannot be told among the
    // logged ones (its text hidden by the log): none of the push counts.
    bool unplaced_redirect_ = false;
};

}  // namespace qirv::vpn::in_process
