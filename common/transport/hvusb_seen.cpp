// hvusb_seen: the table of where modules were last seen on the bus (see hvusb_seen.h).
#include "transport/hvusb_seen.h"

#include <map>
#include <mutex>

namespace {

// Bus number in the high byte, device address in the low one.
uint16_t sPlace(libusb_device* device) {
    return static_cast<uint16_t>(libusb_get_bus_number(device) << 8 |
                                 libusb_get_device_address(device));
}

std::mutex gSeenLock;
std::map<uint32_t, uint16_t>& sSeen() {
    // Never destroyed: links torn down by destructors at exit may still record.
    static auto* const seen = new std::map<uint32_t, uint16_t>;
    return *seen;
}

}  // namespace

void hvusb_seen_record(uint32_t serial, libusb_device* device) {
    if (serial == 0 || !device) return;
    const uint16_t place = sPlace(device);
    std::lock_guard<std::mutex> hold(gSeenLock);
    sSeen()[serial] = place;
}

ssize_t hvusb_seen_find(uint32_t serial, libusb_device* const* list, ssize_t count) {
    uint16_t place = 0;
    {
        std::lock_guard<std::mutex> hold(gSeenLock);
        const auto at = sSeen().find(serial);
        if (at == sSeen().end()) return -1;
        place = at->second;
    }
    for (ssize_t i = 0; i < count; ++i)
        if (sPlace(list[i]) == place) return i;
    return -1;
}
