// What makes a BIRD file unfit to be written to a module or stored: a damaged block area, blocks
// without an image, serial offsets a generic image cannot take, and paths that are no file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "FirmwareTestSupport.h"
#include "firmware/BirdFile.h"

namespace {

constexpr uint32_t kAddress = 0x10000;

Bytes Image(size_t size) {
    return MakeTestFirmwareImage(0x020F0300u, 77, size);
}

// A generic image: loader, a 512-byte firmware image, serial offsets inside it, info.
BirdWriter Generic() {
    BirdWriter w;
    w.Loader(0x20000000, Bytes(64, 0x5A))
        .Firmware(kAddress, Image(512))
        .SerialOffsets(kAddress + 0x100, kAddress + 0x110)
        .Info(77, "2.15.3", 0, "HV-Hub19");
    return w;
}

struct FaultCase {
    const char* name;
    BirdWriter writer;
    const char* fault;  // expected part of Fault(); empty: the file is fit
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, SaysWhatIsWrong) {
    TempDir dir;
    ASSERT_TRUE(WriteBytes(dir / "f.bird", GetParam().writer.FileBytes()));
    BirdFile file;
    const std::string fault = BirdFile::LoadFit(dir / "f.bird", &file);
    if (*GetParam().fault == '\0') {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find(GetParam().fault), std::string::npos) << fault;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FaultTest,
    ::testing::Values(
        FaultCase{"generic", Generic(), ""},
        FaultCase{"device_specific",
                  BirdWriter().Firmware(kAddress, Image(64)).Info(77, "1.0.0", 0x12AB, "M"), ""},
        FaultCase{"fewer_blocks_than_announced", Generic().ReportedCount(5),
                  "its block area is damaged: the header announces 5 blocks but the block area "
                  "holds 4"},
        // Half a firmware image: the block says 512 + 4 bytes, the area ends long before.
        FaultCase{"truncated_block",
                  BirdWriter()
                      .Loader(0x20000000, Bytes(64, 0x5A))
                      .Raw(BirdWriter::FIRMWARE, Bytes(260, 0x11), 516)
                      .OmitChecksum(),
                  "block 2 declares 516 bytes but only 260 follow it"},
        // Bytes after the checksum read as the start of another block that does not fit.
        FaultCase{"bytes_after_checksum", Generic().Trailing(Bytes(3, 0xEE)),
                  "its block area is damaged: block 5 declares"},
        FaultCase{"no_checksum", Generic().OmitChecksum(), "ends before its checksum"},
        FaultCase{"firmware_of_only_its_address",
                  BirdWriter().Firmware(kAddress, Bytes()).Info(77, "1.0.0", 0x12AB, "M"),
                  "firmware block 1 holds no image after its address"},
        FaultCase{"firmware_shorter_than_its_address",
                  BirdWriter().Raw(BirdWriter::FIRMWARE, Bytes(2, 0)),
                  "firmware block 1 holds no image after its address"},
        FaultCase{"loader_of_only_its_address",
                  BirdWriter().Loader(0x20000000, Bytes()).Firmware(kAddress, Image(64)),
                  "loader block 1 holds no image after its address"},
        FaultCase{"loader_alone_is_fit", BirdWriter().Loader(0x20000000, Bytes(64, 0x5A)), ""},
        FaultCase{"no_image_block", BirdWriter().Info(77, "1.0.0", 0x12AB, "M"),
                  "holds neither a firmware nor a loader block"},
        FaultCase{"serial_offset_outside_image",
                  BirdWriter().Firmware(kAddress, Image(512)).SerialOffsets(kAddress + 510, 0),
                  "serial number offset 0x000101FE lies outside every firmware image"},
        FaultCase{"descriptor_offset_outside_image",
                  BirdWriter().Firmware(kAddress, Image(512)).SerialOffsets(0, 0x20),
                  "descriptor serial string offset 0x00000020 lies outside"},
        FaultCase{"offsets_both_zero",
                  BirdWriter().Firmware(kAddress, Image(64)).SerialOffsets(0, 0),
                  "serial offsets are both zero"},
        FaultCase{"short_serial_offsets_block",
                  BirdWriter()
                      .Firmware(kAddress, Image(64))
                      .Raw(BirdWriter::SERIAL_OFFSETS, Bytes{0, 1, 0, 0x10}),
                  "serial offsets block holds 4 bytes instead of 8"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A path that names something other than a regular file is refused at once, whatever reads it:
// a FIFO without a writer would block a plain open for ever.
TEST(BirdFilePaths, OnlyRegularFilesAreOpened) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.bird").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir.bird").c_str(), 0755), 0);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir / "fifo.bird", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {dir / "dir.bird", "not a regular file"},
        {dir / "missing.bird", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(BirdFile::VerifyFile(c.path));
        EXPECT_THROW(BirdFile file(c.path), std::runtime_error);
        BirdFile file;
        EXPECT_EQ(BirdFile::LoadFit(c.path, &file), c.reason);
    }
}

TEST(BirdFilePaths, TryLoadGivesTheReasonWithoutThrowing) {
    TempDir dir;
    WriteText(dir / "junk.bird", "bird\x01\x01 not zlib at all");
    BirdFile file;
    std::string reason;
    EXPECT_FALSE(BirdFile::TryLoad(dir / "junk.bird", &file, &reason));
    EXPECT_EQ(reason, "its block area cannot be decompressed");
    EXPECT_TRUE(file.blocks().empty());

    ASSERT_TRUE(WriteBytes(dir / "good.bird", Generic().FileBytes()));
    EXPECT_TRUE(BirdFile::TryLoad(dir / "good.bird", &file, &reason));
    EXPECT_EQ(file.blockCount(), 4u);
    EXPECT_EQ(file.ScanProblem(), "");
}

}  // namespace
