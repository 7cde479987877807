// "-U" end to end with files no module must get and a store that cannot take the record: the real
// Updater against hvmodsim's USB module. A file that cannot be used is refused before anything
// connects, with a message that says what is wrong, and the module's flash stays as it was.
// Runs under tests/netns/run-in-netns: a run that did connect after all, and missed the module
// on USB, would go on to search TCP/IP.
#include <sys/stat.h>

#include "PrivateNetwork.h"
#include "UpdateFixture.h"

using namespace updatetest;
using modsimtest::SimProcess;

namespace {

class UpdateFaults : public ::testing::Test {
  protected:
    void SetUp() override { HV_REQUIRE_PRIVATE_NETWORK(); }
    void start() {
        ASSERT_TRUE(sim.start({"--module", std::string("serial=") + kSerialText +
                                               ",model=19,link=usb,version=2.15.0,build=1000,"
                                               "loader_delay=200,reboot_delay=200,flash=" +
                                               updater.path("flash.bin")}))
            << sim.errors();
        ASSERT_FALSE(sim.value("UMOCKDEV_DIR").empty()) << sim.readyLine();
    }
    void TearDown() override {
        if (sim.pid() > 0) {
            EXPECT_EQ(sim.stop(), 0) << sim.errors();
        }
    }
    ProgramResult update(const std::vector<std::string>& args, int timeoutMs = 60000) {
        std::vector<std::string> all{"-U", "-d", kSerialText};
        all.insert(all.end(), args.begin(), args.end());
        return updater.run(
            all,
            {"UMOCKDEV_DIR=" + sim.value("UMOCKDEV_DIR"), "LD_PRELOAD=libumockdev-preload.so.0"},
            timeoutMs);
    }
    fs::path deviceDir() const { return updater.store() / kSerialText; }

    UpdaterRun updater;
    SimProcess sim;
};

Bytes sLoader() {
    return Bytes(700, 0x5A);
}

// Files that would install part of an image, or an image the serial number cannot reach.
TEST_F(UpdateFaults, UnusableFilesAreRefusedBeforeConnecting) {
    start();
    const struct {
        const char* name;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"fewer blocks than announced",
         BirdWriter()
             .Loader(kLoaderAddress, sLoader())
             .Firmware(kFirmwareAddress, sImage(3000))
             .SerialOffsets(kSerialAt, kDescriptorAt)
             .Info(kNewBuild, "2.15.3", 0, sModelName())
             .ReportedCount(6)
             .FileBytes(),
         "the header announces 6 blocks but the block area holds 4"},
        {"half a firmware image",
         BirdWriter()
             .Loader(kLoaderAddress, sLoader())
             .Raw(BirdWriter::FIRMWARE, Bytes(1500, 0x11), 3004)
             .OmitChecksum()
             .FileBytes(),
         "block 2 declares 3004 bytes but only 1500 follow it"},
        {"firmware of only its address",
         BirdWriter()
             .Loader(kLoaderAddress, sLoader())
             .Firmware(kFirmwareAddress, Bytes())
             .SerialOffsets(kSerialAt, kDescriptorAt)
             .Info(kNewBuild, "2.15.3", 0, sModelName())
             .FileBytes(),
         "firmware block 2 holds no image after its address"},
        {"serial offsets outside the image",
         BirdWriter()
             .Loader(kLoaderAddress, sLoader())
             .Firmware(kFirmwareAddress, sImage(3000))
             .SerialOffsets(kFirmwareAddress + 4000, kDescriptorAt)
             .Info(kNewBuild, "2.15.3", 0, sModelName())
             .FileBytes(),
         "its serial number offset 0x00010FA0 lies outside every firmware image"},
        {"no BIRD header",
         BirdWriter()
             .Signature("BIRD")
             .Loader(kLoaderAddress, sLoader())
             .Firmware(kFirmwareAddress, sImage(3000))
             .SerialOffsets(kSerialAt, kDescriptorAt)
             .Info(kNewBuild, "2.15.3", 0, sModelName())
             .FileBytes(),
         "it does not begin with a BIRD header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flashBefore = sRead(updater.path("flash.bin"));
        std::ofstream(updater.path("bad.bird"), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        ProgramResult r = update({"-f", "bad.bird"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("BIRD file bad.bird cannot be used: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
        EXPECT_EQ(sRead(updater.path("flash.bin")), flashBefore);
        EXPECT_EQ(sRead(updater.settings()).find("LATEST_TRANSFER"), std::string::npos);
    }
}

// The same refusal for a damaged build in the store, and for a FIFO where a file should be,
// given with "-f" or sitting in the store: refused at once instead of waiting for a writer.
TEST_F(UpdateFaults, StoredDamagedBuildAndFifosAreRefused) {
    start();
    fs::create_directories(deviceDir());
    const Bytes damaged = BirdWriter()
                              .Loader(kLoaderAddress, sLoader())
                              .Firmware(kFirmwareAddress, sImage(3000))
                              .SerialOffsets(kSerialAt, kDescriptorAt)
                              .ReportedCount(9)
                              .FileBytes();
    std::ofstream(deviceDir() / "4242.bird", std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    ASSERT_EQ(mkfifo((deviceDir() / "4243.bird").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(updater.path("fifo.bird").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-b", "4242"}, "4242.bird cannot be used: its block area is damaged"},
        {{"-b", "4243"}, "4243.bird cannot be used: not a regular file"},
        {{"-f", "fifo.bird"}, "BIRD file fifo.bird cannot be used: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        ProgramResult r = update(c.args, 15000);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Transferring"), std::string::npos) << r.out;
    }
}

// A store that cannot take the record: the module is updated (exit 0), and the user is told that
// the transfer was not recorded, and why.
TEST_F(UpdateFaults, TransferThatCannotBeRecordedIsReported) {
    start();
    fs::create_directories(deviceDir() / ".settings");
    ASSERT_TRUE(sWriteBird(updater.path("generic.bird"), BirdSpec{}));
    ProgramResult r = update({"-f", "generic.bird"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Warning: the module was updated, but the transfer could not be "
                         "recorded in " +
                         (deviceDir() / ".settings").string() + ": "),
              std::string::npos)
        << r.err;
}

}  // namespace
