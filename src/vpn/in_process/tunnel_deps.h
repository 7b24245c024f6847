#pragma once
// The split plan as the WireGuard start receives it; it hands the plan to
// the routing step unread.

#include "vpn/in_process/split_plan.h"
