// ImxEndpoint: a module built on an i.MX RT1050 whose firmware does not run (chip=imx). The chip
// sits in its ROM serial download loader, reached as a USB HID device (1FC9:0130) on the virtual
// bus and/or a UART (a pty); a jump to a loader written into RAM starts the live loader, which is
// the module in loader mode on the virtual USB bus (under DEADDEAD, or the module's serial number
// with known_serial=1). A REBOOT after firmware was written brings up the module's firmware; a
// reset of the live loader with nothing written puts the chip back into the ROM.
//
// Single-threaded: everything runs on the simulator's event thread (HID reports are posted there
// from the bus's worker thread).
#pragma once

#include <memory>
#include <string>

#include "Simulator.h"

namespace modsim {

// Null with a one-line error when the ROM's links cannot be opened.
std::unique_ptr<Endpoint> makeImxEndpoint(Simulator& sim, SimModule& m, std::string& error);

}  // namespace modsim
