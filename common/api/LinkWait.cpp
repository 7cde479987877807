// Waiting for an engine link's status (api/LinkWait.h).
#include "api/LinkWait.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace Kestrova {
namespace Halvorine {

bool LinkWait_Status(uint32_t linkId, bool (*done)(linkStatus), uint64_t limitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    linkStatus status = aLink_GetStatus(linkId);
    for (;;) {
        if (done(status)) return true;
        const Clock::time_point now = Clock::now();
        if (now >= end) return done(aLink_GetStatus(linkId));
        // Whole milliseconds, rounded up, so that the last wait does not end short of the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        const uint32_t waitMs =
            static_cast<uint32_t>(std::min<int64_t>(left, std::numeric_limits<uint32_t>::max()));
        const linkStatus next = aLink_AwaitStatusChange(linkId, status, waitMs);
        // An id the engine does not know reads as kLinkStatusNoStream and returns at once, with
        // no change to wait for (a known link's wait returns early only on a change).
        if (next == kLinkStatusNoStream && status == kLinkStatusNoStream && Clock::now() < end)
            return false;
        status = next;
    }
}

}  // namespace Halvorine
}  // namespace Kestrova
