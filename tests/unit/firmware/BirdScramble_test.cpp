// mkbird's device-specific LPC recovery images: firmware blocks scrambled for one chip identity
// must come back byte for byte through BirdFile::DecodeFirmwareBlocks with the same identity.
#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "FirmwareTestSupport.h"
#include "firmware/BirdFile.h"

namespace {

// Returns a block's bytes after its first four, so comparisons see the image alone and not the
// leading word; the block must be at least 4 bytes long.
Bytes ImageOfBlock(const BirdBlock& block) {
    return Bytes(block.data + 4, block.data + block.length);
}

struct Identity {
    uint32_t words[4];
};

// Two extreme identities and two mixed ones, each run with every length in kLengths.
const Identity kIdentities[] = {
    {{0, 0, 0, 0}},
    {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    {{0x1768C0DE, 0x00A5F00D, 0x5EED1234, 0x0BADCAFE}},
    {{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}},
};

// Lengths around the key's 16 bytes, an odd size, a recovery-sized block and the 8-byte block
// (address plus 4 bytes) that ends an LPC recovery.
const size_t kLengths[] = {0, 1, 4, 15, 16, 17, 33, 1000, 10000};

}  // namespace

TEST(BirdScramble, DecodingWithTheSameIdentityGivesThePlainImagesBack) {
    TempDir dir;
    for (const Identity& id : kIdentities) {
        for (size_t length : kLengths) {
            SCOPED_TRACE("identity " + std::to_string(id.words[0]) + ", length " +
                         std::to_string(length));
            // Seeds taken from the length give each case its own bytes, and the second image is
            // three bytes longer, so the two firmware blocks never share a size.
            const Bytes first = PseudoRandomBytes(length, uint32_t(length) + 1);
            const Bytes second = PseudoRandomBytes(length + 3, uint32_t(length) + 2);
            const Bytes loader = PseudoRandomBytes(40, 7);
            BirdWriter w;
            // Three image blocks, plus one more from the calls on the next line, make the four
            // blocks checked below.
            w.Firmware(0, first).Loader(0x10000000, loader).Firmware(0x8000, second);
            w.Info(1234, "2.15.0", 0x40F5849A, "19").ScrambleFor(id.words);
            ASSERT_TRUE(WriteBytes(dir / "r.bird", w.FileBytes()));
            BirdFile file(dir / "r.bird");
            ASSERT_EQ(file.blocks().size(), 4u);
            // The scrambled image is required to differ from the plain one only from two bytes on,
            // so shorter images skip this check.
            if (length >= 2) {
                EXPECT_NE(ImageOfBlock(file.blocks()[0]), first);
            }
            EXPECT_EQ(ImageOfBlock(file.blocks()[1]), loader);  // only firmware is scrambled
            EXPECT_TRUE(file.DecodeFirmwareBlocks(id.words));
            EXPECT_EQ(ImageOfBlock(file.blocks()[0]), first);
            EXPECT_EQ(ImageOfBlock(file.blocks()[2]), second);  // key and chain restart per block
            EXPECT_EQ(ImageOfBlock(file.blocks()[1]), loader);
            // Decoding leaves the block's address as written.
            EXPECT_EQ(file.blocks()[2].address, 0x8000u);
        }
    }
}

TEST(BirdScramble, AnotherIdentityDoesNotDecode) {
    TempDir dir;
    // The two identities differ only in the lowest bit of their last word.
    const uint32_t id[4] = {1, 2, 3, 4}, other[4] = {1, 2, 3, 5};
    const Bytes plain = PseudoRandomBytes(64, 9);
    ASSERT_TRUE(
        WriteBytes(dir / "r.bird", BirdWriter().Firmware(0, plain).ScrambleFor(id).FileBytes()));
    BirdFile file(dir / "r.bird");
    // The result is ignored; only the bytes left in the block are checked.
    file.DecodeFirmwareBlocks(other);
    EXPECT_NE(ImageOfBlock(file.blocks()[0]), plain);
}

TEST(BirdScramble, DescriptionKeyMatchesTheCall) {
    const uint32_t id[4] = {0x1768C0DE, 0x00A5F00D, 0x5EED1234, 0x0BADCAFE};
    BirdWriter described;
    std::string error;
    ASSERT_TRUE(ParseBirdDescription(
        "firmware 0 random=300:5\nscramble 0x1768C0DE 0x00A5F00D 0x5EED1234 0x0BADCAFE\n", ".",
        &described, &error))
        << error;
    BirdWriter called;
    called.Firmware(0, PseudoRandomBytes(300, 5)).ScrambleFor(id);
    // random=300:5 in the description must give the same bytes as PseudoRandomBytes(300, 5), so
    // equal block areas show the scramble line and ScrambleFor key the data alike.
    EXPECT_EQ(described.BlockArea(), called.BlockArea());
    const std::pair<const char*, const char*> refused[] = {
        {"scramble 1 2 3", "line 1"},
        {"scramble 1 2 3 0x100000000", "bad identity word"},
        {"scramble 1 2 x 4", "bad identity word"},
    };
    for (const auto& r : refused) {
        BirdWriter w;
        EXPECT_FALSE(ParseBirdDescription(r.first, ".", &w, &error)) << r.first;
        EXPECT_NE(error.find(r.second), std::string::npos) << error;
    }
}
