#include "engine.h"

namespace {

using namespace qirv;
using namespace qirv::vpn;

// Stands in for the in-process engine until it is part of the program: every
// operation refuses with one clear text and the status stays Disconnected.
class UnavailableEngine final : public VpnBackend {
public:
    asio::awaitable<Result<void>> connect(VpnConfig) override { co_return unavailable(); }
    asio::awaitable<Result<void>> disconnect() override { co_return unavailable(); }
    asio::awaitable<VpnStatus> status() override { co_return VpnStatus{}; }
    asio::awaitable<Result<void>> set_kill_switch(bool) override { co_return unavailable(); }
    asio::awaitable<Result<void>> set_split_policy(SplitPolicy) override { co_return unavailable(); }
    asio::awaitable<SplitPolicy> get_split_policy() override { co_return SplitPolicy{}; }
    asio::awaitable<Result<void>> set_connect_timeout(ConnectTimeout) override { co_return unavailable(); }
    asio::awaitable<ConnectTimeout> get_connect_timeout() override { co_return DEFAULT_CONNECT_TIMEOUT; }

private:
    static Error unavailable() { return err("engine not available yet"); }
};

}  // namespace

std::shared_ptr<VpnBackend> make_daemon_engine() { return std::make_shared<UnavailableEngine>(); }
