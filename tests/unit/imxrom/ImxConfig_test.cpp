// hvmodsim's i.MX module keys: what chip=imx implies, the values each key takes, and the keys it
// cannot be combined with.
#include <gtest/gtest.h>

#include "Config.h"

using namespace modsim;

TEST(ImxConfig, ChipImxStartsInTheRomWithNoLinkOfItsOwn) {
    ModuleConfig m;
    std::string error;
    // A serial number, a model and chip=imx alone give a HID ROM, with no serial ROM and none of
    // the tcp, usb or serial links.
    ASSERT_TRUE(parseModuleSpec("serial=40F5849A,model=21,chip=imx", 0, m, error)) << error;
    EXPECT_TRUE(m.imx.chip);
    EXPECT_TRUE(m.imx.hid);
    EXPECT_FALSE(m.imx.serial);
    EXPECT_FALSE(m.tcp || m.usb || m.serialLink);
    EXPECT_TRUE(m.startInLoader) << "the live loader is the module in loader mode";
    EXPECT_EQ(m.imx.liveDelayMs, 300u);
    // Fuse words derived from the serial number and model unless given.
    EXPECT_EQ(m.imx.fuse[0], 0x40F5849Au ^ 0x5A5A0000u);
    EXPECT_EQ(m.imx.fuse[1], 0x0A1E0015u);
    // The same ModuleConfig is parsed again, and an explicit fuse key sets both words as written,
    // in order, separated by a colon.
    ASSERT_TRUE(parseModuleSpec("chip=imx,fuse=DEADBEEF:0000CAFE", 0, m, error)) << error;
    EXPECT_EQ(m.imx.fuse[0], 0xDEADBEEFu);
    EXPECT_EQ(m.imx.fuse[1], 0x0000CAFEu);
}

TEST(ImxConfig, KeysTakeTheirValues) {
    ModuleConfig m;
    std::string error;
    ASSERT_TRUE(
        parseModuleSpec("chip=imx,rom=hid+serial,known_serial=1,live_delay=40,"
                        "ram=/tmp/r,rom_log=/tmp/l,fault-romsilent=3,"
                        "fault-earlyanswer=2,fault-badfinal=4,fault-nolive=1,"
                        "fault-latelive=2500",
                        0, m, error))
        << error;
    // fault-nolive sets liveNever, while fault-latelive sets liveLateMs in milliseconds.
    EXPECT_TRUE(m.imx.hid && m.imx.serial && m.imx.knowsSerial && m.imx.liveNever);
    EXPECT_EQ(m.imx.liveDelayMs, 40u);
    EXPECT_EQ(m.imx.ramPath, "/tmp/r");
    EXPECT_EQ(m.imx.romLog, "/tmp/l");
    EXPECT_EQ(m.imx.silentFrom, 3u);
    EXPECT_EQ(m.imx.earlyAnswer, 2u);
    EXPECT_EQ(m.imx.badFinal, 4u);
    EXPECT_EQ(m.imx.liveLateMs, 2500u);
    // Parsing rom=serial into the same config clears hid, so rom replaces the set of ROMs rather
    // than adding to it.
    ASSERT_TRUE(parseModuleSpec("chip=imx,rom=serial", 0, m, error)) << error;
    EXPECT_FALSE(m.imx.hid);
    EXPECT_TRUE(m.imx.serial);
}

TEST(ImxConfig, BadValuesAndCombinationsAreRefused) {
    const char* bad[] = {
        "chip=arm",          "chip=imx,rom=usb",          "chip=imx,known_serial=2",
        "chip=imx,fuse=12",  "chip=imx,fuse=12:xyz",      "chip=imx,live_delay=-1",
        "chip=imx,ram=",     "chip=imx,fault-nolive=yes", "chip=imx,link=usb",
        "chip=imx,link=tcp", "chip=imx,behind=40F50001",
    };
    for (const char* spec : bad) {
        ModuleConfig m;
        std::string error;
        // Each spec must both fail and leave an error text. The list covers unknown values, a
        // single or non-hex fuse word, a negative delay, an empty path, and a link or behind key
        // alongside chip=imx.
        EXPECT_FALSE(parseModuleSpec(spec, 0, m, error)) << spec;
        EXPECT_FALSE(error.empty()) << spec;
    }
}
