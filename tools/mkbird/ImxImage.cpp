/*
 * Builds and checks i.MX RAM loader images: MakeImxLoaderImage fills an image with pseudo-random
 * bytes and writes a vector table at the IVT's offset whose entry points just past it, and
 * ReadImxVectorTable finds that table again, checks its header and that the entry lands inside the
 * image.
 */
#include "ImxImage.h"

#include "BirdWriter.h"

namespace {

void putLE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

uint32_t getLE32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

}  // namespace

Bytes MakeImxLoaderImage(uint32_t loadAddress, uint32_t ivtAddress, size_t size, uint32_t seed) {
    // An IVT below the load address falls back to offset 0. Load 0x20000000 with IVT 0x20000400
    // gives offset 0x400 and entry 0x20000421.
    const size_t at = ivtAddress >= loadAddress ? size_t(ivtAddress - loadAddress) : 0;
    if (size < at + IMX_IVT_SIZE + 4) size = at + IMX_IVT_SIZE + 4;
    Bytes image = PseudoRandomBytes(size, seed);
    for (size_t i = 0; i < IMX_IVT_SIZE; ++i) image[at + i] = 0;
    image[at] = 0xD1;
    image[at + 1] = 0x00;
    image[at + 2] = 0x20;
    image[at + 3] = 0x41;
    const uint32_t ivt = loadAddress + uint32_t(at);
    putLE32(image, at + 4, (ivt + IMX_IVT_SIZE) | 1u);
    putLE32(image, at + 20, ivt);
    return image;
}

bool ReadImxVectorTable(const Bytes& image, uint32_t loadAddress, uint32_t ivtAddress,
                        uint32_t* entry) {
    if (ivtAddress < loadAddress) return false;
    const size_t at = size_t(ivtAddress - loadAddress);
    if (at + IMX_IVT_SIZE > image.size()) return false;
    if (image[at] != 0xD1 || image[at + 1] != 0x00 || image[at + 2] != 0x20 ||
        (image[at + 3] & 0xF0) != 0x40)
        return false;
    const uint32_t e = getLE32(image, at + 4);
    const uint64_t code = uint64_t(e & ~1u);
    if (code < loadAddress || code + 4 > uint64_t(loadAddress) + image.size()) return false;
    if (entry) *entry = e;
    return true;
}
