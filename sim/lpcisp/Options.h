// Options: the simulator's command line.
//
//     lpcisp_sim --state DIR [--id W0,W1,W2,W3] [--crystal-check] [--fault SPEC]...
//                [--flash-init FILE] [--link PATH] [--event-times] [--flash-timing] [-v]
//
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "IspChip.h"

namespace lpcsim {

extern const char* const kUsage;

struct Options {
    std::string stateDir;
    // The identity "N" reports unless --id says otherwise.
    std::array<uint32_t, 4> identity{{0x1768C0DE, 0x00A5F00D, 0x5EED1234, 0x0BADCAFE}};
    bool crystalCheck = false;
    Faults faults;
    std::string flashInit;
    // A symbolic link kept pointing at the chip's current pty (a new one after a drop).
    std::string link;
    // Events start with the CLOCK_MONOTONIC time (seconds) at which the chip acted.
    bool eventTimes = false;
    // Erase and programming take the data sheet's time.
    bool flashTiming = false;
    bool verbose = false;
    bool help = false;
};

// False with a one-line error.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);
// One --fault TEXT added to `faults`; false with a one-line error.
bool ParseFault(const std::string& text, Faults& faults, std::string& error);

}  // namespace lpcsim
