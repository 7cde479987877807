// Simulator: one simulated LPC1768 in ISP mode on a pseudo-terminal. It owns the chip's memory,
// its ROM command handler, the paced line, the event log (DIR/events.log) and the flash image
// (DIR/flash.bin), and runs the event loop: the pty, a timer at absolute deadlines for the line's
// pacing, and a signal descriptor (SIGTERM/SIGINT stop, SIGUSR1 resets the chip into ISP mode).
//
// One thread: the one that calls Run.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "ChipMemory.h"
#include "IspChip.h"
#include "Options.h"
#include "PacedLine.h"

namespace lpcsim {

class Simulator {
  public:
    explicit Simulator(const Options& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the state files and the pty; false with a one-line error.
    bool Start(std::string& error);
    const std::string& Path() const { return line_.Path(); }
    // Runs until SIGTERM or SIGINT arrives on `signalFd`; saves the flash. False on a failure
    // of the loop itself, with a one-line error.
    bool Run(int signalFd, std::string& error);

  private:
    void Event(const std::string& text);
    void SaveFlash();
    void OnByte(uint8_t byte, uint32_t rate, int64_t time);
    void ArmTimer(int64_t now);
    // Opens a pty and points the --link path at it.
    bool OpenLine(std::string& error);

    Options options_;
    ChipMemory memory_;
    PacedLine line_;
    std::unique_ptr<IspChip> chip_;
    FILE* events_ = nullptr;
    std::string flashPath_;
    int timer_ = -1;
    int64_t byteTime_ = 0;       // logical time of the byte being handled
    bool inByte_ = false;        // while a received byte is being handled
    int64_t busyUntil_ = 0;      // the chip is erasing or programming until then
    unsigned fifo_ = 0;          // bytes waiting in the UART's FIFO while it is busy
    uint64_t overrun_ = 0;       // bytes lost to a full FIFO
    uint32_t lastSendRate_ = 0;  // the rate of the last bytes queued for sending
    uint64_t received_ = 0;
    uint64_t garbage_ = 0;
};

}  // namespace lpcsim
