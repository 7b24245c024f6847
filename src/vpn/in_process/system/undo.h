#pragma once
// One step that puts back a change the engine made to the system (a route, a
// DNS setting, a firewall rule). A list of steps counts as one action and runs
// its members last-first, so changes come off in the reverse of the order they
// went on. An action runs at most once; dropping it does not run it: the
// engine decides when the system is put back.

#include <functional>
#include <utility>
#include <vector>

namespace qirv::vpn::in_process {

class UndoAction {
public:
    UndoAction() = default;
    explicit UndoAction(std::function<void()> fn) : fn_(std::move(fn)) {}

    // One action over the given ones; running it runs them last-first.
    static UndoAction list(std::vector<UndoAction> actions) {
        UndoAction a;
        a.members_ = std::move(actions);
        return a;
    }

    UndoAction(UndoAction&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)), members_(std::move(o.members_)) {
        o.members_.clear();
    }
    UndoAction& operator=(UndoAction&& o) noexcept {
        if (this != &o) {
            fn_ = std::exchange(o.fn_, nullptr);
            members_ = std::move(o.members_);
            o.members_.clear();
        }
        return *this;
    }
    UndoAction(const UndoAction&) = delete;
    UndoAction& operator=(const UndoAction&) = delete;
    ~UndoAction() = default;

    // Runs the action, then it is empty: a second call does nothing.
    void run() {
        auto fn = std::exchange(fn_, nullptr);
        auto members = std::move(members_);
        members_.clear();
        if (fn) fn();
        for (auto it = members.rbegin(); it != members.rend(); ++it) it->run();
    }

    // True when running would do nothing.
    bool empty() const {
        if (fn_) return false;
        for (const UndoAction& m : members_)
            if (!m.empty()) return false;
        return true;
    }

private:
    std::function<void()> fn_;
    std::vector<UndoAction> members_;
};

}  // namespace qirv::vpn::in_process
