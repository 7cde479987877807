// i.MX RAM loader images: the vector table the simulated ROM starts them by, and mkbird's
// imx-loader directive that puts one into a BIRD file.
#include <gtest/gtest.h>

#include "BirdWriter.h"
#include "ImxImage.h"

TEST(ImxImage, VectorTableSitsAtItsAddressAndPointsJustBehindItself) {
    // An image loaded at 0x20000000 with its table at 0x20000400 puts the table at offset 0x400 of
    // a 4096-byte buffer.
    const Bytes image = MakeImxLoaderImage(0x20000000, 0x20000400, 4096, 3);
    ASSERT_EQ(image.size(), 4096u);
    const Bytes header(image.begin() + 0x400, image.begin() + 0x408);
    EXPECT_EQ(header, (Bytes{0xD1, 0x00, 0x20, 0x41, 0x21, 0x04, 0x00, 0x20}));
    // Bytes 0x414 to 0x417, read little-endian, give 0x20000400, the table's own address.
    EXPECT_EQ(Bytes(image.begin() + 0x414, image.begin() + 0x418), (Bytes{0x00, 0x04, 0x00, 0x20}));
    uint32_t entry = 0;
    ASSERT_TRUE(ReadImxVectorTable(image, 0x20000000, 0x20000400, &entry));
    // The returned entry, 0x20000421, lies just past the 32-byte table that starts at 0x20000400.
    EXPECT_EQ(entry, 0x20000421u);
}

TEST(ImxImage, VectorTablesThatTheRomWouldNotStart) {
    const Bytes good = MakeImxLoaderImage(0x20000000, 0x20000400, 2048);
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        uint32_t ivt;
    } cases[] = {
        {"wrong tag", 0x400, 0xD2, 0x20000400},
        {"wrong length", 0x402, 0x40, 0x20000400},
        {"wrong version", 0x403, 0x30, 0x20000400},
        {"entry outside the image", 0x407, 0x30, 0x20000400},
        {"table before the image", 0, 0, 0x1FFFFFF0},
        {"table past the image", 0, 0, 0x200007F0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = good;
        // Cases with at equal to 0 patch no byte and only move the table address. In the 2048-byte
        // image, 0x1FFFFFF0 lies 16 bytes before the start and 0x200007F0 leaves just 16 bytes
        // before the end.
        if (c.at) image[c.at] = c.value;
        EXPECT_FALSE(ReadImxVectorTable(image, 0x20000000, c.ivt, nullptr));
    }
}

TEST(ImxImage, TooSmallASizeStillHoldsTheTableAndItsEntry) {
    const Bytes image = MakeImxLoaderImage(0x20000000, 0x20000400, 16);
    // A requested size of 16 is raised to 0x400 + 32 + 4 = 1060 bytes, enough to hold the table at
    // offset 0x400 and what follows it.
    EXPECT_EQ(image.size(), 0x400u + 32 + 4);
    EXPECT_TRUE(ReadImxVectorTable(image, 0x20000000, 0x20000400, nullptr));
}

TEST(ImxImage, MkbirdDirectiveWritesTheLoaderBlock) {
    BirdWriter parsed, direct;
    std::string error;
    ASSERT_TRUE(
        ParseBirdDescription("imx-loader 0x20000000 0x20000400 8192\n", "", &parsed, &error))
        << error;
    direct.Loader(0x20000000, MakeImxLoaderImage(0x20000000, 0x20000400, 8192));
    // The directive's three numbers (load address, table address and size) must produce the same
    // block area as a loader block built directly from MakeImxLoaderImage.
    EXPECT_EQ(parsed.BlockArea(), direct.BlockArea());
    EXPECT_FALSE(ParseBirdDescription("imx-loader 0x20000000 0x20000400\n", "", &parsed, &error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
}
