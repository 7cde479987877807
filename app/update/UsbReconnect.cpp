// Finding a module again over USB after it restarted (update/UsbReconnect.h).
#include "update/UsbReconnect.h"

#include <algorithm>
#include <cstdint>

#include "api/Link.h"
#include "api/Module.h"
#include "output/Log.h"
#include "platform/aTime.h"
#include "transport/hvusb_context.h"

using Kestrova::Halvorine::Module;

namespace {

// Rounds, the pause between them, and how often the libusb context is refreshed with a log line
// (before every third round).
constexpr int kEnumerationTries = 15;
constexpr uint32_t kEnumerationDelayMs = 1000;
constexpr int kContextRefreshEvery = 3;
// Between two rounds the search looks again this often, so that the module is found soon after it
// comes back instead of up to a round later.
constexpr uint32_t kQuickTryMs = 10;
// Where the context does not hear of new devices, a quick try needs a fresh one to see the module;
// it is made at most this often (each is a scan of the bus, about a millisecond), so in practice
// before every quick try after a failed one.
constexpr uint32_t kQuickRefreshMs = 10;

// One try: each serial number in turn. A link made to a device that did not come up is given back,
// so that the next try can connect and the context can be ended.
bool sTry(Module& module, const std::vector<uint32_t>& serialNumbers) {
    for (uint32_t serialNumber : serialNumbers) {
        if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected())
            return true;
        module.disconnect();
    }
    return false;
}

}  // namespace

bool _await_link_down(Module& module, uint64_t limitMs) {
    const uint64_t start = aTime_GetMSTicks();
    while (module.isConnected()) {
        const uint64_t waited = aTime_GetMSTicks() - start;
        if (waited >= limitMs) return false;
        const Kestrova::Halvorine::Link* link = module.getLink();
        if (link == nullptr) break;
        // Returns early only on a change, after which the link is no longer running unless it
        // went down and up again in between.
        link->awaitStatusChange(kLinkStatusRunning,
                                uint32_t(std::min<uint64_t>(limitMs - waited, UINT32_MAX)));
    }
    return true;
}

bool _reconnect_over_usb(Module& module, uint32_t serialNumber) {
    return _reconnect_over_usb(module, std::vector<uint32_t>{serialNumber}, true);
}

bool _reconnect_over_usb(Module& module, const std::vector<uint32_t>& serialNumbers,
                         bool refreshContext) {
    for (int attempt = 1; attempt <= kEnumerationTries; ++attempt) {
        if (refreshContext && attempt % kContextRefreshEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Halvorine_libusb_exit();
        }
        if (sTry(module, serialNumbers)) return true;
        if (attempt == kEnumerationTries) break;
        // The next round is due kEnumerationDelayMs after this one's try, as without the quick
        // tries in between.
        const uint64_t due = aTime_GetMSTicks() + kEnumerationDelayMs;
        uint64_t refreshed = aTime_GetMSTicks();
        for (uint64_t now = refreshed; now + kQuickTryMs < due; now = aTime_GetMSTicks()) {
            aTime_MSSleep(kQuickTryMs);
            // A fresh context rescans the bus: not more often than every kQuickRefreshMs.
            if (refreshContext && aTime_GetMSTicks() - refreshed >= kQuickRefreshMs) {
                Halvorine_libusb_exit();
                refreshed = aTime_GetMSTicks();
            }
            if (sTry(module, serialNumbers)) return true;
        }
        const uint64_t now = aTime_GetMSTicks();
        if (now < due) aTime_MSSleep(due - now);
    }
    return false;
}
