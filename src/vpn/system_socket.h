#pragma once
// The system's socket calls under lookup_socket_calls, one set per platform
// (socket_watch_linux.cpp, socket_watch_windows.cpp); what the lookup is
// shown of each call is told above them, in socket_watch.cpp.

#include <ares.h>

#include <cstddef>

#ifdef _WIN32
// Where writev is missing, c-ares declares the vector it hands its send
// call only in its own sources: a base and a length, as POSIX's.
struct iovec {
    void* iov_base;
    std::size_t iov_len;
};
#else
#include <sys/uio.h>
#endif

namespace qirv::vpn::system_socket {

// Non-blocking, not inherited by programs we start, and marked as one of
// our lookups' (see lookup_socket_calls); ARES_SOCKET_BAD when it cannot be
// opened.
ares_socket_t open(int family, int type, int protocol);
int close(ares_socket_t s);
ares_ssize_t receive(ares_socket_t s, void* buffer, std::size_t size, int flags, sockaddr* from,
                     ares_socklen_t* from_size);
// What one call sent of `parts`, or -1.
ares_ssize_t send(ares_socket_t s, const iovec* parts, int count);

}  // namespace qirv::vpn::system_socket
