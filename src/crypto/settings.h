#pragma once
// Values compiled into the program for the profile decryption.

namespace qirv::crypto {

// The byte the service puts between the user name and the password when it
// derives a profile's key. Placeholder: it has to be set to the service's
// own separator at configure time (-DQIRV_PROFILE_KEY_SEPARATOR=c, which the
// build passes on as the character's code), or no downloaded profile decrypts.
#ifndef QIRV_PROFILE_KEY_SEPARATOR
#define QIRV_PROFILE_KEY_SEPARATOR ':'
#endif
inline constexpr char PROFILE_KEY_SEPARATOR = QIRV_PROFILE_KEY_SEPARATOR;

}  // namespace qirv::crypto
