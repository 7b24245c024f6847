/*
 * Checks the Windows side of the daemon: the access list and creation flags of its named pipe, and
 * the server working over a real pipe. The first tests only inspect the values used to create a
 * pipe instance. The pipe tests claim a name of their own, run the server with a fake engine on
 * the fixture's runtime, and call it through the client. They allow for wine, which differs in one
 * flag. The server has to be stopped and waited for before the listener it refers to goes away.
 */
#include "daemon/server.h"
#include "daemon/server_windows.h"

#include "fake_engine.h"
#include "hang_guard.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vpn/daemon.h"

#include <gtest/gtest.h>

#include <sddl.h>
#include <windows.h>

namespace qirv::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

TEST(PipeSecurity, DescriptorCarriesExactlyTheAccessList) {
    auto sa = pipe_security_attributes();
    ASSERT_TRUE(sa) << sa.error().message;
    EXPECT_EQ((*sa)->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE((*sa)->bInheritHandle);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl((*sa)->lpSecurityDescriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    // The count is exact, so an extra entry that let someone else in would fail here.
    ASSERT_EQ(dacl->AceCount, 3);
    struct Want {
        WELL_KNOWN_SID_TYPE sid;
        ACCESS_MASK mask;
    };
    // The order counts as well, because the entries are compared by index. Authenticated users get
    // read and write only, so their entry carries no right to change the pipe's access list.
    const Want want[] = {{WinLocalSystemSid, GENERIC_ALL},
                         {WinBuiltinAdministratorsSid, GENERIC_ALL},
                         {WinAuthenticatedUserSid, GENERIC_READ | GENERIC_WRITE}};
    for (DWORD i = 0; i < 3; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(allowed->Header.AceFlags, 0) << i;
        EXPECT_EQ(allowed->Mask, want[i].mask) << i;
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        ASSERT_TRUE(::CreateWellKnownSid(want[i].sid, nullptr, sid, &size));
        // SidStart is only the first word of a SID stored in place at the end of the entry, so its
        // address serves as the pointer to the whole SID.
        EXPECT_TRUE(::EqualSid(&allowed->SidStart, sid)) << i;
    }
    // The same record every time.
    EXPECT_EQ(*pipe_security_attributes(), *sa);
}

TEST(PipeSecurity, InstanceOptions) {
    auto first = pipe_instance_args(true);
    auto next = pipe_instance_args(false);
    // Only the first instance carries FILE_FLAG_FIRST_PIPE_INSTANCE. With it on later ones, the
    // server could not add instances to its own pipe.
    EXPECT_EQ(first.open_mode, DWORD(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_EQ(next.open_mode, DWORD(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED));
    EXPECT_EQ(first.pipe_mode, DWORD(PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS));
    EXPECT_EQ(first.max_instances, DWORD(PIPE_UNLIMITED_INSTANCES));
    EXPECT_EQ(first.out_buffer, 65536u);
    EXPECT_EQ(first.in_buffer, 65536u);
    EXPECT_EQ(first.default_timeout, 0u);
}

bool under_wine() {
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the
    // function tells them apart.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// The pipe name joins process id and test name, so neither parallel runs nor neighbouring tests
// share a pipe. Nothing has to be deleted afterwards, since a pipe vanishes with its last handle.
class PipeServerTest : public ::testing::Test {
protected:
    PipeServerTest() {
        name_ = "\\\\.\\pipe\\qirv-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        rt_.start();
    }
    template <class T>
    rt::detail::Flat<T> call(asio::awaitable<T> a) {
        auto h = rt::spawn(rt_.executor(), std::move(a));
        return h.wait_for(qirv::testing::HANG_GUARD);
    }
    std::string name_;
    rt::Runtime rt_{2};
    std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

// These coroutines take the client by value, so their frames keep it alive while the call is under
// way.
asio::awaitable<vpn::VpnStatus> status_of(std::shared_ptr<vpn::DaemonBackend> b) { co_return co_await b->status(); }
asio::awaitable<Result<void>> kill_switch_on(std::shared_ptr<vpn::DaemonBackend> b) {
    co_return co_await b->set_kill_switch(true);
}
asio::awaitable<Result<void>> timeout_of(std::shared_ptr<vpn::DaemonBackend> b, std::uint64_t secs) {
    co_return co_await b->set_connect_timeout(std::chrono::seconds(secs));
}

TEST_F(PipeServerTest, NoDaemonGivesErrorTwo) {
    auto b = std::make_shared<vpn::DaemonBackend>(name_);
    auto st = call(status_of(b));
    ASSERT_TRUE(st);
    // A failed connection is not an error of the call itself: the status arrives, with state Error
    // and the reason in its text.
    EXPECT_EQ(st->state, vpn::ConnectionState::Error);
    ASSERT_TRUE(st->error);
    // rfind from position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(st->error->rfind("daemon connect: ", 0), 0u) << *st->error;
    // Code 2 is Windows' "file not found": no pipe of that name exists.
    EXPECT_NE(st->error->find("(os error 2)"), std::string::npos) << *st->error;
}

TEST_F(PipeServerTest, RoundTripOverTheNamedPipe) {
    auto listener = claim_pipe(name_, ServerMode::service);
    ASSERT_TRUE(listener) << listener.error().message;
    // The first-instance flag keeps a second server off the name (wine does
    // not enforce the flag).
    auto second = claim_pipe(name_, ServerMode::service);
    if (!under_wine()) {
        ASSERT_FALSE(second);
        // Code 5 is "access denied", which is how Windows answers a first-instance request for a
        // name already in use.
        EXPECT_NE(second.error().message.find("(os error 5)"), std::string::npos) << second.error().message;
    } else if (second) {
        // Under wine the second claim can succeed. It is dropped at once, or a client might
        // connect to an instance that nobody serves.
        second->reset();
    }

    auto [tx, rx] = rt::channel<StopRequest>(1);
    auto server = rt::spawn(rt_.executor(), run_server(**listener, engine_, std::move(rx), ServerMode::service));

    auto b = std::make_shared<vpn::DaemonBackend>(name_);
    auto ks = call(kill_switch_on(b));
    ASSERT_TRUE(ks) << ks.error().message;
    auto to = call(timeout_of(b, 400));
    ASSERT_TRUE(to) << to.error().message;
    // 400 s was sent, and the daemon passes on 300 s.
    EXPECT_EQ(engine_->last_timeout(), 300s);
    // Several clients one after another, each on a fresh instance.
    for (int i = 0; i < 3; ++i) {
        auto st = call(status_of(b));
        ASSERT_TRUE(st);
        EXPECT_EQ(st->state, vpn::ConnectionState::Disconnected) << (st->error ? *st->error : "");
        // The kill switch set by an earlier call is still reported, so the state does not depend
        // on a single connection.
        EXPECT_TRUE(st->kill_switch);
    }

    ASSERT_TRUE(tx.try_send(StopRequest{}));
    auto r = server.wait_for(qirv::testing::HANG_GUARD);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(engine_->calls().back(), "disconnect");
}

}  // namespace
}  // namespace qirv::daemon
