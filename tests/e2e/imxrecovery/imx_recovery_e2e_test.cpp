// "-N" and "-U -t RECOVER" of the real Updater against the simulated i.MX RT1050 ROM loader
// (hvmodsim chip=imx: its HID device and its live loader on the virtual USB bus, or its UART on a
// pty) and the simulated update server on loopback. Nothing here touches a network interface:
// the i.MX path looks for the live loader on USB only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "ImxImage.h"
#include "RunProgram.h"
#include "SimProcess.h"
#include "UpdateServerSim.h"

namespace {

namespace fs = std::filesystem;
using modsimtest::SimProcess;

constexpr char kSerialText[] = "40F5849A";
constexpr uint32_t kLoad = 0x20000000, kIvt = 0x20000400;
constexpr size_t kLoaderSize = 8192;
constexpr char kFingerprintLine[] = "[ 000000D4 000000C3 000000B2 000000A1 ]\n";
constexpr uint32_t kDefaultBuild = 7;
constexpr uint32_t kBuild = 12;
constexpr uint32_t kVersion = 0x2F030001;  // what the simulator reports for the new image

std::string sRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

size_t sCount(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Bytes sLoader() {
    return MakeImxLoaderImage(kLoad, kIvt, kLoaderSize);
}

Bytes sFirmware() {
    return MakeTestFirmwareImage(kVersion, kBuild, 6000);
}

// The default recovery image: the live loader alone.
Bytes sDefaultBird() {
    return BirdWriter()
        .Loader(kLoad, sLoader())
        .Info(kDefaultBuild, "1.0.0", 0xDEADDEAD, "")
        .FileBytes();
}

// The module's recovery build: the live loader and the firmware.
Bytes sModuleBird() {
    return BirdWriter()
        .Loader(kLoad, sLoader())
        .Firmware(0x60002000, sFirmware())
        .Info(kBuild, "2.16.0", 0x40F5849A, "")
        .FileBytes();
}

std::string sBuilds(uint32_t build, const char* version) {
    const std::string b = std::to_string(build);
    return "{\"latest\": \"" + b + "\", \"firmware\": \"IMX-1\", \"versions\": {\"" + b + "\": \"" +
           version + "\"}}";
}

// Timestamps the lines of a log file as they are appended, on a thread of its own, from
// construction to destruction.
class LogWatch {
  public:
    explicit LogWatch(const std::string& path) : path(path) {
        watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(watch, fs::path(path).parent_path().c_str(), IN_MODIFY | IN_CREATE);
        stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        worker = std::thread([this] { Run(); });
    }
    ~LogWatch() {
        const uint64_t one = 1;
        EXPECT_EQ(write(stop, &one, sizeof one), ssize_t(sizeof one));
        worker.join();
        close(watch);
        close(stop);
    }
    // When the first line beginning with `prefix` appeared; false when none did.
    bool When(const std::string& prefix, std::chrono::steady_clock::time_point& at) {
        for (const auto& e : lines)
            if (e.second.rfind(prefix, 0) == 0) return at = e.first, true;
        return false;
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;

  private:
    void Run() {
        size_t seen = 0;
        std::string pending;
        for (;;) {
            pollfd p[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
            poll(p, 2, -1);
            const auto now = std::chrono::steady_clock::now();
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
            const std::string text = sRead(path);
            if (text.size() > seen) {
                pending += text.substr(seen);
                seen = text.size();
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                    lines.emplace_back(now, pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
            if (p[1].revents & POLLIN) return;
        }
    }
    std::string path;
    int watch = -1, stop = -1;
    std::thread worker;
};

class ImxRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        server.WriteFile("DEADDEAD/7.bird", sText(sDefaultBird()));
        server.WriteFile("DEADDEAD/builds.json", sBuilds(kDefaultBuild, "1.0.0"));
        server.WriteFile(std::string(kSerialText) + "/12.bird", sText(sModuleBird()));
        server.WriteFile(std::string(kSerialText) + "/builds.json", sBuilds(kBuild, "2.16.0"));
        server.WriteFile("recovery.json",
                         "{\"000000D4 000000C3 000000B2 000000A1\": {\"serial\": \"" +
                             std::string(kSerialText) + "\", \"build\": \"12\"}}");
        ASSERT_TRUE(server.Start()) << server.Error();
    }
    void TearDown() override { sim.stop(); }

    // The chip in its ROM loader, with `keys` added to its module description; with `verbose` the
    // simulator logs what it does (-v), so that a test can wait for an event.
    void StartChip(const std::string& keys = "", bool verbose = false) {
        std::string spec = std::string("serial=") + kSerialText +
                           ",address=4,chip=imx,uid=A1:B2:C3:D4,reboot_delay=100,live_delay=100," +
                           "ram=" + Path("ram.bin") + ",rom_log=" + Path("rom.log") +
                           ",flash=" + Path("flash.bin");
        if (!keys.empty()) spec += "," + keys;
        std::vector<std::string> args{"--module", spec};
        if (verbose) args.insert(args.begin(), "-v");
        ASSERT_TRUE(sim.start(args)) << sim.errors();
        ASSERT_FALSE(sim.value("UMOCKDEV_DIR").empty()) << sim.readyLine();
    }

    std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
    fs::path Store() const { return fs::path(dir.path()) / "store" / "updater"; }
    std::string RomLog() const { return sRead(Path("rom.log")); }

    // Runs the Updater (through `via` with `args` naming it, when given) on the virtual bus.
    ProgramResult Run(std::vector<std::string> args, int timeoutMs = 60000,
                      const std::string& via = "") {
        args.insert(args.end(), {"-i", Path("store"), "-u", server.Url()});
        ProgramOptions options;
        options.workDir = dir.path();
        options.timeoutMs = timeoutMs;
        options.env = {"UMOCKDEV_DIR=" + sim.value("UMOCKDEV_DIR"),
                       "LD_PRELOAD=libumockdev-preload.so.0"};
        return RunProgram(via.empty() ? UpdaterBinary() : via, args, options);
    }

    // Waits (at most `limitMs`) until the ROM log holds `what` at least `times` times.
    bool AwaitRomLog(const std::string& what, size_t times, int limitMs) {
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(watch, dir.path().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        bool found = false;
        while (!(found = sCount(RomLog(), what) >= times)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, int(left)) > 0) {
                char events[4096];
                while (read(watch, events, sizeof events) > 0) {
                }
            }
        }
        close(watch);
        return found;
    }

    // Everything below the store, as "DIR/NAME" lines.
    std::vector<std::string> StoreFiles() const {
        std::vector<std::string> files;
        if (!fs::exists(Store())) return files;
        for (const auto& e : fs::recursive_directory_iterator(Store()))
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), Store()).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    bool HasQuery(const std::string& part) const {
        for (const std::string& q : server.Queries())
            if (q.find(part) != std::string::npos) return true;
        return false;
    }

    TempDirectory dir{"hv_imx"};
    UpdateServerSim server;
    SimProcess sim;
};

TEST_F(ImxRecovery, FingerprintOverUsbFetchesTheDefaultImageSilentlyAndResetsTheChip) {
    StartChip();
    ProgramResult r = Run({"-N", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors();
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
    // The download of the default image says nothing on the console.
    EXPECT_EQ(r.out.find("Retrieving build"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(sRead(Store() / "DEADDEAD" / "7.bird") == sText(sDefaultBird()));

    const std::string log = RomLog();
    EXPECT_NE(log.find("WRITE_FILE 20000000 8192 bytes stored"), std::string::npos) << log;
    EXPECT_NE(log.find("JUMP_ADDRESS 20000400 entry"), std::string::npos) << log;
    EXPECT_NE(log.find("live loader on USB as DEADDEAD"), std::string::npos) << log;
    EXPECT_TRUE(sRead(Path("ram.bin")) == sText(sLoader())) << "RAM holds the live loader";
    // The live loader put the chip back into its ROM.
    ASSERT_TRUE(AwaitRomLog("ROM started", 2, 5000)) << RomLog();

    // Again, now from the stored image: the server is not asked for it.
    const size_t queries = server.Queries().size();
    r = Run({"-N", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors();
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
    EXPECT_EQ(server.Queries().size(), queries);
}

TEST_F(ImxRecovery, FingerprintOverTheRomsUartAfterTheLpcProbe) {
    StartChip("rom=serial");
    const std::string pty = sim.where(kSerialText, "sdp-pty");
    ASSERT_FALSE(pty.empty()) << sim.readyLine();
    ProgramResult r = Run({"-N", "-s", pty});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors() << RomLog();
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
    const std::string log = RomLog();
    // The LPC probe's bytes were refused as commands; the loader still went in whole.
    // (The probe's "?" starts the first refused frame.)
    EXPECT_NE(log.find("BAD_COMMAND 3F"), std::string::npos) << log;
    EXPECT_NE(log.find("WRITE_FILE 20000000 8192 bytes stored"), std::string::npos) << log;
    EXPECT_TRUE(sRead(Path("ram.bin")) == sText(sLoader())) << "RAM holds the live loader";
    EXPECT_TRUE(AwaitRomLog("ROM started", 2, 5000)) << RomLog();
}

TEST_F(ImxRecovery, ImageGivenWithoutSerialNumberIsRefused) {
    StartChip();
    ASSERT_TRUE(BirdWriter().Loader(kLoad, sLoader()).WriteFile(Path("image.bird"), nullptr));
    ProgramResult r = Run({"-N", "-s", "USB", "-f", "image.bird"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Add serial number or remove the bird filename to use a default "
                         "recovery image."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(RomLog().find("WRITE_FILE"), std::string::npos) << RomLog();
    EXPECT_EQ(StoreFiles(), std::vector<std::string>{});
}

TEST_F(ImxRecovery, RecoveryOverUsbWritesTheModulesBuildAndItRunsIt) {
    StartChip("", true);
    ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors();
    EXPECT_TRUE(HasQuery("op=fix")) << "the server was asked which module the chip is";
    EXPECT_NE(r.out.find("Transferring firmware block 1 of 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_TRUE(sRead(Path("flash.bin")) == sText(sFirmware())) << "flash holds the image";
    EXPECT_EQ(StoreFiles(), (std::vector<std::string>{"40F5849A/.settings", "40F5849A/12.bird",
                                                      "DEADDEAD/.settings", "DEADDEAD/7.bird"}));

    // The module came back running the new image under its own serial number (the recovery ends
    // when the live loader drops its link; the firmware is on the bus reboot_delay later).
    ASSERT_TRUE(sim.awaitErrors("the firmware runs", 1, 5000)) << sim.errors();
    ProgramResult list = Run({"-D", "-t", "USB"});
    EXPECT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_NE(list.out.find(kSerialText), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("12)"), std::string::npos) << list.out;
}

// A chip that knows its serial number starts a live loader under it: with "-d" the module's own
// build is the loader image, and the live loader is found under that number.
TEST_F(ImxRecovery, ChipThatKnowsItsSerialNumberIsRecoveredWithItsOwnBuild) {
    StartChip("known_serial=1");
    ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", "USB", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors();
    EXPECT_NE(RomLog().find("live loader on USB as 40F5849A"), std::string::npos) << RomLog();
    EXPECT_TRUE(sRead(Path("flash.bin")) == sText(sFirmware())) << "flash holds the image";
    EXPECT_EQ(StoreFiles(), (std::vector<std::string>{"40F5849A/.settings", "40F5849A/12.bird"}));
}

// Each fault ends the recovery with its own line and exit 1, before anything reaches flash and
// before the server is asked which module the chip is.
TEST_F(ImxRecovery, RomFaultsEndTheRecoveryWithTheirMessage) {
    struct Case {
        const char* fault;
        const char* message;
    } cases[] = {
        {"fault-romsilent=1", "The i.MX RT boot loader on USB does not answer"},
        {"fault-earlyanswer=1",
         "The i.MX RT boot loader on USB refused loader block 0 during its "
         "transfer"},
        {"fault-badfinal=1", "The i.MX RT boot loader on USB did not confirm loader block 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        StartChip(c.fault);
        ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", "USB"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, std::string(c.message) + "\nCould not get Device Identifier\n");
        EXPECT_FALSE(fs::exists(Path("flash.bin")));
        EXPECT_FALSE(HasQuery("op=fix"));
        // Only the default image, which was meant to be kept.
        EXPECT_EQ(StoreFiles(),
                  (std::vector<std::string>{"DEADDEAD/.settings", "DEADDEAD/7.bird"}));
        sim.stop();
    }
}

TEST_F(ImxRecovery, LiveLoaderThatNeverAppearsIsGivenUpAfterItsTries) {
    StartChip("fault-nolive=1");
    ProgramResult r = Run({"-N", "-s", "USB", "-X", "0x10000"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("The live loader was started but did not appear on USB as DEADDEAD\n"
                         "Got no response from chip\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sCount(r.err, "refreshing libusb context"), 5u) << r.err;
}

TEST_F(ImxRecovery, LiveLoaderThatAppearsLateIsFound) {
    StartChip("fault-latelive=2500");
    ProgramResult r = Run({"-N", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors();
    EXPECT_NE(r.out.find(kFingerprintLine), std::string::npos) << r.out;
}

// A HID device the tool cannot use is named with the reason, before anything reaches the ROM.
TEST_F(ImxRecovery, HidDeviceMissingInUseOrNotAccessibleIsNamed) {
    struct Case {
        const char* what;
        enum { ABSENT, LOCKED, NO_ACCESS } state;
        const char* message;
        const char* keys = "";
    } cases[] = {
        {"not there (the ROM listens on its UART only)", Case::ABSENT,
         "No i.MX RT boot loader was found on USB (HID device 1FC9:0130)\n", "rom=serial"},
        {"held by another program", Case::LOCKED,
         "/dev/hidraw0, the i.MX RT boot loader's HID device (1FC9:0130), is in use by another "
         "program\n"},
        {"without permission", Case::NO_ACCESS,
         "No permission to open /dev/hidraw0, the i.MX RT boot loader's HID device (1FC9:0130); "
         "the udev rule installed with Updater (70-halvorine.rules) covers it: check that the "
         "rule is installed and reconnect the device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartChip(c.keys);
        // The node as the tool sees it through the testbed.
        const std::string node = sim.value("UMOCKDEV_DIR") + "/dev/hidraw0";
        int held = -1;
        std::vector<std::string> args{"-N", "-s", "USB"};
        if (c.state == Case::LOCKED) {
            held = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(held, 0) << node;
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        } else if (c.state == Case::NO_ACCESS) {
            // Tests run as root: the tool runs without the capability that passes over file
            // modes, so the node's mode decides.
            ASSERT_EQ(chmod(node.c_str(), 0), 0);
            args.insert(args.begin(),
                        {"--bounding-set", "-dac_override,-dac_read_search", "--inh-caps",
                         "-dac_override,-dac_read_search", UpdaterBinary()});
        }
        ProgramResult r = Run(args, 60000, c.state == Case::NO_ACCESS ? "/usr/bin/setpriv" : "");
        if (held >= 0) close(held);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.message) + "Got no response from chip\n");
        EXPECT_EQ(RomLog().find("ERROR_STATUS"), std::string::npos) << RomLog();
        sim.stop();
    }
}

// The loader's data phase over HID, timed from the ROM's side: from the moment it accepted the
// WRITE_FILE to the moment it had stored the last byte. A full-speed HID device takes at most one
// 64-byte transaction per 1 ms frame on its interrupt OUT endpoint, so a 1025-byte data report
// needs 17 frames: the client must never be the slower side of that. (The simulator paces one
// whole report per frame, 17 times faster than that bound, which shows the client's own cost.)
TEST_F(ImxRecovery, LoaderTransferOverHidKeepsUpWithTheReportRate) {
    constexpr size_t kBig = 96 * 1024;
    constexpr size_t kReports = kBig / 1024;
    StartChip();
    ASSERT_TRUE(BirdWriter()
                    .Loader(kLoad, MakeImxLoaderImage(kLoad, kIvt, kBig))
                    .Firmware(0x60002000, sFirmware())
                    .WriteFile(Path("big.bird"), nullptr));
    std::chrono::steady_clock::time_point accepted, stored;
    {
        LogWatch watch(Path("rom.log"));
        ProgramResult r =
            Run({"-U", "-t", "RECOVER", "-s", "USB", "-d", kSerialText, "-f", "big.bird"});
        EXPECT_EQ(r.status, 0) << r.out << r.err << sim.errors();
        ASSERT_TRUE(watch.When("WRITE_FILE 20000000 98304", accepted)) << RomLog();
        ASSERT_TRUE(watch.When("WRITE_FILE 20000000 98304 bytes stored", stored)) << RomLog();
    }
    const double ms = std::chrono::duration<double, std::milli>(stored - accepted).count();
    const double frameBound = double(kReports) * 17.0;  // 64-byte transactions, 1 per ms
    const double simPacing = double(kReports) * 1.0;    // the simulator's one report per ms
    printf(
        "loader data phase: %zu bytes in %zu reports, %.1f ms (%.2f ms a report); "
        "simulator's pacing %.0f ms, full-speed 64-byte interrupt bound %.0f ms\n",
        kBig, kReports, ms, ms / double(kReports), simPacing, frameBound);
    RecordProperty("loader_data_ms", int(ms));
    EXPECT_LT(ms, frameBound);
    EXPECT_TRUE(sRead(Path("flash.bin")) == sText(sFirmware()));
}

}  // namespace
