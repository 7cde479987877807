// PacedLine: the simulated chip's UART, the master side of a pseudo-terminal whose slave path the
// client opens as it would open a USB serial adapter. Both directions take 10 bit times per byte
// at their rate: a byte the client writes reaches the chip one byte time after the one before it,
// and a byte the chip sends reaches the client one byte time after the one before it. The rate
// of the client's side is read from the pty's termios (what the client set with tcsetattr); a
// byte sent at one rate and received at another arrives as garbage.
//
// The line keeps a slave descriptor of its own, so the client may close and reopen the path
// without the master seeing a hangup. `Hangup` ends the line for good: the client's reads and
// writes then fail.
//
// Time is CLOCK_MONOTONIC in nanoseconds. Owned by the simulator; used on its one thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace lpcsim {

int64_t NowNs();

class PacedLine {
  public:
    // A byte off the wire at `time`, with the rate it was sent at.
    using Receiver = std::function<void(uint8_t byte, uint32_t rate, int64_t time)>;

    PacedLine() = default;
    ~PacedLine();
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    // Opens a pty. When one is open already (an adapter plugged in again), the old one stays
    // open until CloseRetired, so that nothing is seen to fail before the new one exists; what
    // was queued on it is dropped.
    bool Open(std::string& error);
    void CloseRetired();
    const std::string& Path() const { return path_; }
    // The master descriptor to poll, -1 after a hangup, and the events to poll it for.
    int Fd() const { return master_; }
    short PollEvents() const;

    // Reads what the client wrote and stamps each byte with its arrival time.
    void OnReadable(int64_t now);
    // Queues bytes the chip sends at `rate`, starting no earlier than `time`.
    void Send(const std::string& bytes, uint32_t rate, int64_t time);
    // Delivers, in time order, every byte due by `now`: received ones to `receiver`, sent ones
    // to the client.
    void Process(int64_t now, const Receiver& receiver);
    // When the last byte queued for sending is through; 0 before anything was sent.
    int64_t LastSendDue() const { return lastOut_; }
    // The next time something is due; 0 when nothing is queued.
    int64_t NextDue() const;
    // Bytes sent that the client received at another rate since the last call.
    uint64_t TakeGarbledOut();

    void Hangup();
    bool HungUp() const { return master_ < 0; }

    // The rate of the client's side of the line; 0 when unknown.
    uint32_t ClientRate() const;
    static int64_t ByteNs(uint32_t rate);
    // A byte as it arrives when sent at one rate and read at another: never a line end.
    static uint8_t Garble(uint8_t byte);

  private:
    struct InByte {
        uint8_t byte;
        uint32_t rate;
        int64_t due;
    };
    struct OutByte {
        uint8_t byte;
        uint32_t rate;
        int64_t due;
    };
    static constexpr size_t kInputLimit = 4096;

    void Flush(int64_t upTo);

    int master_ = -1;
    int slave_ = -1;
    int retiredMaster_ = -1;
    int retiredSlave_ = -1;
    std::string path_;
    std::deque<InByte> in_;
    std::deque<OutByte> out_;
    int64_t lastIn_ = 0;
    int64_t lastOut_ = 0;
    uint64_t garbledOut_ = 0;
    bool lostReported_ = false;
};

}  // namespace lpcsim
