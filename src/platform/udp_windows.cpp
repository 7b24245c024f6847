#include "platform/udp.h"

#include "platform/files.h"

#include <winsock2.h>
#include <mswsock.h>

namespace qirv::platform {

Result<void> ignore_port_unreachable(asio::ip::udp::socket& socket) {
    BOOL report = FALSE;
    DWORD returned = 0;
    if (::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr) == SOCKET_ERROR)
        return err(os_error_text(::WSAGetLastError()));
    return ok();
}

}  // namespace qirv::platform
