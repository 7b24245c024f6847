#pragma once

#include "store/store.h"

#include <string>

namespace qirv::store {

// A random UUID (version 4), lower-case hyphenated, from the CSPRNG.
std::string random_uuid_v4();

// The installation's identifier, kept under "device_id"; made on first use.
// Never fails: when the store cannot be saved, a fresh identifier is returned
// and not kept.
std::string get_or_create_device_id(const StoreHandle& app);

}  // namespace qirv::store
