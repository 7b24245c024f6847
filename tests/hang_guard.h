#pragma once
// How long a test waits for an event before it fails as hung. A bound on a
// wait, never what a test checks: what it checks is the event itself, and
// how soon it came says nothing.

#include <chrono>
#include <functional>
#include <thread>

namespace qirv::testing {

inline constexpr std::chrono::seconds HANG_GUARD{60};

// Asks `done` every `every` until it says yes; false once HANG_GUARD has
// passed without.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto give_up = std::chrono::steady_clock::now() + HANG_GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace qirv::testing
