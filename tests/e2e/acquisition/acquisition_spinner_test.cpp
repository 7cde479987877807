// The spinner while the tool waits for the update server: "-B", every server step of "-G" and the
// server step of "-U" each show it from the start of the request to its end, so that a slow
// server never looks like a hang. Runs the Updater operations in process against the simulated
// update server, with a display that records what it is asked to draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BirdWriter.h"
#include "RunProgram.h"
#include "UpdateServerSim.h"
#include "output/UpdaterDisplayInterface.h"
#include "update/Updater.h"

namespace {

const char kSerial[] = "0012ABCD";

// Records spinner calls: one wait per run of active draws ended by a wipe.
class RecordingDisplay final : public UpdaterDisplayInterface {
  public:
    struct Wait {
        std::string label;
        int draws = 0;
    };

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool active, const char* label) override {
        if (!active) {
            if (drawing) waits.push_back(current);
            drawing = false;
            current = Wait();
            return;
        }
        drawing = true;
        current.label = label ? label : "";
        ++current.draws;
    }
    void info_message(const char* text) override { lines += std::string(text) + "\n"; }
    void error_message(const char* text) override { lines += std::string(text) + "\n"; }

    std::vector<std::string> labels() const {
        std::vector<std::string> result;
        for (const Wait& w : waits) result.push_back(w.label);
        return result;
    }

    std::vector<Wait> waits;
    Wait current;
    bool drawing = false;
    std::string lines;
};

class SpinnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Bytes bird = BirdWriter()
                         .Firmware(0x10000, MakeTestFirmwareImage(0x020A0A00u, 120, 512))
                         .Info(120, "2.10.10", 0x0012ABCD, "HV-Hub4")
                         .FileBytes();
        sim.WriteFile(std::string(kSerial) + "/120.bird", std::string(bird.begin(), bird.end()));
        sim.WriteFile(std::string(kSerial) + "/builds.json",
                      R"({"latest": "120", "firmware": "HV-1", "versions": {"120": "2.10.10"}})");
    }
    void start(const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(sim.Start(args)) << sim.Error();
    }

    TempDirectory work{"hv_spin"};
    UpdateServerSim sim;
    RecordingDisplay display;
};

TEST_F(SpinnerTest, EveryServerStepOfAGetShowsIt) {
    start();
    Updater u(sim.Url().c_str(), work.path().c_str(), display);
    EXPECT_EQ(u.Download_Firmware(0x0012ABCD, "", false, false), 120u) << display.lines;
    // ping, latest build, build list (validation), the BIRD file.
    EXPECT_EQ(display.labels(),
              (std::vector<std::string>{"Waiting for server", "Waiting for server",
                                        "Waiting for server", "Downloading"}));
    EXPECT_FALSE(display.drawing) << "wiped at the end";
}

// A slow answer keeps the spinner turning, about every 100 ms.
TEST_F(SpinnerTest, BuildListShowsItForAsLongAsTheServerTakes) {
    start({"--misbehave", "builds=slow:40"});
    Updater u(sim.Url().c_str(), work.path().c_str(), display);
    EXPECT_EQ(u.Get_BuildList(0x0012ABCD).size(), 1u) << display.lines;
    ASSERT_EQ(display.labels(),
              (std::vector<std::string>{"Waiting for server", "Waiting for server"}));
    EXPECT_GE(display.waits[1].draws, 5) << "about 20 bytes, 40 ms each";
}

// "-U" asks the server for the latest build first; with nothing stored it stops there, before
// any module is looked for.
TEST_F(SpinnerTest, UpdateAsksTheServerWithIt) {
    start();
    Updater u(sim.Url().c_str(), work.path().c_str(), display);
    EXPECT_FALSE(u.Update_Firmware(0x0012ABCD, 0, "", 0, 0, false));
    EXPECT_NE(display.lines.find("Could not find valid build for this device."), std::string::npos)
        << display.lines;
    EXPECT_EQ(display.labels(), std::vector<std::string>{"Waiting for server"});
}

}  // namespace
