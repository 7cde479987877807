// The store_slot example against the module simulator over loopback TCP: a file written into a
// slot comes back byte for byte, failures exit 1 with one line and leave no file behind, and a
// bad command line exits 2 with the usage.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimProcess.h"

using modsimtest::Bytes;
using modsimtest::SimProcess;

namespace {

// Serial of the simulated module; SetUp also uses it to look up the module's TCP port.
const std::string kSerial = "5107AB02";

// The example binary is found under the build tree given by HV_BINARY_DIR.
std::string example() {
    return std::string(HV_BINARY_DIR) + "/examples/store_slot/store_slot";
}

// A missing or unreadable file gives empty Bytes rather than a failure, so a later comparison
// fails instead.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// True for any path that stat can reach, whatever its type.
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class StoreSlotExample : public ::testing::Test {
  protected:
    // fault-slotopen=3 makes the simulator refuse the third slot open; the first test relies on
    // that count.
    void SetUp() override {
        ASSERT_TRUE(sim.start({"--module", "serial=" + kSerial +
                                               ",address=6,slot=0:1:8192,slot=2:0:10,"
                                               "fault-slotopen=3"}))
            << sim.errors();
        // The example is pointed at the module with "--at host:port".
        at = "127.0.0.1:" + std::to_string(sim.tcpPort(kSerial));
        // Relative paths given to the example resolve inside the test's temporary directory.
        options.workDir = dir.path();
        options.timeoutMs = 30000;
    }
    ProgramResult run(const std::vector<std::string>& args) {
        return RunProgram(example(), args, options);
    }

    SimProcess sim;
    TempDirectory dir{"hv_store_slot"};
    ProgramOptions options;
    std::string at;
};

TEST_F(StoreSlotExample, FileIntoASlotAndBackByteForByte) {
    Bytes data(5000);
    // Bytes vary with position and wrap through uint8_t: for i = 300, 9300 + 1 = 9301, which keeps
    // 85.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 8));
    writeFile(dir.path() + "/in.bin", data);
    ProgramResult w = run({"--at", at, "write", "0", "1", dir.path() + "/in.bin"});
    ASSERT_EQ(0, w.status) << w.err;
    EXPECT_EQ("wrote 5000 bytes to store 0 slot 1\n", w.out);
    // The write was the first open and this read is the second, so the next read is the third and
    // is refused.
    ProgramResult r = run({"--at", at, "read", "0", "1", dir.path() + "/out.bin"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("read 5000 bytes from store 0 slot 1\n", r.out);
    EXPECT_EQ(data, readFile(dir.path() + "/out.bin"));

    // The third open is refused by the simulator: one line, exit 1, no file.
    ProgramResult refused = run({"--at", at, "read", "0", "1", dir.path() + "/none.bin"});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("store_slot: read: aErrMedia (Media error)\n", refused.err);
    // Neither the target nor a ".part" file may be left after the refused read.
    EXPECT_FALSE(exists(dir.path() + "/none.bin"));
    EXPECT_FALSE(exists(dir.path() + "/none.bin.part"));
}

TEST_F(StoreSlotExample, FailuresAndUsage) {
    // Eleven bytes, which the write to store 2 slot 0 below is expected to overrun.
    writeFile(dir.path() + "/big.bin", Bytes(11, 1));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Exit 1 cases are checked against their exact error line; exit 2 cases only for the usage
    // prefix.
    const Case cases[] = {
        {{"--at", at, "write", "2", "0", dir.path() + "/big.bin"},
         1,
         "store_slot: write: aErrOverrun (Buffer/queue overrun)\n"},
        {{"--at", at, "read", "9", "9", dir.path() + "/x.bin"},
         1,
         "store_slot: size: aErrIndexRange (Index out of range)\n"},
        {{"--at", at, "write", "0", "1", dir.path() + "/missing.bin"},
         1,
         "store_slot: " + dir.path() + "/missing.bin: No such file or directory\n"},
        {{"--at", at, "copy", "0", "1", "f"}, 2, ""},
        {{"read", "0", "1", "f"}, 2, ""},
        {{"--at", "127.0.0.1", "read", "0", "1", "f"}, 2, ""},
        {{"--serial", "0", "read", "0", "1", "f"}, 2, ""},
        {{"--at", at, "read", "256", "1", "f"}, 2, ""},
    };
    for (const Case& c : cases) {
        ProgramResult r = run(c.args);
        // Every case has at least three arguments, so the third one labels a failure.
        EXPECT_EQ(c.status, r.status) << c.args[2] << " " << r.err;
        if (c.status == 2)
            EXPECT_EQ(0u, r.err.rfind("usage: store_slot", 0)) << r.err;
        else
            EXPECT_EQ(c.err, r.err);
    }
    // The failed size read must not create its output file.
    EXPECT_FALSE(exists(dir.path() + "/x.bin"));
}

// Found by serial number on the simulator's virtual USB bus (USB only: no network search).
TEST(StoreSlotExampleUsb, ConnectsBySerialNumber) {
    SimProcess sim;
    // A USB-only module with a simulator of its own, so this test does not use the fixture.
    ASSERT_TRUE(sim.start({"--module", "serial=5107AB03,address=8,link=usb,slot=1:4:600"}))
        << sim.errors();
    // An empty UMOCKDEV_DIR means the simulator set up no virtual USB bus.
    ASSERT_FALSE(sim.value("UMOCKDEV_DIR").empty()) << sim.readyLine();
    TempDirectory dir("hv_store_slot");
    ProgramOptions options;
    options.workDir = dir.path();
    options.timeoutMs = 30000;
    // The preload library and its directory let the example see the simulated USB device.
    options.env = {"UMOCKDEV_DIR=" + sim.value("UMOCKDEV_DIR"),
                   "LD_PRELOAD=libumockdev-preload.so.0"};
    Bytes data(600);
    // 255 - i wraps for i > 255: i = 300 gives 211.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(255 - i);
    writeFile(dir.path() + "/in.bin", data);
    ProgramResult w =
        RunProgram(example(), {"--serial", "5107AB03", "write", "1", "4", "in.bin"}, options);
    ASSERT_EQ(0, w.status) << w.err << sim.errors();
    ProgramResult r =
        RunProgram(example(), {"--serial", "5107ab03", "read", "1", "4", "out.bin"}, options);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(data, readFile(dir.path() + "/out.bin"));
}

}  // namespace
