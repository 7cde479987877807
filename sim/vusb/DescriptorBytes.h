// Small helpers the virtual devices share to write USB descriptors into the testbed's sysfs:
// little-endian 16-bit fields and the hexadecimal text umockdev takes for binary attributes.
// Threads: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vusb {

inline std::string hexOfBytes(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline void putLE16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

}  // namespace vusb
