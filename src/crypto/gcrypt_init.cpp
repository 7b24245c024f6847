#include "crypto/gcrypt_init.h"

#include "core/log.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qirv::crypto {
namespace {

const log::Target log{"qirv_lib::crypto"};

// libgcrypt would print its notes on standard error itself (on Windows its
// entropy gatherer notes missing disk statistics on every poll); they belong
// in our log records.
void forward_log(void*, int level, const char* format, va_list args) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    switch (level) {
        case GCRY_LOG_WARN:
            log.warn("libgcrypt: {}", text);
            break;
        case GCRY_LOG_ERROR:
        case GCRY_LOG_FATAL:
        case GCRY_LOG_BUG:
            log.error("libgcrypt: {}", text);
            break;
        default:
            log.debug("libgcrypt: {}", text);
            break;
    }
}

}  // namespace

void ensure_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_set_log_handler(forward_log, nullptr);
        // libgcrypt wants its version check before any other use.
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
