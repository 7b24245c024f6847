#pragma once

namespace qirv::crypto {

// Initialises libgcrypt once per process; safe to call from any thread and
// any number of times. Call before the first gcry_* use.
void ensure_gcrypt();

}  // namespace qirv::crypto
