// PtyEndpoint: a module's serial line on a pty, COBS frames with CRC-8.
// Threads: the simulator's thread only (the one calling Simulator::run).
#pragma once

#include <memory>
#include <string>

#include "Simulator.h"

namespace modsim {

// Null with a one-line error when the pty cannot be made.
std::unique_ptr<Endpoint> makePtyEndpoint(Simulator& sim, SimModule& m, std::string& error);

}  // namespace modsim
