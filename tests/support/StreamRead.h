// StreamRead: reading a stream in a test with a bound. Test threads only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/aStream.h"

// Reads up to `n` bytes, waiting for the stream to be readable when it has none; stops at the
// first error, or when `ms` have passed.
inline std::vector<uint8_t> readBytes(aStream* s, size_t n, int ms = 3000) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        uint8_t b;
        aErr err = aStream_Read(s, &b, 1);
        if (err == aErrNone)
            out.push_back(b);
        else if (err == aErrNotReady)
            aStream_WaitReadable(s, 50);
        else
            break;
    }
    return out;
}
