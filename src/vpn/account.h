#pragma once
// The local account a request comes from, where the daemon can tell (Linux:
// its client's socket peer uid). None: the program's own requests (the
// engine in the client's process), a daemon client whose account is not
// known, and every request on Windows, where the daemon does not look at the
// pipe client's account; all of those count as one account.

#include <cstdint>
#include <optional>
#include <string>

namespace qirv::vpn {

using Account = std::optional<std::uint32_t>;

// An account as one number, for what is counted per account (the lookups
// under way, their pace, the log lines an account causes): above every
// uid, the requests of no known account share one.
inline std::uint64_t account_key(const Account& account) {
    return account ? std::uint64_t{*account} : std::uint64_t{1} << 32;
}

// An account as the log names it.
inline std::string account_text(const Account& account) {
    return account ? "account " + std::to_string(*account) : std::string("this program");
}

}  // namespace qirv::vpn
