// TcpEndpoint: a module's TCP port, one link at a time.
// Threads: the simulator's thread only (the one calling Simulator::run).
#pragma once

#include <memory>
#include <string>

#include "Simulator.h"

namespace modsim {

// Null with a one-line error when the port cannot be bound or listened on.
std::unique_ptr<Endpoint> makeTcpEndpoint(Simulator& sim, SimModule& m, std::string& error);

// True, with its port, when `e` is a TCP endpoint that is listening.
bool tcpEndpointListening(const Endpoint& e, uint16_t& port);

}  // namespace modsim
