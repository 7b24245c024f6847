#pragma once
// Downloaded tunnel profiles: the service sends each one as Base64 text of an
// AES-256-CBC ciphertext (PKCS#7 padding) under a key derived from the
// signed-in user's name and password. No key is stored; it is rebuilt from
// the credentials for every payload.

#include "core/result.h"

#include <string>
#include <string_view>

namespace qirv::crypto {

// The profile text inside `payload`. Failures: "base64: {decoder's text}",
// "aes decrypt: UnpadError" (wrong length, wrong key or bad padding),
// "utf-8: {fault}". Pure: no files, network or logging.
Result<std::string> decrypt_payload(std::string_view user_name, std::string_view password, std::string_view payload);

// `text` without its Unicode White_Space characters; everything else, bytes
// that are not UTF-8 included, is kept in order.
std::string strip_whitespace(std::string_view text);

}  // namespace qirv::crypto
