// Nth: when a fault fires, counted in requests of one kind since the simulator started. A plain
// value filled by the command-line parser.
#pragma once

#include <cstdint>

namespace modsim {

// "the Nth" (n), or "the Nth and every later one" (onward). n = 0 never fires.
struct Nth {
    uint32_t n = 0;
    bool onward = false;
    bool hits(uint32_t count) const { return n != 0 && (count == n || (onward && count > n)); }
};

}  // namespace modsim
