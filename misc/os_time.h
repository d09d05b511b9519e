// The platform layer's processor tick counter, used by the hierarchical
// timers.
#pragma once

#include <cstdint>

namespace KVMISC {
namespace OS {

// A fast, monotonic count of processor ticks: the time-stamp counter on x86,
// elsewhere a monotonic count of nanoseconds (fine enough that two readings
// around any code differ). The tick length is found by calibration.
uint64_t tickCounter();

} // namespace OS
} // namespace KVMISC
