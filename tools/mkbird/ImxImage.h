// ImxImage: RAM loader images for the i.MX RT ROM's serial download protocol, as tests and the
// simulated ROM need them.
//
// The ROM starts an image by JUMP_ADDRESS to its image vector table (IVT): 32 bytes,
//     offset 0   header: tag 0xD1, length 0x0020 (big-endian), version 0x41
//     offset 4   entry point (little-endian; bit 0 set for Thumb code)
//     offset 8   reserved, 12 DCD pointer, 16 boot data pointer, 20 self (the IVT's address),
//     offset 24  CSF pointer, 28 reserved (all little-endian)
// MakeImxLoaderImage writes one at `ivtAddress` inside an image loaded at `loadAddress`, with the
// entry point just after it, and fills the rest with pseudo-random bytes.
//
// Plain values; no global state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr size_t IMX_IVT_SIZE = 32;

// `size` grows to hold the IVT and 4 bytes of entry code when it is too small.
Bytes MakeImxLoaderImage(uint32_t loadAddress, uint32_t ivtAddress, size_t size, uint32_t seed = 1);

// True when `image` (loaded at `loadAddress`) holds a valid IVT at `ivtAddress`; gives its entry.
bool ReadImxVectorTable(const Bytes& image, uint32_t loadAddress, uint32_t ivtAddress,
                        uint32_t* entry);
