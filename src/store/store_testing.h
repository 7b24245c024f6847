#pragma once
// Fault injection for the store's tests.

#include "core/result.h"

#include <filesystem>
#include <functional>

namespace qirv::store::testing {

// Runs after a new store file is written and flushed, before it replaces the
// old one; an error stops the save there, as a crash would. Empty to clear.
void set_before_replace_hook(std::function<Result<void>(const std::filesystem::path& temp)> hook);

}  // namespace qirv::store::testing

namespace qirv::store::testing {

// Empties the key slot and nothing else, as a restart of the program would.
void close_store();

}  // namespace qirv::store::testing
