#include "platform/udp.h"

namespace qirv::platform {

Result<void> ignore_port_unreachable(asio::ip::udp::socket&) { return ok(); }

}  // namespace qirv::platform
