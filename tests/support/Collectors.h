// Collectors: a discovery callback that keeps every specifier it is handed, for the tests of USB
// and network discovery. Test threads only; the record belongs to the test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "discovery/linkSpec.h"

struct Seen {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0;  // 0: never stop
    bool markFound = true;
};

// A discoveryCallback: `ref` is a Seen. Checks the callback contract (`*found` false on entry).
inline bool sCollect(const linkSpec* spec, bool* found, void* ref) {
    Seen* seen = static_cast<Seen*>(ref);
    EXPECT_FALSE(*found) << "found must be false on entry";
    seen->specs.push_back(*spec);
    *found = seen->markFound;
    return seen->stopAfter == 0 || seen->specs.size() < seen->stopAfter;
}
