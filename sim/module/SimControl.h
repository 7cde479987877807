// SimControl: the module simulator's own control command, by which a test or a benchmark has a
// simulated module change a value as a run of stream samples. A real module has no such command;
// the simulator answers it once every sample of the run has left (data: 250, 1, 0), or with an
// error code in place of the 0. Header only and free of the library, so that the simulator, its
// tests and the library's tests and benchmarks build the same request.
//
// Threads: any.
#pragma once

#include <array>
#include <cstdint>

namespace simcontrol {

constexpr uint8_t kCommand = 250;  // the simulator's control command
constexpr uint8_t kChange = 1;     // its operation: a run of value changes

// The data of a control packet (the command byte included): `count` changes of the value at
// command, option, index and subindex (0xFF: a value without one), `width` bytes wide (1, 2 or 4),
// taking `first`, first + 1, ..., `pace` changes a millisecond (0: all at once).
inline std::array<uint8_t, 15> ChangeRun(uint8_t command, uint8_t option, uint8_t index,
                                         uint8_t subindex, uint8_t width, uint32_t first,
                                         uint16_t count, uint16_t pace) {
    return {kCommand,
            kChange,
            command,
            option,
            index,
            subindex,
            width,
            uint8_t(first >> 24),
            uint8_t(first >> 16),
            uint8_t(first >> 8),
            uint8_t(first),
            uint8_t(count >> 8),
            uint8_t(count),
            uint8_t(pace >> 8),
            uint8_t(pace)};
}

}  // namespace simcontrol
