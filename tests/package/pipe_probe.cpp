// qirv_pipe_probe <ping|status>: one request to the installed daemon over
// its pipe, through the client's own backend (which checks who serves the
// pipe before it sends anything). Prints the response as it came, exit 0;
// or the error, exit 1.

#include "runtime/runtime.h"
#include "vpn/daemon.h"
#include "vpn/ipc.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    using namespace qirv;
    const std::string_view kind = argc == 2 ? argv[1] : "";
    vpn::Request request;
    if (kind == "ping")
        request = vpn::request::Ping{};
    else if (kind == "status")
        request = vpn::request::Status{};
    else {
        std::fprintf(stderr, "usage: qirv_pipe_probe ping|status\n");
        return 2;
    }
    rt::Runtime runtime(1);
    vpn::DaemonBackend backend(vpn::daemon_pipe_name());
    auto response = runtime.block_on(backend.daemon_rpc(request));
    if (!response) {
        std::fprintf(stderr, "%s\n", response.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", vpn::encode(*response).c_str());
    return 0;
}
