// "-U" end to end over the virtual USB bus when things go wrong, and the shape of what goes over
// the wire: a link that drops in the firmware stage, a module that does not restart, a loader
// block that fails, the PREPARE flags, two firmware blocks, and the build chosen against an update
// server that answers. The real Updater against hvmodsim (and the simulated update server, on
// loopback only). A module that is not found on USB would be searched for over TCP/IP, so each
// case runs in a private network namespace of its own (tests/netns/run-in-netns).
#include <algorithm>

#include "PrivateNetwork.h"
#include "UpdateFixture.h"
#include "UpdateServerSim.h"

using namespace updatetest;
using modsimtest::SimProcess;

namespace {

constexpr uint32_t kSecondFirmwareAddress = 0x00020000;

size_t sCount(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Bytes sFiller(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 11 + seed);
    return bytes;
}

class UpdateUsbFaults : public ::testing::Test {
  protected:
    void SetUp() override { HV_REQUIRE_PRIVATE_NETWORK(); }
    // The simulator logs every packet (-v) so that tests can see what reached the module.
    void start(const std::string& extra = "") {
        ASSERT_TRUE(sim.start({"-v", "--module",
                               std::string("serial=") + kSerialText +
                                   ",model=19,link=usb,version=2.15.0,build=1000,"
                                   "loader_delay=200,reboot_delay=200,flash=" +
                                   updater.path("flash.bin") + extra}))
            << sim.errors();
        ASSERT_FALSE(sim.value("UMOCKDEV_DIR").empty()) << sim.readyLine();
    }
    void TearDown() override {
        if (sim.pid() > 0) {
            EXPECT_EQ(sim.stop(), 0);
        }
    }
    std::vector<std::string> busEnv() const {
        return {"UMOCKDEV_DIR=" + sim.value("UMOCKDEV_DIR"), "LD_PRELOAD=libumockdev-preload.so.0"};
    }
    ProgramResult update(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"-U", "-d", kSerialText, "-f", "test.bird"};
        args.insert(args.end(), more.begin(), more.end());
        return updater.run(args, busEnv());
    }
    // A run against a server of the test's own (the fixture's run names a dead one).
    ProgramResult updateWithServer(const std::string& url) {
        ProgramOptions options;
        options.workDir = updater.work.path();
        options.env = busEnv();
        return RunProgram(UpdaterBinary(),
                          {"-U", "-d", kSerialText, "-i", updater.work.path(), "-u", url}, options);
    }
    std::string flash() { return sRead(updater.path("flash.bin")); }
    bool flashHolds(const Bytes& expected, size_t at = 0) {
        const std::string bytes = flash();
        return bytes.size() >= at + expected.size() &&
               std::equal(expected.begin(), expected.end(),
                          reinterpret_cast<const uint8_t*>(bytes.data()) + at);
    }
    std::string settings() { return sRead(updater.settings()); }

    UpdaterRun updater;
    SimProcess sim;
};

// The USB module falls off the bus in the middle of the firmware stage and comes back, still in
// its loader: the block is sent again from PREPARE on the new link, as over TCP/IP.
TEST_F(UpdateUsbFaults, LinkDroppedMidFirmwareIsRetried) {
    start(",fault-drop=80");
    ASSERT_TRUE(sWriteBird(updater.path("test.bird"), BirdSpec{}));
    ProgramResult r = update({"-m", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(sim.errors().find("dropping the link"), std::string::npos);
    EXPECT_NE(r.out.find("  Retry 1"), std::string::npos) << r.out;
    EXPECT_TRUE(flashHolds(sStamped(sImage(BirdSpec{}.firmwareSize), kSerial)));
    EXPECT_NE(settings().find("LATEST_TRANSFER=test.bird\n"), std::string::npos);
}

// A firmware stage that fails for good leaves the module in its loader: the user is told so and
// that the same update finishes it, which it does.
TEST_F(UpdateUsbFaults, FailedFirmwareStageSaysTheModuleWaitsInItsLoader) {
    start(",fault-sum=2+");
    ASSERT_TRUE(sWriteBird(updater.path("test.bird"), BirdSpec{}));
    ProgramResult r = update();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Firmware update of module [40F5849A] failed"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Module [40F5849A] is left in its loader; running the same update again "
                         "finishes it\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(settings().find("LATEST_TRANSFER="), std::string::npos);
    sim.stop();

    fs::remove(updater.path("flash.bin"));
    start(",mode=loader");
    r = update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(flashHolds(sStamped(sImage(BirdSpec{}.firmwareSize), kSerial)));
}

// REBOOT is taken but the module never leaves (its link stays up): past the bound that is a
// failure with one line, and nothing is recorded.
TEST_F(UpdateUsbFaults, ModuleNotSeenRestartingIsAFailure) {
    start(",fault-noreboot=1");
    ASSERT_TRUE(sWriteBird(updater.path("test.bird"), BirdSpec{}));
    ProgramResult r = update();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              "The firmware was written, but the module was not seen restarting within 20 "
              "seconds\n");
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
    EXPECT_EQ(settings().find("LATEST_TRANSFER="), std::string::npos) << settings();
}

// The first of two loader blocks is never acknowledged: the second still goes over, but the
// loader is not started, so the module keeps running its firmware.
TEST_F(UpdateUsbFaults, LoaderWithAFailedBlockIsNeverStarted) {
    start(",fault-nodata=1");
    BirdWriter writer;
    writer.Loader(kLoaderAddress, sFiller(300, 1))
        .Loader(kLoaderAddress + 0x1000, sFiller(300, 2))
        .Firmware(kFirmwareAddress, sImage(1000))
        .Info(kNewBuild, "2.15.3", kSerial, sModelName());
    ASSERT_TRUE(writer.WriteFile(updater.path("test.bird"), nullptr));
    ProgramResult r = update({"-m", "0"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both blocks are announced (a failed one does not advance the number) and one is counted.
    EXPECT_EQ(sCount(r.out, "Transferring loader block 1 of 2, 304 bytes\n"), 2u) << r.out;
    EXPECT_NE(r.out.find("Transferred 1 blocks, 304 total bytes\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting Load on Device"), std::string::npos) << r.out;
    const std::string log = sim.errors();
    EXPECT_NE(log.find("fault: no reply to DATA 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("rx 02 02 5F 02"), std::string::npos) << "LOAD was sent";
    EXPECT_EQ(log.find("loader started"), std::string::npos) << log;
    EXPECT_EQ(r.err.find("left in its loader"), std::string::npos) << r.err;
    EXPECT_EQ(settings().find("LATEST_TRANSFER="), std::string::npos);
}

// The flags byte of PREPARE is the block's flag value as the file has it, loader and firmware.
TEST_F(UpdateUsbFaults, PrepareCarriesTheFlagsOfTheFile) {
    start();
    BirdWriter writer;
    writer.Loader(kLoaderAddress, sFiller(300, 1), 3)
        .Firmware(kFirmwareAddress, sImage(1000), 5)
        .Info(kNewBuild, "2.15.3", kSerial, sModelName());
    ASSERT_TRUE(writer.WriteFile(updater.path("test.bird"), nullptr));
    ProgramResult r = update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = sim.errors();
    // address 02, size 7: 5F 03, flags, then the block's address.
    EXPECT_NE(log.find("rx 02 07 5F 03 03 20 00 00 00"), std::string::npos) << log;
    EXPECT_NE(log.find("rx 02 07 5F 03 05 00 01 00 00"), std::string::npos) << log;
}

// Two firmware blocks: both announced and counted, and a piece of the second that fails its sum
// restarts the second block only; the first is written once.
TEST_F(UpdateUsbFaults, TwoFirmwareBlocksAreCountedAndOnlyTheFailingOneRetried) {
    // Sums: 1 the loader, 2 and 3 the two pieces of block 1, 4 the first piece of block 2.
    start(",fault-sum=4");
    const Bytes first = sImage(1000), second = sFiller(600, 5);
    BirdWriter writer;
    writer.Loader(kLoaderAddress, sFiller(300, 1))
        .Firmware(kFirmwareAddress, first)
        .Firmware(kSecondFirmwareAddress, second)
        .Info(kNewBuild, "2.15.3", kSerial, sModelName());
    ASSERT_TRUE(writer.WriteFile(updater.path("test.bird"), nullptr));
    ProgramResult r = update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sCount(r.out, "Transferring firmware block 1 of 2, 1004 bytes\n"), 1u) << r.out;
    EXPECT_EQ(sCount(r.out, "Transferring firmware block 2 of 2, 604 bytes\n"), 2u) << r.out;
    EXPECT_EQ(sCount(r.out, "  Retry 1\n"), 1u) << r.out;
    EXPECT_LT(r.out.find("Transferring firmware block 2 of 2"), r.out.find("  Retry 1")) << r.out;
    EXPECT_NE(r.out.find("Transferred 2 blocks, 1608 total bytes"), std::string::npos) << r.out;
    const std::string log = sim.errors();
    EXPECT_EQ(sCount(log, "wrote 512 bytes at 00010000"), 1u) << log;
    EXPECT_EQ(sCount(log, "wrote 512 bytes at 00020000"), 1u) << log;
    EXPECT_TRUE(flashHolds(first, 0));
    EXPECT_TRUE(flashHolds(second, kSecondFirmwareAddress - kFirmwareAddress));
}

// A generic file whose firmware block is shorter than its address word, or whose serial-offsets
// block is shorter than its two addresses, has nowhere to take the serial number: a failure with
// its message, before any module is looked for.
TEST_F(UpdateUsbFaults, FileWithNoRoomForTheSerialNumberIsRefusedWithAMessage) {
    const struct {
        const char* name;
        BirdWriter file;
    } cases[] = {
        {"firmware block of 2 bytes", BirdWriter()
                                          .Loader(kLoaderAddress, sFiller(300, 1))
                                          .Raw(BirdWriter::TypeByte(1, 0), {0x00, 0x01})
                                          .SerialOffsets(kSerialAt, kDescriptorAt)
                                          .Info(kNewBuild, "2.15.3", 0, sModelName())},
        {"serial offsets of 4 bytes", BirdWriter()
                                          .Loader(kLoaderAddress, sFiller(300, 1))
                                          .Firmware(kFirmwareAddress, sImage(1000))
                                          .Raw(BirdWriter::TypeByte(2, 0), {0, 0, 0, 0})
                                          .Info(kNewBuild, "2.15.3", 0, sModelName())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.file.WriteFile(updater.path("test.bird"), nullptr));
        ProgramResult r = updater.run({"-U", "-d", kSerialText, "-f", "test.bird"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err, "") << r.out;
        EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
    }
}

// "-U" without "-b" or "-f" against a server that answers: the server's latest build when the
// store has it; else the latest download; else the latest transfer.
TEST_F(UpdateUsbFaults, BuildIsChosenAgainstAServerThatAnswers) {
    UpdateServerSim server;
    server.WriteFile(std::string(kSerialText) + "/builds.json",
                     R"({"latest": "4300", "firmware": "HV-1", "versions": {"4300": "2.15.3"}})");
    ASSERT_TRUE(server.Start()) << server.Error();
    const fs::path device = updater.store() / kSerialText;
    fs::create_directories(device);
    ASSERT_TRUE(sWriteBird((device / "4300.bird").string(), BirdSpec{}));
    ASSERT_TRUE(sWriteBird((device / "4242.bird").string(), BirdSpec{}));
    const struct {
        const char* name;
        bool latestStored;
        std::string settings;
        std::vector<std::string> said;
        uint32_t installed;
    } cases[] = {
        {"latest in the store", true, "LATEST_DOWNLOAD=4242.bird\n", {}, 4300},
        {"latest missing",
         false,
         "LATEST_DOWNLOAD=4242.bird\nLATEST_TRANSFER=4100.bird\n",
         {"New firmware is available.  Updater will proceed if valid firmware is found locally.\n",
          "Updating with the Latest Download\n"},
         4242},
        {"no download recorded",
         false,
         "LATEST_TRANSFER=4242.bird\n",
         {"New firmware is available.  Updater will proceed if valid firmware is found locally.\n",
          "Updating with the Latest Transfer\n"},
         4242},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();  // a module of its own per case
        if (!c.latestStored) fs::remove(device / "4300.bird");
        std::ofstream(device / ".settings", std::ios::trunc) << c.settings;
        ProgramResult r = updateWithServer(server.Url());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& line : c.said)
            EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        if (c.said.empty()) {
            EXPECT_EQ(r.out.find("New firmware is available"), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find("Updating firmware with build: " + std::to_string(c.installed) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(settings().find("LATEST_TRANSFER=" + std::to_string(c.installed) + ".bird\n"),
                  std::string::npos)
            << settings();
        EXPECT_EQ(sim.stop(), 0);
    }
    // Every run asked the server for the latest build.
    const std::vector<std::string> queries = server.Queries();
    EXPECT_EQ(std::count(queries.begin(), queries.end(), "op=qu&sn=40F5849A&"), 3)
        << queries.size();
}

}  // namespace
