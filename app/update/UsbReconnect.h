// UsbReconnect: finding a module again over USB after it left the bus to restart into another
// stage (its firmware loader, or a loader started by recovery).
//
// Main thread only; the module's link must be closed while the search runs, because ending the
// libusb context needs every USB device of the process closed.
//
// Threads: main thread only (docs/architecture.md).
#pragma once

#include <cstdint>
#include <vector>

namespace Kestrova {
namespace Halvorine {
class Module;
}
}  // namespace Kestrova

// Waits up to `limitMs` for `module`'s link to go down (as a USB module's does when it leaves the
// bus to restart); sleeps on the link's status, so it returns as soon as the drop is seen. True
// when the link is down (or there is none), false when it was still up at the limit.
bool _await_link_down(Kestrova::Halvorine::Module& module, uint64_t limitMs);

// Up to 15 rounds, 1000 ms apart, of discoverAndConnect(USB, serialNumber); before the 3rd, 6th,
// 9th, 12th and 15th round logs "Failed enumeration after 3 tries, refreshing libusb context.\n"
// (DEBUG_APP) and ends the libusb context, so that the next try sees a fresh device list. Between
// two rounds it tries again every 10 ms, each time on a fresh context (without a log line), so a
// module is found soon after it is back; the rounds keep their times, so the search gives up when
// it always did. True as soon as `module` is connected; false after the last round.
bool _reconnect_over_usb(Kestrova::Halvorine::Module& module, uint32_t serialNumber);

// The same search for whichever of `serialNumbers` answers first (tried in order each try);
// without `refreshContext` the libusb context is kept for all tries.
bool _reconnect_over_usb(Kestrova::Halvorine::Module& module,
                         const std::vector<uint32_t>& serialNumbers, bool refreshContext);
