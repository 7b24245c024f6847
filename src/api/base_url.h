#pragma once
// Choosing the API base: the base in use (the stored one, else the default)
// is probed alone; only when it does not answer are all mirrors probed at once,
// and the first to answer wins. The winner is kept under `temp-base-url`,
// where every later request reads its base.

#include "api/context.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace qirv::api {

inline constexpr std::string_view NO_REACHABLE_ENDPOINT = "No reachable endpoint. Check your internet connection.";

// GET "{base}ping.php?nocache={ms}&device_id={nonce}": true when the reply
// head arrives within `limit` and the body (read within the client's whole
// time-out) contains the nonce, byte for byte. The status does not matter.
asio::awaitable<bool> probe_base_url(ApiContext context, std::shared_ptr<http::Client> client, std::string base,
                                     std::string nonce, std::chrono::milliseconds limit);

// Finds an answering base and stores it. Fails with NO_REACHABLE_ENDPOINT when
// neither the base in use nor any mirror answered, or with the store's save
// error; a failure leaves the stored base as it was.
asio::awaitable<Result<void>> resolve_base_url(ApiContext context, std::shared_ptr<BaseUrlStore> store);

}  // namespace qirv::api
