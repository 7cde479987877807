// Waiting for an engine link's status (api/LinkWait.h).
#include "api/LinkWait.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Kestrova {
namespace Halvorine {

namespace {

constexpr std::chrono::microseconds kFirstStepUs{50};
constexpr std::chrono::microseconds kLastStepUs{1000};

}  // namespace

bool LinkWait_Status(uint32_t linkId, bool (*done)(linkStatus), uint64_t limitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    std::chrono::microseconds step = kFirstStepUs;
    for (;;) {
        if (done(aLink_GetStatus(linkId))) return true;
        const Clock::time_point now = Clock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(
            step, std::chrono::duration_cast<Clock::duration>(end - now)));
        step = std::min(step * 2, kLastStepUs);
    }
}

}  // namespace Halvorine
}  // namespace Kestrova
