# Third-party libraries for both targets.
#
# Header-only libraries live in /usr/include on Debian, beside glibc's headers,
# so the Windows build must never see -I/usr/include. It gets a staged folder
# of links to just these libraries instead.

find_package(Threads REQUIRED)

set(QIRV_HEADER_ONLY asio.hpp asio nlohmann spdlog fmt)

add_library(qirv_thirdparty INTERFACE)

if(WIN32)
  set(_staged ${CMAKE_BINARY_DIR}/staged-include)
  file(MAKE_DIRECTORY ${_staged})
  foreach(_h IN LISTS QIRV_HEADER_ONLY)
    if(NOT EXISTS /usr/include/${_h})
      message(FATAL_ERROR "missing /usr/include/${_h}: run scripts/setup.sh")
    endif()
    file(CREATE_LINK /usr/include/${_h} ${_staged}/${_h} SYMBOLIC)
  endforeach()
  target_include_directories(qirv_thirdparty SYSTEM INTERFACE ${_staged})
  # fmt has no mingw build in Debian: header-only there.
  target_compile_definitions(qirv_thirdparty INTERFACE
    FMT_HEADER_ONLY SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL
    # A log file's path may hold any character of a user's name; a log file
    # is not handed to the programs the daemon starts.
    SPDLOG_WCHAR_FILENAMES SPDLOG_PREVENT_CHILD_FD
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_libraries(qirv_thirdparty INTERFACE ws2_32 mswsock)

  find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
  find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
  add_library(qirv_gcrypt INTERFACE)
  target_include_directories(qirv_gcrypt SYSTEM INTERFACE ${GCRYPT_INCLUDE_DIR})
  target_link_libraries(qirv_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32)
else()
  find_package(fmt REQUIRED)
  target_link_libraries(qirv_thirdparty INTERFACE fmt::fmt Threads::Threads)
  # spdlog is used header-only on both targets so that both share one build of it.
  target_compile_definitions(qirv_thirdparty INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL SPDLOG_PREVENT_CHILD_FD)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(qirv_gcrypt INTERFACE)
  target_link_libraries(qirv_gcrypt INTERFACE PkgConfig::GCRYPT)

  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()

# Brotli's decoder serves the embedded web assets. Linux: Debian's library.
# Windows: built here with the cross compiler from Debian's source package,
# which scripts/fetch-brotli-source.sh unpacks into build/third_party/brotli.
if(WIN32)
  set(QIRV_BROTLI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/third_party/brotli CACHE PATH "brotli source tree")
  if(NOT EXISTS ${QIRV_BROTLI_SOURCE_DIR}/c/dec/decode.c)
    message(FATAL_ERROR "no brotli sources in ${QIRV_BROTLI_SOURCE_DIR}: run scripts/fetch-brotli-source.sh")
  endif()
  file(GLOB _brotli_sources ${QIRV_BROTLI_SOURCE_DIR}/c/common/*.c ${QIRV_BROTLI_SOURCE_DIR}/c/dec/*.c)
  add_library(qirv_brotlidec STATIC ${_brotli_sources})
  target_include_directories(qirv_brotlidec SYSTEM PUBLIC ${QIRV_BROTLI_SOURCE_DIR}/c/include)
else()
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(qirv_brotlidec INTERFACE)
  target_link_libraries(qirv_brotlidec INTERFACE PkgConfig::BROTLIDEC)
  # The window host: GTK 3 and WebKitGTK 4.1.
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
endif()

# c-ares: the engine's name lookups, which cost no thread and end the moment
# they are cancelled (src/vpn/system_resolver.cpp). Linux: Debian's library.
# Windows: built here as a static library by c-ares's own CMake lists (they
# write only into the build tree) from Debian's source package with Debian's
# patches, which scripts/fetch-c-ares-source.sh unpacks into
# build/third_party/c-ares.
add_library(qirv_cares INTERFACE)
if(WIN32)
  set(QIRV_CARES_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/third_party/c-ares CACHE PATH "c-ares source tree")
  if(NOT EXISTS ${QIRV_CARES_SOURCE_DIR}/src/lib/ares_process.c)
    message(FATAL_ERROR "no c-ares sources in ${QIRV_CARES_SOURCE_DIR}: run scripts/fetch-c-ares-source.sh")
  endif()
  set(CARES_STATIC ON CACHE BOOL "" FORCE)
  set(CARES_SHARED OFF CACHE BOOL "" FORCE)
  set(CARES_INSTALL OFF CACHE BOOL "" FORCE)
  set(CARES_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
  set(CARES_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QIRV_CARES_SOURCE_DIR} ${CMAKE_BINARY_DIR}/third_party/c-ares EXCLUDE_FROM_ALL SYSTEM)
  # Debian's backport of the fix of CVE-2023-31130 names INADDRSZ, which only
  # glibc's headers define.
  get_target_property(_cares_library c-ares::cares_static ALIASED_TARGET)
  target_compile_definitions(${_cares_library} PRIVATE INADDRSZ=4)
  # Our code sees the headers as installed: ares.h beside the ares_build.h
  # that c-ares's CMake lists wrote for this compiler, not the one the source
  # ships for builds without them (ares.h's quoted include would find that
  # one first). ares.h tells Windows by WIN32, which GCC leaves undefined in
  # strict C++.
  set(_cares_staged ${CMAKE_BINARY_DIR}/third_party/c-ares-include)
  file(MAKE_DIRECTORY ${_cares_staged})
  foreach(_h ares.h ares_dns.h ares_nameser.h ares_rules.h ares_version.h)
    file(CREATE_LINK ${QIRV_CARES_SOURCE_DIR}/include/${_h} ${_cares_staged}/${_h} SYMBOLIC)
  endforeach()
  file(CREATE_LINK ${CMAKE_BINARY_DIR}/third_party/c-ares/ares_build.h ${_cares_staged}/ares_build.h SYMBOLIC)
  target_include_directories(qirv_cares SYSTEM BEFORE INTERFACE ${_cares_staged})
  target_link_libraries(qirv_cares INTERFACE c-ares::cares_static)
  target_compile_definitions(qirv_cares INTERFACE WIN32)
else()
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
  target_link_libraries(qirv_cares INTERFACE PkgConfig::CARES)
endif()

# lwIP, the user-space TCP/IP stack of the Shadowsocks tunnel (src/netstack),
# for both targets: built here from Debian's source package, which
# scripts/fetch-lwip-source.sh unpacks into build/third_party/lwip, with our
# own options (src/netstack/lwip_port). lwIP's own CMake lists are not used:
# they write generated files into the source tree.
set(QIRV_LWIP_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/third_party/lwip CACHE PATH "lwIP source tree")
if(NOT EXISTS ${QIRV_LWIP_SOURCE_DIR}/src/core/tcp_in.c)
  message(FATAL_ERROR "no lwIP sources in ${QIRV_LWIP_SOURCE_DIR}: run scripts/fetch-lwip-source.sh")
endif()
set(_lwip_sources core/init.c core/def.c core/inet_chksum.c core/ip.c core/mem.c core/memp.c
  core/netif.c core/pbuf.c core/stats.c core/sys.c core/tcp.c core/tcp_in.c core/tcp_out.c
  core/timeouts.c core/udp.c core/ipv4/icmp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c core/ipv4/ip4_frag.c)
list(TRANSFORM _lwip_sources PREPEND ${QIRV_LWIP_SOURCE_DIR}/src/)
add_library(qirv_lwip STATIC ${_lwip_sources})
target_include_directories(qirv_lwip SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/src/netstack/lwip_port
                           ${QIRV_LWIP_SOURCE_DIR}/src/include)
set_target_properties(qirv_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
