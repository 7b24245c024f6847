# Values compiled into the program. Empty means the documented placeholder in
# the module's settings.h; a release build sets the service's values, e.g.
#   cmake --preset windows -DQIRV_DEFAULT_API_BASE_URL=https://api.example/
# The table in docs/building.md lists them all; tests/build_settings proves that each one
# reaches the code.
set(QIRV_DEFAULT_API_BASE_URL "" CACHE STRING "API base URL used until a mirror is chosen (https, ends in /)")
set(QIRV_MIRROR_API_BASE_URLS "" CACHE STRING "The 19 mirror API base URLs, a CMake list in probe order")
set(QIRV_APPLICATION_ID "" CACHE STRING "The backend's identifier of this application (26 lower-case letters and digits)")
set(QIRV_API_REQUEST_TIMEOUT_SECS "" CACHE STRING "Overall time-out of every API request, in seconds (30)")
set(QIRV_PROFILE_KEY_SEPARATOR "" CACHE STRING "The one character between user name and password in a profile key")
set(QIRV_PUBLIC_IP_SERVICE_URLS "" CACHE STRING "The two public IP echo services, a CMake list of https URLs without path")
set(QIRV_GOOGLE_AUTH_URL "" CACHE STRING "Google's authorisation endpoint (https, path /o/oauth2/v2/auth)")
set(QIRV_GOOGLE_TOKEN_URL "" CACHE STRING "Google's token endpoint (https, path /token)")
set(QIRV_GOOGLE_ISSUER "" CACHE STRING "The issuer an ID token from the token endpoint must name (https URL)")
set(QIRV_GOOGLE_CLIENT_ID "" CACHE STRING "OAuth client identifier of the installed-application client registered with Google")
set(QIRV_GOOGLE_CLIENT_SECRET "" CACHE STRING "OAuth client secret of that client (35 characters)")

# The forms the settings.h headers assert, checked before anything is looked
# up or built, so that a wrong value stops the configure with its setting's
# name. Values are not repeated in the messages: one of them is a secret.
# Both take an empty setting (the placeholder) as it is.
function(_qirv_check_setting name form what)
  foreach(_item IN LISTS QIRV_${name})
    if(NOT _item MATCHES "${form}")
      message(FATAL_ERROR "QIRV_${name} must be ${what}")
    endif()
  endforeach()
endfunction()

function(_qirv_check_count name count what)
  if(QIRV_${name} STREQUAL "")
    return()
  endif()
  list(LENGTH QIRV_${name} _n)
  if(NOT _n EQUAL count)
    message(FATAL_ERROR "QIRV_${name} needs ${count} ${what}, has ${_n}")
  endif()
endfunction()

function(qirv_check_build_settings)
  # Text settings become string macros.
  foreach(_name DEFAULT_API_BASE_URL MIRROR_API_BASE_URLS APPLICATION_ID PUBLIC_IP_SERVICE_URLS
                GOOGLE_AUTH_URL GOOGLE_TOKEN_URL GOOGLE_ISSUER GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET)
    if(QIRV_${_name} MATCHES "[\"\\\\]")
      message(FATAL_ERROR "QIRV_${_name} cannot hold a quote or a backslash")
    endif()
  endforeach()
  # A ; would make a list of these, and split their definition.
  foreach(_name DEFAULT_API_BASE_URL APPLICATION_ID API_REQUEST_TIMEOUT_SECS
                GOOGLE_AUTH_URL GOOGLE_TOKEN_URL GOOGLE_ISSUER GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET)
    if(QIRV_${_name} MATCHES ";")
      message(FATAL_ERROR "QIRV_${_name} is one value: it cannot hold a ;")
    endif()
  endforeach()
  set(_base "^https://.+/$")
  set(_base_what "an https URL ending in /")
  _qirv_check_setting(DEFAULT_API_BASE_URL "${_base}" "${_base_what}")
  _qirv_check_count(MIRROR_API_BASE_URLS 19 bases)
  _qirv_check_setting(MIRROR_API_BASE_URLS "${_base}" "a list of bases, each ${_base_what}")
  string(REPEAT "[a-z0-9]" 26 _id)
  _qirv_check_setting(APPLICATION_ID "^${_id}$" "26 lower-case letters and digits")
  _qirv_check_setting(API_REQUEST_TIMEOUT_SECS "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$"
                      "a whole number of seconds from 1 to 99999")
  if(NOT QIRV_PROFILE_KEY_SEPARATOR STREQUAL "")
    string(LENGTH "${QIRV_PROFILE_KEY_SEPARATOR}" _len)
    if(NOT _len EQUAL 1 OR NOT QIRV_PROFILE_KEY_SEPARATOR MATCHES "^[ -~]$")
      message(FATAL_ERROR "QIRV_PROFILE_KEY_SEPARATOR must be one printable ASCII character")
    endif()
  endif()
  _qirv_check_count(PUBLIC_IP_SERVICE_URLS 2 URLs)
  _qirv_check_setting(PUBLIC_IP_SERVICE_URLS "^https://[^/?#]+$"
                      "a list of https URLs of scheme and host only")
  _qirv_check_setting(GOOGLE_AUTH_URL "^https://[^/?#]+/o/oauth2/v2/auth$"
                      "an https URL whose path is /o/oauth2/v2/auth, without query")
  _qirv_check_setting(GOOGLE_TOKEN_URL "^https://[^/?#]+/token$" "an https URL whose path is /token")
  _qirv_check_setting(GOOGLE_ISSUER "^https://." "an https URL")
  string(REPEAT "[0-9]" 12 _digits)
  string(REPEAT "[a-z0-9]" 32 _alnum)
  _qirv_check_setting(GOOGLE_CLIENT_ID "^${_digits}-${_alnum}\\.apps\\.googleusercontent\\.com$"
                      "12 digits, -, 32 lower-case letters and digits, .apps.googleusercontent.com")
  string(REPEAT "[A-Za-z0-9_-]" 35 _secret)
  _qirv_check_setting(GOOGLE_CLIENT_SECRET "^${_secret}$" "35 characters of the URL-safe base64 alphabet")
endfunction()

# _qirv_define_setting(<module target> <name> STRING|STRINGS|NUMBER|CHAR)
# PUBLIC on the module whose settings.h reads it, so that every source that
# includes that header sees the same value.
function(_qirv_define_setting target name kind)
  set(_value "${QIRV_${name}}")
  if(_value STREQUAL "")
    return()
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "QIRV_${name} is read by ${target}, which this build does not define")
  endif()
  if(kind STREQUAL "STRINGS")
    list(TRANSFORM _value PREPEND "\"")
    list(TRANSFORM _value APPEND "\"")
    list(JOIN _value "," _value)
  elseif(kind STREQUAL "STRING")
    set(_value "\"${_value}\"")
  elseif(kind STREQUAL "CHAR")
    # As its code: a ; would split the definition in two, and no quoting is
    # needed for ' or \.
    string(HEX "${_value}" _value)
    set(_value "0x${_value}")
  endif()
  target_compile_definitions(${target} PUBLIC "QIRV_${name}=${_value}")
endfunction()

# After the modules are defined.
function(qirv_apply_build_settings)
  _qirv_define_setting(qirv_api DEFAULT_API_BASE_URL STRING)
  _qirv_define_setting(qirv_api MIRROR_API_BASE_URLS STRINGS)
  _qirv_define_setting(qirv_api APPLICATION_ID STRING)
  _qirv_define_setting(qirv_api API_REQUEST_TIMEOUT_SECS NUMBER)
  _qirv_define_setting(qirv_crypto PROFILE_KEY_SEPARATOR CHAR)
  _qirv_define_setting(qirv_app PUBLIC_IP_SERVICE_URLS STRINGS)
  foreach(_name GOOGLE_AUTH_URL GOOGLE_TOKEN_URL GOOGLE_ISSUER GOOGLE_CLIENT_ID GOOGLE_CLIENT_SECRET)
    _qirv_define_setting(qirv_google_oauth ${_name} STRING)
  endforeach()
endfunction()

qirv_check_build_settings()
