// IspChip: the ISP command handler of an LPC1768's ROM boot loader, as NXP publishes it for the
// LPC17xx (UM10360): autobaud on "?", the synchronisation handshake, the command set (U, B, A, W,
// R, P, C, E, G, I, J, K, M, N) with its return codes, uuencoded data with checksums, echo.
//
// The chip sees bytes one at a time as they come off its UART (`Receive`) and hands what it
// transmits to its output function; the line (PacedLine) paces both directions. What the chip
// does worth checking is reported as one-line events (see README.md). Faults can be injected.
//
// Owned by the simulator; used on its one thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ChipMemory.h"

namespace lpcsim {

// ISP return codes.
enum IspCode : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    BUSY = 11,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

struct Faults {
    bool silent = false;         // never answers anything
    unsigned resendAt = 0;       // the n-th data checksum (from 1) is answered RESEND
    bool resendAlways = false;   // every data checksum is answered RESEND
    std::map<char, int> errors;  // command letter -> return code answered instead
    uint64_t dropAfter = 0;      // the line drops after this many received bytes (PacedLine)
    bool noGo = false;           // "G" is never acted on nor answered
};

class IspChip {
  public:
    static constexpr uint32_t PART_ID = 0x26013F37;  // LPC1768
    static constexpr int BOOT_MAJOR = 4;
    static constexpr int BOOT_MINOR = 1;
    static constexpr uint32_t UNLOCK_CODE = 23130;
    // RAM the ROM's command handler keeps for itself; "W" refuses it.
    static constexpr uint32_t ISP_RAM_END = ChipMemory::RAM_BASE + 0x200;
    static constexpr size_t BYTES_PER_LINE = 45;
    static constexpr unsigned LINES_PER_CHECKSUM = 20;

    using Output = std::function<void(const std::string& bytes)>;
    using Event = std::function<void(const std::string& line)>;
    // Called after every change of the flash (erase, copy).
    using FlashChanged = std::function<void()>;

    IspChip(ChipMemory& memory, const std::array<uint32_t, 4>& identity, const Faults& faults,
            bool crystalCheck, Output output, Event event, FlashChanged flashChanged);

    // Flash operations take the time the LPC17xx data sheet gives (sector erase 100 ms, each
    // 256 bytes programmed 1 ms): the chip calls `busy` with the time before it answers.
    // Without it they take no time.
    static constexpr int64_t ERASE_NS_PER_SECTOR = 100000000;
    static constexpr int64_t PROGRAM_NS_PER_256 = 1000000;
    void SetFlashTiming(std::function<void(int64_t ns)> busy) { busy_ = std::move(busy); }

    // Power-up or reset into ISP mode: autobaud, echo on, locked, nothing prepared, RAM holds
    // leftovers. Flash is kept.
    void Reset();

    // One byte off the UART. `lineRate` is the rate the sender used; the first "?" locks it.
    void Receive(uint8_t byte, uint32_t lineRate);

    // The rate the chip transmits and expects; 0 before autobaud.
    uint32_t Rate() const { return rate_; }
    // True once "G" started user code: the loader no longer listens.
    bool Running() const { return state_ == State::Running; }

  private:
    enum class State { Autobaud, WaitSync, WaitCrystal, Command, WriteData, ReadData, Running };

    void Send(const std::string& bytes) { output_(bytes); }
    void Status(char command, int code);
    void HandleLine(const std::string& line);
    void HandleCommand(const std::string& line);
    void HandleWriteData(const std::string& line);
    void HandleReadReply(const std::string& line);
    void SendReadGroup();
    bool SectorsPrepared(uint32_t first, uint32_t last) const;

    void CmdUnlock(const std::vector<uint32_t>& a);
    void CmdBaud(const std::vector<uint32_t>& a);
    void CmdEcho(const std::vector<uint32_t>& a);
    void CmdWrite(const std::vector<uint32_t>& a);
    void CmdRead(const std::vector<uint32_t>& a);
    void CmdPrepare(const std::vector<uint32_t>& a);
    void CmdCopy(const std::vector<uint32_t>& a);
    void CmdErase(const std::vector<uint32_t>& a);
    void CmdBlankCheck(const std::vector<uint32_t>& a);
    void CmdCompare(const std::vector<uint32_t>& a);
    void CmdGo(const std::vector<uint32_t>& a, const std::string& mode);

    ChipMemory& memory_;
    std::array<uint32_t, 4> identity_;
    Faults faults_;
    bool crystalCheck_;
    Output output_;
    Event event_;
    FlashChanged flashChanged_;
    std::function<void(int64_t ns)> busy_;

    State state_ = State::Autobaud;
    uint32_t rate_ = 0;
    bool echo_ = true;
    bool unlocked_ = false;
    std::array<bool, ChipMemory::SECTOR_COUNT> prepared_{};
    std::string line_;
    unsigned resets_ = 0;
    unsigned checksums_ = 0;  // data checksums received so far

    // Transfer in progress ("W" or "R").
    uint32_t xferAddress_ = 0;
    uint32_t xferLength_ = 0;
    uint32_t xferDone_ = 0;       // bytes acknowledged
    std::vector<uint8_t> group_;  // "W": bytes of the group since the last checksum
    unsigned groupLines_ = 0;
    uint32_t groupLength_ = 0;  // "R": bytes in the group last sent
};

// The uuencoding the ISP data lines use: a length character, then four characters per three
// bytes; zero is written as a back-quote.
std::string UuencodeLine(const uint8_t* bytes, size_t count);
// Decodes one line; the length character says how many bytes, missing characters count as 0.
std::vector<uint8_t> UudecodeLine(const std::string& line);

}  // namespace lpcsim
