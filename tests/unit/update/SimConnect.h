// SimConnect: connects a Module to a module simulator's TCP/IP module on loopback, directly (no
// link sharing server, no fallback), for the update unit tests.
//
// Threads: the test's thread.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "SimProcess.h"
#include "api/Module.h"

inline aErr SimConnect(Kestrova::Halvorine::Module& module, modsimtest::SimProcess& sim,
                       const std::string& serial) {
    aNexusConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = uint32_t(std::stoul(serial, nullptr, 16));
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = sim.tcpPort(serial);
    return module.connectFromSpec(spec);
}
