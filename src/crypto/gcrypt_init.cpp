#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qirv::crypto {

void ensure_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libgcrypt wants its version check as the very first call.
        if (!gcry_check_version(GCRYPT_VERSION)) {
            std::fputs("libgcrypt is older than the version built against\n", stderr);
            std::abort();
        }
        // Keys live in our own wiped buffers; the locked secure-memory pool
        // would need privileges or mlock limits that desktop users lack.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

}  // namespace qirv::crypto
