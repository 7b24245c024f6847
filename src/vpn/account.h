#pragma once
// The local account a request comes from, where the daemon can tell (Linux:
// its client's socket peer uid). None: the program's own requests (the
// engine in the client's process), a daemon client whose account is not
// known, and every request on Windows, where the daemon does not look at the
// pipe client's account; all of those count as one account.

#include <cstdint>
#include <optional>

namespace qirv::vpn {

using Account = std::optional<std::uint32_t>;

}  // namespace qirv::vpn
