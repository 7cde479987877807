// usb_enum_order: prints the serial number ("%08X") of each module USB discovery finds, one a line,
// in the order discovery reports them: the order "-D" must list them in.
// Run it with the virtual USB bus's environment (UMOCKDEV_DIR and the preload library).
#include <cstdio>

#include "discovery/discover.h"

namespace {

bool sPrint(const linkSpec* spec, bool* found, void*) {
    std::printf("%08X\n", spec->serial_num);
    *found = true;
    return true;
}

}  // namespace

int main() {
    aDiscovery_EnumerateModules(USB, sPrint, nullptr, aDISCOVERY_LOOPBACK);
    return 0;
}
