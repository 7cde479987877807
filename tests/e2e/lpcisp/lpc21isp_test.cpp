// Debian's lpc21isp, an ISP client nobody here wrote, against the simulated chip: it must detect
// the part, program a binary image (with and without its own verification) and start it, and
// the simulated flash must then hold the image. Skipped when lpc21isp is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "LpcSimHarness.h"
#include "RunProgram.h"

using namespace lpcsimtest;

namespace {

std::string FindLpc21isp() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/lpc21isp";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

Bytes Image(size_t size) {
    Bytes b(size);
    uint32_t x = 0x1768u;
    for (uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

uint32_t Word(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// lpc21isp stores the checksum word that makes the image valid user code: the first eight
// vector-table words then sum to zero.
Bytes WithVectorChecksum(Bytes image) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 7; ++i) sum += Word(image, 4 * i);
    const uint32_t word = 0u - sum;
    for (int k = 0; k < 4; ++k) image[28 + k] = uint8_t(word >> (8 * k));
    return image;
}

class Lpc21isp : public ::testing::Test {
  protected:
    void SetUp() override {
        tool_ = FindLpc21isp();
        if (tool_.empty())
            GTEST_SKIP() << "lpc21isp is not installed (scripts/install-deps installs it)";
    }
    ProgramResult Run(const std::vector<std::string>& args) {
        ProgramOptions options;
        options.workDir = work_.path();
        options.timeoutMs = 60000;
        return RunProgram(tool_, args, options);
    }
    std::string WriteImage(const Bytes& image) {
        const std::string path = work_.path() + "/image.bin";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        return path;
    }

    std::string tool_;
    TempDirectory work_{"lpc21isp"};
};

}  // namespace

TEST_F(Lpc21isp, DetectsAnLpc1768) {
    LpcSim sim;
    ASSERT_TRUE(sim.Start({}));
    const std::string image = WriteImage(Image(64));
    const ProgramResult r = Run({"-detectonly", "-bin", image, sim.Pty(), "115200", "14746"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LPC1768"), std::string::npos) << r.out;
    EXPECT_TRUE(sim.HasEvent("part-id"));
    EXPECT_FALSE(sim.HasEvent("erase 0 0"));
    const Bytes flash = sim.Flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(Lpc21isp, ProgramsAndStartsABinaryImage) {
    struct Case {
        const char* rate;
        bool verify;
        size_t size;
    };
    const Case cases[] = {{"115200", false, 9000}, {"115200", true, 9000}, {"230400", true, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + (c.verify ? " -verify" : ""));
        LpcSim sim;
        ASSERT_TRUE(sim.Start({}));
        const Bytes image = Image(c.size);
        std::vector<std::string> args{"-bin"};
        if (c.verify) args.push_back("-verify");
        args.insert(args.end(), {WriteImage(image), sim.Pty(), c.rate, "14746"});
        const ProgramResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // With -verify lpc21isp compares flash with RAM through "M" after every sector.
        EXPECT_NE(
            r.out.find(c.verify ? "Download Finished and Verified correct" : "Download Finished"),
            std::string::npos)
            << r.out;
        ASSERT_EQ(sim.Stop(), 0);
        const Bytes flash = sim.Flash();
        ASSERT_EQ(flash.size(), 512u * 1024);
        const Bytes expected = WithVectorChecksum(image);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
        // Sectors the image does not reach stay erased.
        const size_t used = (c.size + 4095) / 4096 * 4096;
        EXPECT_TRUE(std::all_of(flash.begin() + long(used), flash.end(),
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(sim.HasEvent("go 0x00000000 valid"));
        EXPECT_TRUE(sim.HasEvent(std::string("autobaud ") + c.rate));
    }
}
