// "-N" and "-U -t RECOVER" of the real Updater against the simulated LPC17xx ROM loader (a pty of
// its own per test) and the simulated update server (loopback only).
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LpcChipSim.h"
#include "RunProgram.h"
#include "UpdateServerSim.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kId[4] = {0x1768C0DE, 0x00A5F00D, 0x5EED1234, 0x0BADCAFE};
constexpr char kIdArg[] = "1768C0DE,00A5F00D,5EED1234,0BADCAFE";
constexpr char kFingerprintLine[] = "[ 1768C0DE 00A5F00D 5EED1234 0BADCAFE ]\n";
constexpr char kSerialText[] = "2A6B01C4";
constexpr uint32_t kSerial = 0x2A6B01C4;
constexpr uint32_t kBuild = 5150;

// The plain firmware: a block at 0 whose vector table makes the code valid (first eight words
// sum to 0), a block at 0x10000 whose length is no multiple of 4, the 8-byte block that ends the
// image, and a block after it that must never be written.
struct Image {
    Bytes vectors;  // at 0
    Bytes high;     // at 0x10000
    Bytes ignored;  // at 0x20000, after the end block
};

Image sImage(size_t lowSize = 5000, size_t highSize = 1001) {
    Image image;
    image.vectors = PseudoRandomBytes(lowSize, 17);
    uint32_t sum = 0;
    for (int w = 0; w < 7; ++w) {
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b) word |= uint32_t(image.vectors[size_t(4 * w + b)]) << (8 * b);
        sum += word;
    }
    const uint32_t check = 0u - sum;
    for (int b = 0; b < 4; ++b) image.vectors[size_t(28 + b)] = uint8_t(check >> (8 * b));
    image.high = PseudoRandomBytes(highSize, 29);
    image.ignored = PseudoRandomBytes(300, 41);
    return image;
}

// The inverse of the tool's unscrambling for one chip identity.
Bytes sScramble(const Bytes& plain) {
    Bytes out = plain;
    ScrambleFirmwareImage(out.data(), out.size(), kId);
    return out;
}

Bytes sRecoveryBird(const Image& image, bool generic = false) {
    BirdWriter writer;
    writer.Firmware(0, sScramble(image.vectors))
        .Firmware(0x10000, sScramble(image.high))
        .Firmware(0x7FF00, Bytes{1, 2, 3, 4})
        .Firmware(0x20000, sScramble(image.ignored));
    if (generic) writer.SerialOffsets(0x200, 0x210);
    writer.Info(kBuild, "3.1.4", kSerial, "LPC recovery");
    return writer.FileBytes();
}

std::string sText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        server.WriteFile(std::string(kSerialText) + "/" + std::to_string(kBuild) + ".bird",
                         sText(sRecoveryBird(image)));
        server.WriteFile(std::string(kSerialText) + "/builds.json",
                         "{\"latest\": \"" + std::to_string(kBuild) +
                             "\", \"firmware\": \"LPC-1\", \"versions\": {\"" +
                             std::to_string(kBuild) + "\": \"3.1.4\"}}");
        server.WriteFile("recovery.json",
                         "{\"1768C0DE 00A5F00D 5EED1234 0BADCAFE\": {\"serial\": \"" +
                             std::string(kSerialText) + "\", \"build\": \"" +
                             std::to_string(kBuild) + "\"}}");
        ASSERT_TRUE(server.Start()) << server.Error();
    }

    std::string State() const { return dir.path() + "/chip"; }
    std::string Store() const { return dir.path() + "/store"; }

    bool StartChip(LpcChipSim& chip, std::vector<std::string> faults = {}) {
        std::vector<std::string> args{"--id", kIdArg};
        for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
        return chip.Start(args);
    }

    ProgramResult Run(std::vector<std::string> args) {
        args.insert(args.end(), {"-i", Store(), "-u", server.Url()});
        ProgramOptions options;
        options.workDir = dir.path();
        options.timeoutMs = 60000;
        return RunProgram(UpdaterBinary(), args, options);
    }

    // The flash must hold the plain image and nothing but erased bytes elsewhere.
    void ExpectRecovered(const std::vector<uint8_t>& flash) {
        ASSERT_EQ(512u * 1024u, flash.size());
        Bytes want(flash.size(), 0xFF);
        std::copy(image.vectors.begin(), image.vectors.end(), want.begin());
        std::copy(image.high.begin(), image.high.end(), want.begin() + 0x10000);
        for (size_t at = 0; at < want.size(); ++at) {
            if (flash[at] != want[at]) {
                ADD_FAILURE() << "flash differs first at 0x" << std::hex << at;
                return;
            }
        }
    }

    std::vector<std::string> Matching(const std::vector<std::string>& events,
                                      const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    // Every file of the store with its contents.
    std::map<std::string, std::string> StoreSnapshot() const {
        std::map<std::string, std::string> files;
        if (!fs::exists(Store())) return files;
        for (const auto& entry : fs::recursive_directory_iterator(Store())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            files[entry.path().string()] = std::to_string(bytes.size()) + " bytes, hash " +
                                           std::to_string(std::hash<std::string>()(bytes));
        }
        return files;
    }

    TempDirectory dir{"hv_recovery"};
    UpdateServerSim server;
    Image image = sImage();
};

TEST_F(Recovery, FingerprintOfAChipInItsLoader) {
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip));
    ProgramResult r = Run({"-N", "-s", chip.Pty()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(kFingerprintLine)) << r.out;
    EXPECT_EQ("", r.err);
    // A second run finds the chip still synchronised and reads it again.
    r = Run({"-N", "-s", chip.Pty()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(kFingerprintLine)) << r.out;
    EXPECT_EQ(1u, Matching(chip.Events(), "sync ").size());
}

TEST_F(Recovery, SilentPortEndsInBoundedTime) {
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip, {"silent"}));
    const auto start = std::chrono::steady_clock::now();
    ProgramResult r = Run({"-N", "-s", chip.Pty()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, r.status);
    EXPECT_GE(r.err.size(), strlen("Got no response from chip\n"));
    EXPECT_EQ("Got no response from chip\n",
              r.err.substr(r.err.size() - strlen("Got no response from chip\n")))
        << r.err;
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Recovery, PortsThatAreNoChip) {
    // A file, and a port another program holds.
    const std::string file = dir.path() + "/not-a-port";
    std::ofstream(file) << "x";
    ProgramResult r = Run({"-N", "-s", file});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(file + " is not a serial port (not a terminal)\n"))
        << r.err;

    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip));
    const int holder = open(chip.Pty().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));
    r = Run({"-N", "-s", chip.Pty()});
    close(holder);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("Serial port " + chip.Pty() + " is in use by another program\n"))
        << r.err;
    EXPECT_TRUE(Matching(chip.Events(), "autobaud").empty());
}

TEST_F(Recovery, RecoversFromTheServersBuild) {
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip));
    ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Pty()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Transferring firmware block 1 of 3, 1001 bytes\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Transferring firmware block 2 of 3, 5000 bytes\n"));
    EXPECT_NE(std::string::npos, r.out.find("Transferred 3 blocks, 6001 total bytes\n"));
    EXPECT_NE(std::string::npos, r.out.find("Rebooting Device\n"));
    EXPECT_NE(std::string::npos, r.out.find("Update time: "));
    chip.Stop();
    ExpectRecovered(chip.Flash());
    const std::vector<std::string> events = chip.Events();
    // The server was asked about this chip, and the build it named was downloaded.
    const std::vector<std::string> queries = server.Queries();
    ASSERT_FALSE(queries.empty());
    EXPECT_NE(std::string::npos, queries[0].find("op=fix")) << queries[0];
    EXPECT_TRUE(fs::exists(fs::path(Store()) / "updater" / kSerialText /
                           (std::to_string(kBuild) + ".bird")));
    // Erased once, never programmed twice, vector table last, and the code is valid.
    EXPECT_EQ(std::vector<std::string>{"erase 0 29"}, Matching(events, "erase"));
    EXPECT_TRUE(Matching(events, "rewrite").empty());
    const std::vector<std::string> copies = Matching(events, "copy");
    ASSERT_EQ(3u, copies.size());
    EXPECT_EQ("copy 0x00010000 0x10001000 1024", copies[0]);
    EXPECT_EQ("copy 0x00001000 0x10001000 1024", copies[1]);
    EXPECT_EQ("copy 0x00000000 0x10001000 4096", copies[2]);
    EXPECT_EQ(std::vector<std::string>{"go 0x00000000 valid"}, Matching(events, "go "));
}

TEST_F(Recovery, FlashTakingTheDataSheetsTimes) {
    // A full erase takes 3 s on the chip, a 4 KiB copy 16 ms; the answers come after.
    LpcChipSim chip(State());
    ASSERT_TRUE(chip.Start({"--id", kIdArg, "--flash-timing"}));
    ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Pty()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    chip.Stop();
    ExpectRecovered(chip.Flash());
    EXPECT_TRUE(Matching(chip.Events(), "overrun").empty());
}

TEST_F(Recovery, FingerprintThenRecoveryAtTheFasterRate) {
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip));
    ProgramResult r = Run({"-N", "-s", chip.Pty()});
    ASSERT_EQ(0, r.status) << r.err;
    r = Run({"-U", "-t", "RECOVER", "-s", chip.Pty(), "-o", "230400"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    chip.Stop();
    ExpectRecovered(chip.Flash());
    const std::vector<std::string> events = chip.Events();
    EXPECT_EQ(std::vector<std::string>{"baud 230400"}, Matching(events, "baud"));
    EXPECT_EQ(std::vector<std::string>{"go 0x00000000 valid"}, Matching(events, "go "));
}

TEST_F(Recovery, ChipLeftAtAnotherRateIsFoundAgain) {
    // "-N -o 230400" synchronises the chip at 230400; the recovery reads the identity at 115200.
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip));
    ProgramResult r = Run({"-N", "-s", chip.Pty(), "-o", "230400"});
    ASSERT_EQ(0, r.status) << r.err;
    r = Run({"-U", "-t", "RECOVER", "-s", chip.Pty()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    chip.Stop();
    ExpectRecovered(chip.Flash());
    EXPECT_EQ(std::vector<std::string>{"baud 115200"}, Matching(chip.Events(), "baud"));
}

struct FaultCase {
    const char* fault;
    const char* message;
    bool written;  // the flash was erased and partly written
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.fault;
}

class RecoveryFault : public Recovery, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RecoveryFault, EndsWithItsMessageAndLeavesTheStore) {
    const FaultCase& c = GetParam();
    // The build is in the store already, so a failed recovery must leave the store as it was.
    ProgramResult got = Run({"-G", "-d", kSerialText, "-b", std::to_string(kBuild)});
    ASSERT_EQ(0, got.status) << got.err;
    const auto before = StoreSnapshot();
    ASSERT_EQ(2u, before.size());
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip, {c.fault}));
    ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Pty()});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_EQ(before, StoreSnapshot());
    chip.Stop();
    EXPECT_TRUE(Matching(chip.Events(), "go 0x00000000 valid").empty());
    if (c.written && std::string(c.fault) != "no-go") {
        // The vector table is still erased: the chip stays in its loader.
        const std::vector<uint8_t> flash = chip.Flash();
        ASSERT_EQ(512u * 1024u, flash.size());
        EXPECT_EQ(Bytes(32, 0xFF), Bytes(flash.begin(), flash.begin() + 32));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoveryFault,
    ::testing::Values(
        FaultCase{"silent", "Could not get Device Identifier\n", false},
        FaultCase{"error=U:16", "Recovery failed: the chip did not unlock", false},
        FaultCase{"error=E:11", "Recovery failed: the chip did not erase its flash", false},
        FaultCase{"resend-always",
                  "Recovery failed writing to the chip's RAM for address 0x00010000", true},
        FaultCase{"error=C:10", "Recovery failed copying to flash for address 0x00010000", true},
        FaultCase{"drop-after=2500",
                  "Recovery failed writing to the chip's RAM for address 0x00001000", true},
        FaultCase{"no-go", "Recovery failed: the chip did not start the new firmware", true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name;
        for (const char* p = info.param.fault; *p; ++p) name += isalnum(*p) ? *p : '_';
        return name;
    });

TEST_F(Recovery, InterruptedRecoveryIsResumed) {
    // The line drops in the middle of a write to RAM. The chip is then either reset (a new
    // process on the same flash), or it keeps its state, still inside "W", and is reached again
    // through the same port name (an adapter unplugged and plugged in again).
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "chip reset" : "chip kept its state");
        const std::string state = State() + (reset ? "-reset" : "-kept");
        const std::string link = dir.path() + "/ttyLPC" + (reset ? "0" : "1");
        LpcChipSim chip(state);
        ASSERT_TRUE(chip.Start({"--id", kIdArg, "--fault", "drop-after=4000", "--link", link}));
        ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", link});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("Recovery failed")) << r.err;
        LpcChipSim again(state);
        if (reset) {
            chip.Stop();
            ASSERT_TRUE(again.Start({"--id", kIdArg, "--link", link}));
        }
        r = Run({"-U", "-t", "RECOVER", "-s", link});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        chip.Stop();
        again.Stop();
        ExpectRecovered(LpcChipSim::Bytes(state + "/flash.bin"));
        if (!reset) {
            // Synchronised once: the second run found the chip inside the transfer.
            const std::vector<std::string> events = chip.Events();
            EXPECT_EQ(1u, Matching(events, "sync ").size());
            EXPECT_EQ(1u, Matching(events, "line ").size());
        }
    }
}

TEST_F(Recovery, GenericImageIsRefused) {
    LpcChipSim chip(State());
    ASSERT_TRUE(StartChip(chip));
    const std::string path = dir.path() + "/generic.bird";
    std::ofstream(path, std::ios::binary) << sText(sRecoveryBird(image, true));
    ProgramResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Pty(), "-f", path});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Updater does not support offline recovery\n"))
        << r.err;
    EXPECT_TRUE(Matching(chip.Events(), "unlock").empty());
}

}  // namespace
