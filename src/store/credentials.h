#pragma once
// The OS credential store holding the master key: the Windows credential
// manager (generic credentials) or, on Linux, the Secret Service.

#include "core/result.h"

#include <memory>
#include <string>
#include <string_view>

namespace qirv::store {

struct CredentialRead {
    enum class Outcome {
        found,        // `secret` holds the stored text
        not_found,    // the store works but has no such entry
        unavailable,  // no usable store (no logon session, no keyring, OS error, unreadable secret)
    };
    Outcome outcome = Outcome::unavailable;
    std::string secret;
    std::string detail;  // why it is unavailable, for debug logs; never the secret
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialRead read(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry.
    virtual Result<void> write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Fails also when there was no entry.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// The OS store of this platform.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace qirv::store
