#pragma once

#include <cstddef>

namespace qirv::crypto {

// Overwrites a buffer that held secret material.
void wipe(void* data, std::size_t size);

}  // namespace qirv::crypto
