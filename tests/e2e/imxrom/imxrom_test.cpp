// The simulated i.MX RT1050 ROM loader (hvmodsim chip=imx), driven the way the tool drives it:
// SDP over hidapi's hidraw back end on the simulator's virtual bus, and over the ROM's UART; then
// the live loader it starts, reached with the library over USB. Runs under the bus's preload
// library (sim/vusb/vusb-run); the simulator's UMOCKDEV_DIR is taken over before the first
// hidapi or libusb call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BirdWriter.h"
#include "ImxImage.h"
#include "SdpTestClient.h"
#include "api/Module.h"
#include "api/System.h"
#include "engine/aLink.h"
#include "protocol/aPacket.h"

using namespace imxtest;
using namespace Kestrova::Halvorine;
using modsimtest::SimProcess;

uint16_t imxTransportVendorId();
void imxTransportExit();

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kLoad = 0x20000000, kIvt = 0x20000400;

bool sUnderPreload() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

class ImxRom : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!sUnderPreload()) GTEST_SKIP() << "runs only under sim/vusb/vusb-run";
        char tmpl[] = "/tmp/imxrom.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        hid.close();
        serial.close();
        imxTransportExit();
        // The simulator ends cleanly (and, in a sanitizer build, without leaks) after every case.
        if (sim.pid() > 0) {
            EXPECT_EQ(sim.stop(), 0) << sim.errors();
        }
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // Starts a simulated module in its i.MX ROM with `keys` added.
    void start(const std::string& keys = "") {
        char vendor[8];
        std::snprintf(vendor, sizeof vendor, "0x%04X", imxTransportVendorId());
        std::string spec = "serial=40F5849A,address=4,chip=imx,uid=A1:B2:C3:D4,ram=" + dir +
                           "/ram.bin,rom_log=" + dir + "/rom.log,flash=" + dir +
                           "/flash.bin,reboot_delay=100,live_delay=100";
        if (!keys.empty()) spec += "," + keys;
        ASSERT_TRUE(sim.start({"--vendor", vendor, "--module", spec})) << sim.errors();
        ASSERT_EQ(0, setenv("UMOCKDEV_DIR", sim.value("UMOCKDEV_DIR").c_str(), 1))
            << sim.readyLine();
    }
    void openHid() { ASSERT_TRUE(hid.open()) << sim.readyLine(); }
    std::string ramPath() const { return dir + "/ram.bin"; }
    std::string log() const { return readText(dir + "/rom.log"); }

    // WRITE_FILE over HID in data reports of up to 1024 bytes.
    std::vector<Bytes> writeFile(uint32_t address, const Bytes& image) {
        EXPECT_EQ(hid.command(command(kWriteFile, address, 0x20, uint32_t(image.size()))), 17);
        for (size_t at = 0; at < image.size(); at += 1024) {
            const size_t n = std::min<size_t>(1024, image.size() - at);
            EXPECT_EQ(hid.data(image.data() + at, n), int(n + 1));
        }
        return hid.reports();
    }

    // The live loader connected under `serialNumber`, tried for up to `limitMs`.
    bool connectModule(Module& m, uint32_t serialNumber, uint64_t limitMs) {
        aNexusConfig c;
        if (m.getConfig(&c) != aErrNone) return false;
        c.enabled = false;
        c.fallback = false;
        if (m.setConfig(c) != aErrNone) return false;
        const uint64_t t0 = nowMs();
        while (true) {
            if (m.connect(USB, serialNumber) == aErrNone) return true;
            if (nowMs() - t0 > limitMs) return false;
            imxTransportExit();  // a fresh context sees the bus as it is now
            usleep(100 * 1000);
        }
    }

    // Writes a loader with its vector table at kIvt and jumps to it.
    void startLiveLoader() {
        const Bytes loader = MakeImxLoaderImage(kLoad, kIvt, 3000);
        ASSERT_EQ(writeFile(kLoad, loader), (std::vector<Bytes>{habReport(), wordReport(kDone)}));
        EXPECT_EQ(hid.exchange(command(kJumpAddress, kIvt)), (std::vector<Bytes>{habReport()}));
    }

    bool romOnBus(uint64_t limitMs) {
        const uint64_t t0 = nowMs();
        do {
            hid_device_info* d = hid_enumerate(0x1FC9, 0x0130);
            hid_free_enumeration(d);
            if (d) return true;
            usleep(20 * 1000);
        } while (nowMs() - t0 < limitMs);
        return false;
    }

    SimProcess sim;
    HidRom hid;
    SerialRom serial;
    std::string dir;
};

TEST_F(ImxRom, HidapiFindsAndOpensTheRomByVendorAndProduct) {
    start();
    hid_init();
    hid_device_info* list = hid_enumerate(0x1FC9, 0x0130);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(std::wstring(list->manufacturer_string), L"NXP SemiConductor Inc");
    EXPECT_EQ(std::wstring(list->product_string), L"SE Blank RT Family");
    EXPECT_EQ(list->interface_number, 0);
    EXPECT_EQ(list->usage_page, 0xFF00);
    hid_free_enumeration(list);
    openHid();
    EXPECT_EQ(sim.where("40F5849A", "sdp-hid"), "/dev/hidraw0") << sim.readyLine();
    // The library's USB discovery walks past the ROM's device.
    Module m(0, uint8_t(0));
    EXPECT_FALSE(connectModule(m, 0xDEADDEAD, 0));
}

TEST_F(ImxRom, StatusAndFuseWordsAnswerWithTheHabReportThenTheWord) {
    start("fuse=11223344:55667788");
    openHid();
    // One read is one report: 5 bytes for report 3, 65 for report 4.
    EXPECT_EQ(hid.exchange(command(kErrorStatus)),
              (std::vector<Bytes>{habReport(), wordReport(kOk)}));
    EXPECT_EQ(hid.exchange(command(kReadRegister, 0x401F4410, 0x20, 4)),
              (std::vector<Bytes>{habReport(), wordReport(0x11223344)}));
    EXPECT_EQ(hid.exchange(command(kReadRegister, 0x401F4420, 0x20, 4)),
              (std::vector<Bytes>{habReport(), wordReport(0x55667788)}));
    EXPECT_NE(log().find("READ_REGISTER 401F4410 4 -> 44332211"), std::string::npos) << log();
}

TEST_F(ImxRom, WriteFileTakesShortDataReportsAndAnswersAfterTheLastByte) {
    start();
    openHid();
    const Bytes image = PseudoRandomBytes(2049, 7);
    ASSERT_EQ(hid.command(command(kWriteFile, kLoad, 0x20, 2049)), 17);
    // 1025, 1025 and 2 bytes with the report id; nothing is answered before the last.
    EXPECT_EQ(hid.data(image.data(), 1024), 1025);
    EXPECT_EQ(hid.reports(30), std::vector<Bytes>{});
    EXPECT_EQ(hid.data(image.data() + 1024, 1024), 1025);
    EXPECT_EQ(hid.reports(30), std::vector<Bytes>{});
    EXPECT_EQ(hid.data(image.data() + 2048, 1), 2);
    EXPECT_EQ(hid.reports(), (std::vector<Bytes>{habReport(), wordReport(kDone)}));
    EXPECT_EQ(readFile(ramPath()), image);
    EXPECT_NE(log().find("WRITE_FILE 20000000 2049 bytes stored"), std::string::npos) << log();
    // A READ_REGISTER of RAM gives the bytes back, 64 to a report.
    const std::vector<Bytes> back = hid.exchange(command(kReadRegister, kLoad, 0x20, 128));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(Bytes(back[1].begin() + 1, back[1].end()), Bytes(image.begin(), image.begin() + 64));
    EXPECT_EQ(Bytes(back[2].begin() + 1, back[2].end()),
              Bytes(image.begin() + 64, image.begin() + 128));
}

TEST_F(ImxRom, OutputReportsGoAtMostOnePerFullSpeedFrame) {
    start();
    openHid();
    const Bytes image = PseudoRandomBytes(40 * 1024, 9);
    const uint64_t t0 = nowMs();
    EXPECT_EQ(writeFile(0x20200000, image), (std::vector<Bytes>{habReport(), wordReport(kDone)}));
    // 41 reports: the command and 40 data reports, 1 ms apart.
    EXPECT_GE(nowMs() - t0, 40u);
    EXPECT_EQ(readFile(ramPath()), image);
}

TEST_F(ImxRom, CommandsWithWrongBytesAreRefusedWithTheirStatus) {
    start();
    openHid();
    struct Case {
        const char* what;
        Bytes cmd;
        uint32_t word;
    } cases[] = {
        {"unknown type", command(0x0303), kBadCommand},
        {"type bytes that differ", command(0x0504), kBadCommand},
        {"status with a reserved byte", command(kErrorStatus, 0, 0, 0, 0, 1), kBadCommand},
        {"status with an address", command(kErrorStatus, 4), kBadCommand},
        {"write file without the 32-bit format", command(kWriteFile, kLoad, 0, 16), kBadCommand},
        {"write file of nothing", command(kWriteFile, kLoad, 0x20, 0), kBadCommand},
        {"write file outside RAM", command(kWriteFile, 0x30000000, 0x20, 16), kBadAddress},
        {"write file past the end of DTCM", command(kWriteFile, 0x2001FFF0, 0x20, 32), kBadAddress},
        {"jump with a count", command(kJumpAddress, kIvt, 0, 4), kBadCommand},
        {"jump to no vector table", command(kJumpAddress, kIvt), kBadImage},
        {"read register unaligned", command(kReadRegister, 0x401F4412, 0x20, 4), kBadCommand},
        {"read register of something else", command(kReadRegister, 0x40000000, 0x20, 4),
         kBadAddress},
        {"DCD write (not offered)", command(kDcdWrite, kLoad, 0, 16), kBadCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hid.exchange(c.cmd), (std::vector<Bytes>{habReport(), wordReport(c.word)}));
        EXPECT_EQ(hid.exchange(command(kErrorStatus)),
                  (std::vector<Bytes>{habReport(), wordReport(c.word)}));
    }
    // A data report with no transfer going on, or a short command report, is not a command.
    const uint8_t stray[4] = {1, 2, 3, 4};
    EXPECT_EQ(hid.data(stray, 4), 5);
    EXPECT_EQ(hid.reports(100), std::vector<Bytes>{});
    const uint8_t shortCommand[5] = {1, 0x05, 0x05, 0, 0};
    EXPECT_EQ(hid_write(hid.device(), shortCommand, 5), 5);
    EXPECT_EQ(hid.reports(), (std::vector<Bytes>{habReport(), wordReport(kBadCommand)}));
    EXPECT_EQ(readFile(ramPath()), Bytes{});
}

TEST_F(ImxRom, JumpStartsTheLiveLoaderOnUsbUnderDeaddeadAndAResetBringsTheRomBack) {
    start();
    openHid();
    startLiveLoader();
    // The ROM's HID device leaves the bus: reads end with an error, enumeration finds nothing.
    uint8_t b[65];
    const uint64_t t0 = nowMs();
    while (hid_read_timeout(hid.device(), b, sizeof b, 100) >= 0 && nowMs() - t0 < 2000) {
    }
    EXPECT_FALSE(romOnBus(0));
    hid.close();

    Module m(0, uint8_t(0));
    ASSERT_TRUE(connectModule(m, 0xDEADDEAD, 3000)) << sim.errors();
    SystemClass sys;
    sys.init(&m, 0);
    uint32_t words[4] = {};
    for (uint8_t j = 0; j < 4; ++j) ASSERT_EQ(aErrNone, sys.getUEI32(39, j, &words[j]));
    EXPECT_EQ(words[0], 0xA1u);
    EXPECT_EQ(words[1], 0xB2u);
    EXPECT_EQ(words[2], 0xC3u);
    EXPECT_EQ(words[3], 0xD4u);
    uint32_t serialNumber = 0;
    ASSERT_EQ(aErrNone, sys.getSerialNumber(&serialNumber));
    EXPECT_EQ(serialNumber, 0xDEADDEADu);

    // A reset with nothing written puts the chip back into its ROM. (Its acknowledgement may be
    // lost as the device leaves the bus.)
    sys.reset();
    m.disconnect();
    EXPECT_TRUE(romOnBus(3000));
    openHid();
    EXPECT_EQ(hid.exchange(command(kErrorStatus)),
              (std::vector<Bytes>{habReport(), wordReport(kOk)}));
    EXPECT_NE(log().find("JUMP_ADDRESS 20000400 entry 20000421"), std::string::npos) << log();
}

// Sends `req` to the module at address 4 on `link` and waits for the answer of the same command
// and option.
Bytes sUpgrade(uint32_t link, const Bytes& req) {
    aPacket* p = aPacket_CreateWithData(4, uint8_t(req.size()), req.data());
    EXPECT_EQ(aLink_PutPacket(link, p), aErrNone);
    aPacket_Destroy(&p);
    static uint8_t option;
    option = req[1];
    aPacket* r = aLink_AwaitFirst(
        link,
        [](const aPacket* a, void*) {
            return a->address == 4 && a->dataSize >= 2 && a->data[0] == 0x5F &&
                   (a->data[1] == option || a->data[1] == 0x07);
        },
        nullptr, 2000);
    if (!r) return {};
    Bytes out(r->data, r->data + r->dataSize);
    aPacket_Destroy(&r);
    return out;
}

TEST_F(ImxRom, LiveLoaderTakesTheFirmwareAndRebootsIntoItUnderTheModulesSerial) {
    start("known_serial=1");
    openHid();
    startLiveLoader();
    hid.close();
    {
        Module m(0, uint8_t(0));
        ASSERT_TRUE(connectModule(m, kSerial, 3000)) << sim.errors();
        m.disconnect();
    }
    imxTransportExit();
    uint32_t link = aLink_CreateUSB(kSerial);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(aLink_Sync(link), aErrNone);
    const Bytes image = MakeTestFirmwareImage(0x2F030001, 4242, 52);
    EXPECT_EQ(sUpgrade(link, {0x5F, 0x03, 0x00, 0x60, 0x00, 0x20, 0x00}),
              (Bytes{0x5F, 0x07, 0x00, 0x02, 0x00}));
    for (size_t at = 0; at < image.size(); at += 26) {
        Bytes req{0x5F, 0x01};
        req.insert(req.end(), image.begin() + long(at), image.begin() + long(at + 26));
        EXPECT_EQ(sUpgrade(link, req), (Bytes{0x5F, 0x01, 26}));
    }
    EXPECT_EQ(sUpgrade(link, {0x5F, 0x05, 0x00, 52}), (Bytes{0x5F, 0x07, 0x00}));
    aPacket* reboot = aPacket_CreateWithData(4, 2, Bytes{0x5F, 0x06}.data());
    EXPECT_EQ(aLink_PutPacket(link, reboot), aErrNone);
    aPacket_Destroy(&reboot);
    usleep(50 * 1000);
    aLink_Destroy(&link);
    imxTransportExit();

    Module m(0, uint8_t(0));
    ASSERT_TRUE(connectModule(m, kSerial, 3000)) << sim.errors();
    SystemClass sys;
    sys.init(&m, 0);
    uint32_t version = 0, build = 0;
    ASSERT_EQ(aErrNone, sys.getVersion(&version));
    EXPECT_EQ(version, 0x2F030001u);
    ASSERT_EQ(aErrNone, m.getBuild(&build));
    EXPECT_EQ(build, 4242u);
    EXPECT_EQ(readFile(dir + "/flash.bin"), image);
    // The chip now boots its firmware: the ROM stays away.
    EXPECT_FALSE(romOnBus(0));
}

}  // namespace

namespace {

// ---- the ROM's UART

class ImxRomSerial : public ImxRom {
  protected:
    void startSerial(const std::string& keys = "") {
        start("rom=serial" + (keys.empty() ? "" : "," + keys));
        const std::string path = sim.where("40F5849A", "sdp-pty");
        ASSERT_FALSE(path.empty()) << sim.readyLine();
        ASSERT_TRUE(serial.open(path));
    }
};

TEST_F(ImxRomSerial, CommandsWithoutReportIdsAnswerRawAndTheDataIsPacedAt115200) {
    startSerial("fuse=11223344:55667788");
    EXPECT_EQ(serial.exchange(command(kErrorStatus)), serialAnswer(kOk));
    EXPECT_EQ(serial.exchange(command(kReadRegister, 0x401F4420, 0x20, 4)),
              serialAnswer(0x55667788));
    const Bytes loader = MakeImxLoaderImage(kLoad, kIvt, 2048);
    const uint64_t t0 = nowMs();
    Bytes all = command(kWriteFile, kLoad, 0x20, 2048);
    all.insert(all.end(), loader.begin(), loader.end());
    ASSERT_TRUE(serial.write(all));
    EXPECT_EQ(serial.read(8, 3000), serialAnswer(kDone));
    // 2064 bytes of 10 bits at 115200 baud take 179 ms.
    EXPECT_GE(nowMs() - t0, 170u);
    EXPECT_EQ(readFile(ramPath()), loader);
    // The jump answers the HAB word alone; the live loader then comes up on USB.
    EXPECT_EQ(serial.exchange(command(kJumpAddress, kIvt), 4), le32(kHab));
    EXPECT_EQ(serial.drain(100), Bytes{});
    Module m(0, uint8_t(0));
    EXPECT_TRUE(connectModule(m, 0xDEADDEAD, 3000)) << sim.errors();
}

TEST_F(ImxRomSerial, StrayBytesFillTheCommandBeingCollectedUntilAZeroByteResync) {
    struct Case {
        const char* what;
        std::string stray;
        size_t answers;  // 8-byte failure answers to the stray bytes and the status after them
        size_t zeros;    // single zero bytes that complete the frame left over
    } cases[] = {
        {"the LPC probe's question mark", "?", 1, 15},
        {"the whole LPC handshake", "?Synchronized\r\n14746\r\n", 2, 10},
        {"a whole stray command's worth", std::string(16, 'x'), 2, 0},
    };
    startSerial();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(serial.write(Bytes(c.stray.begin(), c.stray.end())));
        // The status command that follows does not start on a command boundary.
        ASSERT_TRUE(serial.write(command(kErrorStatus)));
        Bytes expect;
        for (size_t i = 0; i < c.answers; ++i) {
            Bytes a = serialAnswer(kBadCommand);
            expect.insert(expect.end(), a.begin(), a.end());
        }
        EXPECT_EQ(serial.read(expect.size() + 1, 500), expect);
        // Zero bytes: only the one that completes the frame is answered, and the ROM then
        // collects from a command boundary (a client sends them one at a time until an answer
        // comes).
        if (c.zeros > 0) {
            ASSERT_TRUE(serial.write(Bytes(c.zeros - 1, 0)));
            EXPECT_EQ(serial.read(1, 100), Bytes{});
            EXPECT_EQ(serial.exchange(Bytes{0}), serialAnswer(kBadCommand));
        }
        EXPECT_EQ(serial.exchange(command(kErrorStatus)), serialAnswer(kBadCommand));
        EXPECT_EQ(serial.exchange(command(kErrorStatus)), serialAnswer(kBadCommand))
            << "the status of the last refused frame stays until a command succeeds";
        EXPECT_EQ(serial.exchange(command(kReadRegister, 0x401F4410, 0x20, 4)).size(), 8u);
        EXPECT_EQ(serial.exchange(command(kErrorStatus)), serialAnswer(kOk));
    }
}

// ---- faults

TEST_F(ImxRom, SilentRomAnswersNothingFromTheNthCommandOn) {
    start("fault-romsilent=2");
    openHid();
    EXPECT_EQ(hid.exchange(command(kErrorStatus)),
              (std::vector<Bytes>{habReport(), wordReport(kOk)}));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(hid.exchange(command(kErrorStatus)), std::vector<Bytes>{});
    EXPECT_EQ(writeFile(kLoad, Bytes(100, 1)), std::vector<Bytes>{});
    EXPECT_EQ(readFile(ramPath()), Bytes{});
}

TEST_F(ImxRom, EarlyAnswerComesAfterTheFirstDataReportAndNothingMoreIsStored) {
    start("fault-earlyanswer=2");
    openHid();
    const Bytes first = PseudoRandomBytes(100, 3);
    EXPECT_EQ(writeFile(0x20200000, first), (std::vector<Bytes>{habReport(), wordReport(kDone)}));
    const Bytes image = PseudoRandomBytes(3000, 4);
    ASSERT_EQ(hid.command(command(kWriteFile, kLoad, 0x20, 3000)), 17);
    ASSERT_EQ(hid.data(image.data(), 1024), 1025);
    EXPECT_EQ(hid.reports(), (std::vector<Bytes>{habReport(), wordReport(kAborted)}));
    ASSERT_EQ(hid.data(image.data() + 1024, 1024), 1025);
    ASSERT_EQ(hid.data(image.data() + 2048, 952), 953);
    EXPECT_EQ(hid.reports(200), std::vector<Bytes>{}) << "no final answer after an early one";
    const Bytes ram = readFile(ramPath());
    ASSERT_EQ(ram.size(), 0x200000u + 100u);
    EXPECT_EQ(Bytes(ram.begin(), ram.begin() + 1024), Bytes(image.begin(), image.begin() + 1024));
    EXPECT_EQ(ram[1024], 0xFF);
}

TEST_F(ImxRom, BadFinalWordEndsTheNthWriteFile) {
    start("fault-badfinal=1");
    openHid();
    const Bytes image = PseudoRandomBytes(1500, 5);
    EXPECT_EQ(writeFile(kLoad, image), (std::vector<Bytes>{habReport(), wordReport(kWriteFailed)}));
    EXPECT_EQ(hid.exchange(command(kErrorStatus)),
              (std::vector<Bytes>{habReport(), wordReport(kWriteFailed)}));
    EXPECT_EQ(writeFile(kLoad, image), (std::vector<Bytes>{habReport(), wordReport(kDone)}));
}

TEST_F(ImxRom, LiveLoaderThatNeverAppears) {
    start("fault-nolive=1");
    openHid();
    startLiveLoader();
    Module m(0, uint8_t(0));
    EXPECT_FALSE(connectModule(m, 0xDEADDEAD, 1200));
    EXPECT_FALSE(romOnBus(0)) << "the ROM has left all the same";
}

TEST_F(ImxRom, LiveLoaderThatAppearsLate) {
    start("fault-latelive=1500");
    openHid();
    startLiveLoader();
    const uint64_t jumped = nowMs();
    Module m(0, uint8_t(0));
    EXPECT_FALSE(connectModule(m, 0xDEADDEAD, 700));
    ASSERT_TRUE(connectModule(m, 0xDEADDEAD, 3000));
    EXPECT_GE(nowMs() - jumped, 1400u);
}

}  // namespace
