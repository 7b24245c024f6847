#include "crypto/wipe.h"

namespace qirv::crypto {

void wipe(void* data, std::size_t size) {
    // Volatile stores are not removed as dead by the optimiser.
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace qirv::crypto
