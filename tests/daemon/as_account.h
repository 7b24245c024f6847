#pragma once
// Runs a piece of a test as another account: a thread of its own whose
// credentials alone are changed (raw system calls act on the calling thread
// only), so the test process stays root. Sockets it connects keep that
// account as their peer after the thread has ended.

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace qirv::testing {

// The unprivileged account tests act as.
inline constexpr unsigned NOBODY = 65534;

// Calls `f` on a thread running as `uid` (groups: `uid` too, no
// supplementary ones) and answers what it returns; false from
// `as_account_ok` when the credentials could not be changed.
template <class F>
auto as_account(unsigned uid, F f, bool* as_account_ok = nullptr) {
    using R = decltype(f());
    R result{};
    bool changed = false;
    std::thread([&] {
        changed = ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
                  ::syscall(SYS_setresuid, uid, uid, uid) == 0;
        if (changed) result = f();
    }).join();
    if (as_account_ok) *as_account_ok = changed;
    return result;
}

}  // namespace qirv::testing
