// Finding a module again over USB after it restarted (update/UsbReconnect.h).
#include "update/UsbReconnect.h"

#include "api/Module.h"
#include "output/Log.h"
#include "platform/aTime.h"
#include "transport/hvusb_context.h"

namespace {

// Tries, the pause between them, and how often the libusb context is refreshed (before every
// third try).
constexpr int kEnumerationTries = 15;
constexpr uint32_t kEnumerationDelayMs = 1000;
constexpr int kContextRefreshEvery = 3;

}  // namespace

bool _reconnect_over_usb(Kestrova::Halvorine::Module& module, uint32_t serialNumber) {
    return _reconnect_over_usb(module, std::vector<uint32_t>{serialNumber}, true);
}

bool _reconnect_over_usb(Kestrova::Halvorine::Module& module,
                         const std::vector<uint32_t>& serialNumbers, bool refreshContext) {
    for (int attempt = 1; attempt <= kEnumerationTries; ++attempt) {
        if (refreshContext && attempt % kContextRefreshEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Halvorine_libusb_exit();
        }
        for (uint32_t serialNumber : serialNumbers)
            if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected())
                return true;
        if (attempt < kEnumerationTries) aTime_MSSleep(kEnumerationDelayMs);
    }
    return module.isConnected();
}
