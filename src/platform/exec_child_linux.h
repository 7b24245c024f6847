#pragma once
// What a child does between fork and exec: system calls only, as the parent
// may have had other threads.

namespace qirv::platform::detail {

// Signals this process ignores, handles or blocks are back at their
// defaults, none blocked.
void reset_signals_for_exec();

// Closes every descriptor from `first` on but `keep`. Without close_range
// (kernels before 5.9) the open ones are read from /proc, else every number
// up to the limit is closed.
bool close_from(int first, int keep);

}  // namespace qirv::platform::detail
