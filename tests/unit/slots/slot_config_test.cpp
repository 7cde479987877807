// The simulator's slot and factory keys: what each accepts and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "Config.h"

using modsim::ModuleConfig;
using modsim::parseModuleSpec;

namespace {

// One spec string sets every slot key; the slots at 1:2 and 0:0 have different coordinates, so
// both are kept.
TEST(SlotConfig, KeysAndTheirValues) {
    ModuleConfig m;
    std::string error;
    ASSERT_TRUE(
        parseModuleSpec("slot=1:2:300:0A0b,slot=0:0:0,factory=15:4:FF,slot_handles=3,"
                        "slot_chunk=7,slot_state=/tmp/x,fault-slotsum=2+,"
                        "fault-slotopen=1,fault-slotlost=4,fault-factorylost=5",
                        0, m, error))
        << error;
    const auto& s = m.slots;
    ASSERT_EQ(2u, s.slots.size());
    EXPECT_EQ(300, s.slots.at({1, 2}).capacity);
    // The hex contents "0A0b" are read without regard to case, as the bytes 0x0A and 0x0B.
    EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x0B}), s.slots.at({1, 2}).contents);
    // "slot=0:0:0" gives no contents, and a capacity of 0 is accepted.
    EXPECT_EQ(0, s.slots.at({0, 0}).capacity);
    EXPECT_EQ((std::vector<uint8_t>{0xFF}), s.factory.at(15).contents);
    EXPECT_EQ(3, s.handles);
    EXPECT_EQ(7, s.readChunk);
    EXPECT_EQ("/tmp/x", s.statePath);
    // "2+" hits count 2 and every later one, such as 9, but not 1; a bare "1" hits only 1.
    EXPECT_TRUE(s.badChecksum.hits(2));
    EXPECT_TRUE(s.badChecksum.hits(9));
    EXPECT_FALSE(s.badChecksum.hits(1));
    EXPECT_TRUE(s.openFails.hits(1));
    EXPECT_FALSE(s.openFails.hits(2));
    EXPECT_TRUE(s.slotLost.hits(4));
    EXPECT_TRUE(s.factoryLost.hits(5));
}

TEST(SlotConfig, RefusedValues) {
    // These are refused: 256 and 65536, just past the 8-bit and 16-bit ranges; three bytes in a
    // slot of capacity 2; odd or non-hex digits; empty paths.
    const char* const bad[] = {
        "slot=1:2",        "slot=256:0:10",    "slot=0:0:65536",    "slot=0:0:2:AABBCC",
        "slot=0:0:4:ABC",  "slot=0:0:4:GG",    "slot=0:0:4:AA:BB",  "slot=-1:0:4",
        "factory=16:10",   "factory=0",        "factory=0:1:AABB",  "slot_handles=0",
        "slot_handles=17", "slot_chunk=26",    "slot_chunk=0",      "slot_state=",
        "fault-slotsum=x", "fault-slotopen=+", "fault-slotlost=-1",
    };
    for (const char* spec : bad) {
        ModuleConfig m;
        std::string error;
        EXPECT_FALSE(parseModuleSpec(spec, 0, m, error)) << spec;
        // A find result of 0 means the error starts with this prefix, not merely contains it.
        EXPECT_EQ(0u, error.find("bad value for module key")) << spec << ": " << error;
    }
}

}  // namespace
