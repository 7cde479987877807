// Finding a module again over USB after it restarted (update/UsbReconnect.h).
#include "update/UsbReconnect.h"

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
// Between two rounds the search looks again this often, on a fresh context when it refreshes
// contexts at all (a context does not see a device that arrived after it was made): the module is
// found within about this long of its coming back instead of up to a round later.
constexpr uint32_t kQuickTryMs = 25;

// One try: each serial number in turn. A link made to a device that did not come up is given back,
// so that the next try can connect and the context can be ended.
bool sTry(Module& module, const std::vector<uint32_t>& serialNumbers) {
    for (uint32_t serialNumber : serialNumbers) {
        if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected())
            return true;
        if (!module.isConnected()) module.disconnect();
    }
    return false;
}

}  // namespace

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
        for (uint64_t now = aTime_GetMSTicks(); now + kQuickTryMs < due; now = aTime_GetMSTicks()) {
            aTime_MSSleep(kQuickTryMs);
            if (refreshContext && !module.isConnected()) Halvorine_libusb_exit();
            if (sTry(module, serialNumbers)) return true;
        }
        const uint64_t now = aTime_GetMSTicks();
        if (now < due) aTime_MSSleep(due - now);
    }
    return module.isConnected();
}
