#pragma once
// The runtime's failures a caller acts on, as error kinds (core/result.h);
// their texts are beside what makes them (time.h, task.h).

namespace qirv::rt {

enum class Failure {
    DeadlineElapsed,  // a timeout's deadline came first
    TaskPanicked,     // an exception left a task; its text: JoinHandle::panic()
};

}  // namespace qirv::rt
