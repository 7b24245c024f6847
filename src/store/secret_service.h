#pragma once
// The Secret Service (GNOME Keyring, KWallet) as the credential store on Linux.

#include "store/credentials.h"

#include <chrono>
#include <memory>

namespace qirv::store {

// Every call gives up after `timeout`, so a keyring that never answers
// counts as unavailable rather than hanging the caller.
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout);

}  // namespace qirv::store
