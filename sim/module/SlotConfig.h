// SlotConfig: the module keys of a module's store slots and factory data areas, and the faults
// of their exchanges.
//
// Plain values filled by the simulator's command-line parser on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Nth.h"

namespace modsim {

// One slot or one factory data area: how much it holds and what it holds now.
struct SlotArea {
    uint16_t capacity = 0;
    std::vector<uint8_t> contents;
};

struct SlotConfig {
    // slot=STORE:SLOT:CAPACITY[:HEX], repeated; none given: stores 0 and 1 with slots 0-7 of
    // kDefaultSlotCapacity bytes each, empty.
    std::map<std::pair<uint8_t, uint8_t>, SlotArea> slots;
    // factory=OPTION:CAPACITY[:HEX], repeated; none given: options 0-15 of
    // kDefaultFactoryCapacity bytes each, empty.
    std::map<uint8_t, SlotArea> factory;
    uint8_t handles = 2;     // slot_handles: slots open at once
    uint8_t readChunk = 25;  // slot_chunk: most bytes in one read reply (1-25)
    std::string statePath;   // slot_state: contents kept across runs, open handles listed
    // Faults, counted since the simulator started.
    Nth badChecksum;  // fault-slotsum: the Nth write is acknowledged with a wrong checksum
    Nth openFails;    // fault-slotopen: the Nth open is refused (aErrIO)
    Nth slotLost;     // fault-slotlost: the Nth slot request is neither answered nor taken
    Nth factoryLost;  // fault-factorylost: the Nth factory request is neither answered nor taken
};

constexpr uint16_t kDefaultSlotCapacity = 4096;
constexpr uint16_t kDefaultFactoryCapacity = 256;

// When `key` is one of the keys above, parses `value` into `out` and returns true; `ok` is then
// false for a bad value. Returns false for any other key.
bool parseSlotKey(const std::string& key, const std::string& value, SlotConfig& out, bool& ok);

// Fills in the default slots and areas where none were given.
void applySlotDefaults(SlotConfig& config);

}  // namespace modsim
