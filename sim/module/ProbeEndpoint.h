// ProbeEndpoint: the answers to the TCP/IP discovery probe, for every module with a TCP port.
// Threads: the simulator's thread only (the one calling Simulator::run).
#pragma once

#include <memory>
#include <string>

#include "Simulator.h"

namespace modsim {

// Null with a one-line error when the probe socket cannot be opened on `iface`.
std::unique_ptr<Endpoint> makeProbeEndpoint(Simulator& sim, in_addr iface, std::string& error);

}  // namespace modsim
