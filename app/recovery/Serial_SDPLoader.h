// Serial_SDPLoader: the i.MX RT ROM boot loader reached over its UART (a serial device node).
//
// On the line a command is the 16 bytes of the packet without its report id, data packets lose
// their report id too, and the boot loader answers with raw bytes: the 4-byte security-mode word,
// then the answer word (both little-endian).
//
// init opens the port exclusively (an advisory lock and the terminal's exclusive mode), refuses
// and closes a path that is not a terminal, sets 115200 baud 8N1 raw, lets the line settle,
// discards what came in meanwhile, and brings the boot loader's command collector to a command
// boundary: bytes sent earlier to the same port (the LPC probe's "?" and handshake, which the
// tool tries first) leave the ROM holding part of a 16-byte command. Single zero bytes complete
// that command; the ROM answers every complete command, refused or not, so the first answer marks
// the boundary. An answer that comes late (a slow adapter or boot loader) would mark it a byte or
// more too far, so the boundary is checked with one more command of zero bytes before it is used.
//
// Every wait is bounded: a write that makes no progress for WRITE_STALL_MS fails, and reads end at
// their timeout counted from the moment the bytes written so far have crossed the line at 115200
// baud (a write returns once the bytes are queued, which on a pseudo terminal or a USB adapter
// can be long before the boot loader has them). The
// object owns its descriptor and a copy of the path; destruction flushes and closes. One thread.
// Threads: owner thread only (docs/architecture.md).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"

// The open line of a Serial_SDPLoader.
struct PrivateSerial_SDPLoader {
    int fd = -1;
    std::string path;
    termios settings{};
};

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr uint32_t BAUD_RATE = 115200;
    static constexpr int DEFAULT_SETTLE_MS = 1000;
    static constexpr int WRITE_STALL_MS = 2000;
    // Zero bytes sent one at a time to find a command boundary, and how long each may wait for
    // the answer that shows a command was completed.
    static constexpr int ALIGN_BYTES = 16;
    static constexpr int ALIGN_WAIT_MS = 30;
    // A boundary found is checked: one byte short of a command must bring no answer within
    // CONFIRM_WAIT_MS, and the last byte one. An answer slower than ALIGN_WAIT_MS belongs to an
    // earlier byte than it seems; the search then runs again (at most ALIGN_ROUNDS times in all)
    // with CONFIRM_WAIT_MS for each byte.
    static constexpr int CONFIRM_WAIT_MS = 100;
    static constexpr int ALIGN_ROUNDS = 3;
    // A read that has bytes ends after this much silence on the line.
    static constexpr int QUIET_MS = 10;

    // `settleMs`: how long init lets the line settle after setting it up.
    explicit Serial_SDPLoader(const std::string& path, int settleMs = DEFAULT_SETTLE_MS);
    ~Serial_SDPLoader() override;

    bool init() override;
    ssize_t writeData(const uint8_t* bytes, size_t length) override;
    ssize_t readData(std::vector<uint8_t>& out, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) override;

    // Zero bytes sent by init to reach a command boundary (for the log and tests); -1 when no
    // answer came.
    int alignmentBytes() const { return alignment; }

  private:
    // Writes every byte or fails (-1) when the port takes nothing for WRITE_STALL_MS.
    ssize_t writeAll(const uint8_t* bytes, size_t length);
    void alignToCommand();
    // Zero bytes one at a time, each given `waitMs` for an answer: how many were sent when one
    // came, or -1 for none.
    int findCommandEnd(int waitMs);
    // Whether the line really is at a command boundary (see CONFIRM_WAIT_MS); leaves it at one
    // when true.
    bool confirmCommandEnd();
    // Milliseconds until the bytes written so far have crossed the line.
    int lineBusyMs() const;
    void closeLine();

    PrivateSerial_SDPLoader line;
    int settleMs;
    int alignment = -1;
    std::chrono::steady_clock::time_point lineFreeAt{};
};
