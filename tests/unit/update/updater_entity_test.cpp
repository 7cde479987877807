// UpdaterEntity against hvmodsim, reached over TCP on loopback by address: the firmware stage's
// pieces and progress, the bounds on broken answers, and the REBOOT wait.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "SimConnect.h"
#include "SimProcess.h"
#include "api/Module.h"
#include "api/System.h"
#include "output/UpdaterDisplayInterface.h"
#include "platform/aTime.h"
#include "update/UpdaterEntity.h"

using Kestrova::Halvorine::Module;
using Kestrova::Halvorine::SystemClass;
using modsimtest::SimProcess;

namespace {

class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override { events.push_back(show ? "show" : "hide"); }
    void update_progress(double fraction, const char*) override { progress.push_back(fraction); }
    void update_spinner(bool active, const char* label) override {
        events.push_back(std::string(active ? "spin " : "stop ") + (label ? label : ""));
    }
    void info_message(const char* text) override { infos.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }
    std::vector<std::string> events, infos, errors;
    std::vector<double> progress;
};

// A firmware block: the 4-byte big-endian address, then the image.
Bytes sBlock(uint32_t address, size_t imageSize) {
    Bytes block{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                uint8_t(address)};
    for (size_t i = 0; i < imageSize; ++i) block.push_back(uint8_t(i * 13 + 1));
    return block;
}

class UpdaterEntityTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (sim.pid() > 0) {
            EXPECT_EQ(sim.stop(), 0) << sim.errors();
        }
    }
    SimProcess sim;
    RecordingDisplay display;
};

// 4 + 1000 bytes in pieces of 512: 512 then 488, each written; the bar at about 51 % then 100 %,
// and the flash holds the image.
TEST_F(UpdaterEntityTest, FirmwareGoesInPiecesOfTheBlockSize) {
    const std::string flash =
        std::string(testing::TempDir()) + "entity_flash_" + std::to_string(getpid()) + ".bin";
    for (bool byteStrings : {false, true}) {
        SCOPED_TRACE(byteStrings ? "UEI byte strings" : "DATA packets");
        ASSERT_TRUE(sim.start({"--module", "serial=40F5849A,mode=loader,block=512,flash=" + flash}))
            << sim.errors();
        Module module(2, uint8_t(0));
        ASSERT_EQ(SimConnect(module, sim, "40F5849A"), aErrNone);
        UpdaterEntity entity;
        entity.init(&module, 0, true, false);
        if (byteStrings) {
            ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
        }
        const Bytes block = sBlock(0x10000, 1000);
        uint16_t blockSize = 0;
        ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize),
                  aErrNone);
        EXPECT_EQ(blockSize, 512);
        display.progress.clear();
        EXPECT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display),
                  aErrNone);
        ASSERT_EQ(display.progress.size(), 2u);
        EXPECT_NEAR(display.progress[0], 516.0 / 1004.0, 1e-9);
        EXPECT_DOUBLE_EQ(display.progress[1], 1.0);
        std::string written;
        {
            std::ifstream in(flash, std::ios::binary);
            written.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_EQ(written, std::string(block.begin() + 4, block.end()));
        module.disconnect();
        sim.stop();
        std::remove(flash.c_str());
    }
}

TEST_F(UpdaterEntityTest, BlockSizeZeroDoesNotLoop) {
    ASSERT_TRUE(sim.start({"--module", "serial=40F5849A,mode=loader"})) << sim.errors();
    Module module(2, uint8_t(0));
    ASSERT_EQ(SimConnect(module, sim, "40F5849A"), aErrNone);
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    const Bytes block = sBlock(0x10000, 100);
    EXPECT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 0, display), aErrParam);
}

// A module that restarts at REBOOT: the wait ends within a few milliseconds of the link going down
// (a pass of the wait used to run its whole 250 ms first). A watcher thread marks the moment it
// first sees the link down (it stays down for a second: the socket reconnects at most once a
// second); the bound leaves room for a busy machine.
TEST_F(UpdaterEntityTest, RebootWaitEndsWhenTheLinkDrops) {
    ASSERT_TRUE(sim.start({"--module", "serial=40F5849A,mode=loader,reboot_delay=500"}))
        << sim.errors();
    Module module(2, uint8_t(0));
    ASSERT_EQ(SimConnect(module, sim, "40F5849A"), aErrNone);
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    std::atomic<uint64_t> dropped{0};
    std::thread watcher([&] {
        const uint64_t until = aTime_GetMSTicks() + 5000;
        while (aTime_GetMSTicks() < until) {
            if (!module.isConnected()) {
                dropped = aTime_GetMSTicks();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const uint64_t t0 = aTime_GetMSTicks();
    const aErr err = entity.LoaderReboot(display);
    const int64_t returned = int64_t(aTime_GetMSTicks());
    watcher.join();
    EXPECT_EQ(err, aErrNone);
    ASSERT_NE(dropped.load(), 0u) << "the link never dropped";
    EXPECT_LE(returned - int64_t(dropped.load()), 50)
        << "dropped after " << dropped - t0 << " ms, the wait took " << returned - int64_t(t0);
    ASSERT_FALSE(display.events.empty());
    EXPECT_EQ(display.events.back(), "stop Verifying Update");
    EXPECT_TRUE(display.errors.empty());
}

// A module behind a router: REBOOT does not take the router's link down, so the wait ends after
// one pass with noRebootWait, and at the bound without it, as a failure with one line.
TEST_F(UpdaterEntityTest, RebootWaitIsBoundedWhenTheLinkStaysUp) {
    ASSERT_TRUE(sim.start({"--module", "serial=40F50001,address=2", "--module",
                           "serial=40F5849A,address=36,behind=40F50001,reboot_delay=200"}))
        << sim.errors();
    Module router(2, uint8_t(0));
    ASSERT_EQ(SimConnect(router, sim, "40F50001"), aErrNone);
    SystemClass system;
    system.init(&router, 0);
    ASSERT_EQ(system.routeToMe(1), aErrNone);
    Module target(36, false, uint8_t(0));
    ASSERT_EQ(target.connectThroughLinkModule(&router), aErrNone);

    for (bool noWait : {true, false}) {
        SCOPED_TRACE(noWait ? "noRebootWait" : "bounded wait");
        display.events.clear();
        display.infos.clear();
        display.errors.clear();
        UpdaterEntity entity;
        entity.init(&target, 0, true, noWait);
        entity.SetRebootWaitLimit(1000);
        const uint64_t t0 = aTime_GetMSTicks();
        EXPECT_EQ(entity.LoaderReboot(display), noWait ? aErrNone : aErrTimeout);
        const uint64_t took = aTime_GetMSTicks() - t0;
        ASSERT_FALSE(display.events.empty());
        EXPECT_EQ(display.events.back(), "stop Verifying Update");
        if (noWait) {
            EXPECT_LT(took, 900u);
            EXPECT_TRUE(display.errors.empty());
        } else {
            EXPECT_GE(took, 1000u);
            EXPECT_LT(took, 3000u);
            ASSERT_EQ(display.errors.size(), 1u);
            EXPECT_NE(display.errors[0].find("not seen restarting"), std::string::npos);
        }
        EXPECT_TRUE(display.infos.empty());
        EXPECT_TRUE(target.isConnected());
        aTime_MSSleep(300);  // the module is back from its reboot
    }
}

}  // namespace
