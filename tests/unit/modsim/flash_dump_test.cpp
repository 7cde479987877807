// The simulated flash's dump file: after each write the file holds exactly the bytes from the
// lowest to the highest address written (gaps 0xFF), whether the dump was made whole or only the
// written piece was put in place; and writing an image piece by piece keeps the same file
// (written in place) instead of replacing it for every piece.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Flash.h"

using namespace modsim;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes sFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

ino_t sInode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Bytes sPiece(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

class FlashDumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = std::string(testing::TempDir()) + "flash_dump_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
    }
    void TearDown() override { std::remove(path.c_str()); }

    // Writes and dumps one piece, and checks the file against the flash's own contents.
    void writePiece(uint32_t address, const Bytes& piece) {
        flash.write(address, piece.data(), piece.size());
        std::string error;
        ASSERT_TRUE(flash.dumpWritten(path, address, piece.size(), error)) << error;
        EXPECT_EQ(sFile(path), flash.read(flash.lowest(), size_t(flash.end() - flash.lowest())));
    }

    Flash flash;
    std::string path;
};

// Piece after piece, as a firmware stage writes: one file, kept and written in place.
TEST_F(FlashDumpTest, PiecesInOrderGoIntoTheSameFile) {
    writePiece(0x10000, sPiece(512, 1));
    const ino_t first = sInode(path);
    for (uint32_t i = 1; i < 8; ++i) writePiece(0x10000 + 512 * i, sPiece(512, uint8_t(i)));
    EXPECT_EQ(sInode(path), first);
    EXPECT_EQ(sFile(path).size(), 8u * 512u);
}

// Writes that rewrite the middle, leave a gap above, or reach below the lowest address: the file
// always equals a whole dump of the flash.
TEST_F(FlashDumpTest, FileMatchesTheFlashWhateverIsWritten) {
    struct Step {
        uint32_t address;
        size_t size;
    } steps[] = {
        {0x20000, 300},  // first piece
        {0x20100, 100},  // rewrites inside
        {0x20400, 50},   // a gap of 0xFF before it
        {0x1FF00, 40},   // below the lowest address: the file starts earlier
        {0x1FFF0, 64},   // across the old start
        {0x20432, 1},    // one byte at the end
    };
    uint8_t seed = 3;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.address);
        writePiece(s.address, sPiece(s.size, seed++));
    }
    EXPECT_EQ(flash.lowest(), 0x1FF00u);
    EXPECT_EQ(sFile(path).size(), size_t(0x20433 - 0x1FF00));
}

// A file changed behind the simulator's back (cut short, removed) is made whole again.
TEST_F(FlashDumpTest, FileChangedElsewhereIsWrittenWhole) {
    writePiece(0x10000, sPiece(1024, 5));
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    writePiece(0x10400, sPiece(16, 6));
    std::remove(path.c_str());
    writePiece(0x10410, sPiece(16, 7));
    EXPECT_EQ(sFile(path).size(), 1024u + 32u);
}

}  // namespace
