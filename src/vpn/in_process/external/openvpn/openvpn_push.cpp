/*
 * Follows a server's push through openvpn's log lines to tell whether all of IPv4 goes into the
 * tunnel. OpenVpnPush::take stores the options of push replies in order and marks those that a
 * removal line names; redirects_v4 then splits what is left into words and replays it over the
 * profile's own setting. Options are compared in the form the log shows, so the cutting and hiding
 * here must agree with openvpn's. Lines have to come in log order, since a removal is looked up
 * only among options already stored.
 */
#include "vpn/in_process/external/openvpn/openvpn_push.h"

#include "core/log.h"
#include "vpn/in_process/external/hand_over.h"

#include <array>

namespace qirv::vpn::in_process {
namespace {

const log::Target logger{"qirv_lib::vpn::in_process::openvpn"};

// openvpn's limits: a word's buffer (OPTION_PARM_SIZE, no NUL kept in it),
// the words read of an option (MAX_PARMS), an option's buffer with its NUL
// (OPTION_LINE_SIZE).
constexpr std::size_t WORD_BUFFER = 256;
constexpr std::size_t MOST_WORDS = 16;
constexpr std::size_t OPTION_BUFFER = 256;

// isspace in the C locale, and the end of the text.
bool space(char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); }

// A NUL stops the trimming, although space() counts it as a blank.
std::string_view without_leading_blanks(std::string_view s) {
    while (!s.empty() && s.front() != '\0' && space(s.front())) s.remove_prefix(1);
    return s;
}

bool is_redirect(const std::optional<std::vector<std::string>>& words) {
    return words && !words->empty() && ((*words)[0] == "redirect-gateway" || (*words)[0] == "redirect-private");
}

constexpr std::string_view REMOVED = "Pushed option removed by filter: '";
constexpr std::string_view REJECTED = "Pushed option rejected by filter: '";

}  // namespace

std::optional<std::vector<std::string>> openvpn_option_words(std::string_view option) {
    enum class State { Initial, Quoted, Unquoted, SingleQuoted };
    std::vector<std::string> words;
    std::string word;
    State state = State::Initial;
    bool backslash = false;
    // Each character and then the end, as openvpn reads its NUL.
    for (std::size_t i = 0; i <= option.size(); ++i) {
        const char in = i < option.size() ? option[i] : '\0';
        char out = 0;
        // The backslash yields no character itself; it only marks the next one, and the mark is
        // cleared once that one is handled.
        if (!backslash && in == '\\' && state != State::SingleQuoted) {
            backslash = true;
        } else {
            bool done = false;
            if (state == State::Initial) {
                if (!space(in)) {
                    // Tested before the backslash mark is looked at, so an escaped ';' or '#' here
                    // begins a comment too.
                    if (in == ';' || in == '#') break;  // a comment
                    if (!backslash && in == '"')
                        state = State::Quoted;
                    else if (!backslash && in == '\'')
                        state = State::SingleQuoted;
                    else {
                        // An escaped quote also lands here and stays part of the word: \"a gives
                        // the word "a.
                        out = in;
                        state = State::Unquoted;
                    }
                }
            } else if (state == State::Unquoted) {
                if (!backslash && space(in))
                    done = true;
                else
                    out = in;
            } else if (state == State::Quoted) {
                if (!backslash && in == '"')
                    done = true;
                else
                    out = in;
            } else if (in == '\'') {
                done = true;
            } else {
                out = in;
            }
            if (done) {
                words.push_back(std::move(word));
                word.clear();
                state = State::Initial;
            }
            // Only a character that is kept is checked; an escaped blank between words yields none
            // and is skipped like a plain one.
            if (backslash && out && !(out == '\\' || out == '"' || space(out))) return std::nullopt;
            backslash = false;
        }
        if (out) {
            if (word.size() >= WORD_BUFFER) return std::nullopt;
            word.push_back(out);
        }
        // What follows the sixteenth word is not read, so a fault there does not refuse the
        // option.
        if (words.size() >= MOST_WORDS) break;
    }
    // The closing NUL ends an unquoted word, so what is still open is a quote, or a word whose
    // text ends in a backslash: that escapes the NUL.
    if (state != State::Initial) return std::nullopt;
    return words;
}

std::vector<std::string> openvpn_push_options(std::string_view message) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        std::string option;
        bool end = false;
        for (;;) {
            int c = -1;
            // Without the cast, a byte above 127 could be negative where char is signed and be
            // taken for the end of the message.
            if (at < message.size()) c = static_cast<unsigned char>(message[at++]);
            if (c < 0) end = true;
            if (c <= 0 || c == ',') c = 0;
            // With 300 characters before a comma, 256 are stored, the 257th is read and dropped,
            // the resize below cuts to 255, and the other 43 begin the next option.
            if (option.size() >= OPTION_BUFFER) break;  // the character read is lost
            if (c == 0) break;
            option.push_back(static_cast<char>(c));
        }
        // The last place of openvpn's buffer holds its NUL.
        if (option.size() >= OPTION_BUFFER) option.resize(OPTION_BUFFER - 1);
        // A trailing comma adds no empty option, but one between two commas is kept: "a,,b," gives
        // "a", "" and "b".
        if (end && option.empty()) break;
        out.push_back(std::move(option));
        if (end) break;
    }
    return out;
}

std::string openvpn_logged_option(std::string_view option) {
    // The number is how many characters of the match are still shown, one less than its length:
    // "auth-token abc" becomes "auth-token".
    constexpr std::array<std::pair<std::string_view, std::size_t>, 3> hidden = {
        {{"SESS_ID_", 7}, {"echo ", 4}, {"auth-token ", 10}}};
    std::string out;
    bool redact = false;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < option.size(); ++i) {
        const char c = option[i];
        for (const auto& [word, shown] : hidden)
            if (option.substr(i).starts_with(word)) {
                // Matches are sought at every position, even in hidden text, and each starts the
                // count anew: "echo echo x" becomes "echoecho".
                keep = shown;
                redact = true;
                break;
            }
        if (c == ',') {
            keep = 0;
            redact = false;
        }
        if (!redact) {
            out.push_back(c);
        } else if (keep > 0) {
            --keep;
            out.push_back(c);
        }
    }
    return out;
}

void apply_redirect_option(const std::vector<std::string>& words, bool& all_v4) {
    if (words.empty() || (words[0] != "redirect-gateway" && words[0] != "redirect-private")) return;
    // redirect-private never turns the redirect on, but its "!ipv4" below still turns off one set
    // earlier.
    if (words[0] == "redirect-gateway") all_v4 = true;
    constexpr std::array<std::string_view, 7> known = {"local",      "autolocal",   "def1", "bypass-dhcp",
                                                       "bypass-dns", "block-local", "ipv6"};
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "!ipv4") {
            all_v4 = false;
            continue;
        }
        bool flag = false;
        for (auto k : known) flag = flag || words[i] == k;
        // After "redirect-gateway foo !ipv4" the redirect is still on, because "foo" ends the
        // reading before "!ipv4".
        if (!flag) return;
    }
}

std::vector<std::string> push_reply_options(std::string_view own) {
    constexpr std::string_view head = "PUSH: Received control message: 'PUSH_REPLY,";
    if (!own.starts_with(head) || !own.ends_with('\'') || own.size() <= head.size()) return {};
    return openvpn_push_options(own.substr(head.size(), own.size() - head.size() - 1));
}

void OpenVpnPush::restart() {
    options_.clear();
    bytes_ = 0;
    next_ = 0;
    // Makes the next push reply start afresh instead of being appended as a continuation.
    complete_ = true;
    unplaced_redirect_ = false;
}

void OpenVpnPush::take(std::string_view own) {
    // A push a filter rejected: openvpn restarts, and the next push begins
    // from the profile again.
    if (own.starts_with(REJECTED)) {
        restart();
        return;
    }
    // The prefix itself ends in a quote, so the size check makes sure the closing quote is a
    // second one and the length below cannot wrap.
    if (own.starts_with(REMOVED) && own.ends_with('\'') && own.size() > REMOVED.size()) {
        const auto removed = own.substr(REMOVED.size(), own.size() - REMOVED.size() - 1);
        // The options are filtered in order: the first not yet passed that
        // the log shows as this one.
        const std::string logged = openvpn_logged_option(removed);
        // Starting at next_ keeps repeated options apart: if the same option is stored at 0 and 2,
        // the first removal marks 0 and the second marks 2.
        for (std::size_t i = next_; i < options_.size(); ++i)
            if (options_[i].logged == logged && !options_[i].removed) {
                options_[i].removed = true;
                next_ = i + 1;
                return;
            }
        // An unmatched removal matters only for a redirect, as no other option changes the answer
        // of redirects_v4.
        if (is_redirect(openvpn_option_words(removed))) {
            logger.warn("VPN(ovpn): openvpn removed a pushed redirect option the log does not show whole; no pushed "
                        "redirect is taken");
            unplaced_redirect_ = true;
        }
        return;
    }
    auto options = push_reply_options(own);
    // A line that is no push reply, or one without options, leaves the stored push as it is.
    if (options.empty()) return;
    // "push-continuation 2" says more of this push follows.
    if (complete_) restart();
    complete_ = true;
    for (auto& option : options) {
        // Looked at before the bound, so the mark counts even when the option itself is no longer
        // stored.
        if (option == "push-continuation 2") complete_ = false;
        // Bounded like a hand-over.
        if (options_.size() >= HAND_OVER_MAX_VALUES || bytes_ + option.size() > HAND_OVER_MAX_BYTES) continue;
        bytes_ += option.size();
        options_.push_back(Option{std::string(without_leading_blanks(option)), false});
    }
}

bool OpenVpnPush::redirects_v4(bool profile_redirect, bool nopull) const {
    bool all_v4 = profile_redirect;
    // The profile's own redirect stands in both cases; only the push is disregarded.
    if (nopull || unplaced_redirect_) return all_v4;
    for (const auto& option : options_) {
        if (option.removed) continue;
        // Options the tokenizer refuses are passed over, and the order counts: "redirect-gateway
        // def1" followed by "redirect-private !ipv4" ends as false.
        if (auto words = openvpn_option_words(option.logged)) apply_redirect_option(*words, all_v4);
    }
    return all_v4;
}

}  // namespace qirv::vpn::in_process
