// NXPSerialClass: the tool's client of the NXP LPC17xx ROM boot loader's serial ISP protocol.
//
// It owns one serial stream (opened by Connect, or handed over by Attach) and speaks the ISP
// command set over it: synchronisation, the chip identity, unlock, prepare, erase, RAM writes and
// reads in uuencoded lines with checksums, copies from RAM to flash, and "go". Commands are ASCII
// lines ending in CR LF, each answered by a decimal return code line.
//
// Every wait is bounded. A reader that finds no byte waits for the stream to become readable
// instead of sleeping, and the silence it accepts is the same as a poll every millisecond with
// the same retry budget; the bytes on the wire do not depend on how fast the chip answers.
//
// Diagnostics go to Log under DEBUG_NXPSerial (commands and results), DEBUG_NXPSerial_E (echo and
// response detail) and DEBUG_NXPSerial_SR (bytes sent and received). One thread uses an object at
// a time; there are no locks.
// Threads: owner thread only (docs/architecture.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/aError.h"
#include "transport/aStream.h"

class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr int TERMINATION_SIZE = 2;
    // Line rates, slowest first; a rate's index is the serial stream's speed index.
    static constexpr uint32_t BAUD_RATES[8] = {2400,  4800,  9600,   19200,
                                               38400, 57600, 115200, 230400};
    static constexpr size_t PORT_NAME_MAX = 2047;

    // ISP return codes 0-19 by number; entry 20 stands for every other number.
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    // The 512 KB LPC17xx layout: 16 sectors of 4 KB, 14 of 32 KB, and an end entry (number 30).
    static const Sector NXP_LPC17XX_sectors[31];

    NXPSerialClass() = default;
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens `port` at the smallest table rate not below `rate` (above 230400: 9600), 8N1. An
    // open stream is closed first. The stream's error when the port cannot be opened: aErrNotFound,
    // aErrPermission, aErrBusy (another program holds it), aErrMode (not a terminal), aErrIO.
    aErr Connect(const std::string& port, uint32_t rate);
    // Takes ownership of an already open stream whose line runs at `rate` (tests, other lines).
    aErr Attach(aStream* stream, uint32_t rate);
    aErr Disconnect();
    bool IsConnected() const { return stream != nullptr; }

    // The synchronisation handshake of a freshly reset boot loader. A chip that an earlier run
    // already synchronised does not answer "?" with "Synchronized"; it is then looked for in its
    // command mode (or inside an unfinished "W", which is completed with zeros), at this line's
    // rate and then at the other table rates, brought back to this line's rate and its echo
    // switched on, so that it is in the state a fresh handshake leaves.
    aErr Sync();

    aErr GetBootLoaderVersion(int& major, int& minor);
    aErr GetPartNumber(long long& number);
    // Reads the four identity words into deviceId. Fails unless the chip answered with status 0
    // and four numbers.
    aErr GetDeviceID();
    // "G address T": runs the code; aErrParam when the loader did not answer 0 before leaving.
    aErr ExecuteFrom(uint32_t address);
    aErr SetEcho(bool on);
    // Tells the chip to change its line rate; the local port keeps its own (see SwitchBaudRate).
    aErr SetBaudRate(uint32_t rate);
    // Changes the chip's rate and then this port's, so that both talk at `rate` (a table rate),
    // and checks that the chip answers there (its echo is then on).
    aErr SwitchBaudRate(uint32_t rate);
    aErr Unlock();
    aErr Prepare(int firstSector, int lastSector);
    aErr Erase(int firstSector, int lastSector);
    // Writes `length` bytes (nonzero, a multiple of 4) to RAM at `address`.
    aErr Write(uint32_t address, uint32_t length, const uint8_t* bytes);
    // Reads `length` bytes (nonzero, a multiple of 4) from `address`.
    aErr Read(uint32_t address, uint32_t length, uint8_t* bytes);
    // Copies `count` bytes (256, 512, 1024 or 4096) from RAM to flash at a 256-aligned address.
    aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);

    // The name of the return code at the start of a reply line ("9\r\n" -> the name of 9).
    static const char* GetErrorText(const char* line);
    // The name of a return code; numbers outside 0-19 give "Unknown error".
    static const char* ErrorName(long code);
    static uint32_t CopyLength(uint32_t n);
    static int SectorFromAddress(uint32_t address);
    static uint32_t sum(const uint8_t* bytes, size_t count);
    static char uuchar(unsigned value);
    // Encodes up to 45 bytes as one line without line end: length character, 4 characters per 3
    // bytes, a terminating zero (`out` needs 62 bytes). Returns the bytes consumed.
    static size_t uuencode(char* out, const uint8_t* bytes, size_t n);
    // Decodes one line into at most `room` bytes; returns the bytes written (0 when the line's
    // count does not fit).
    static size_t uudecode(uint8_t* out, size_t room, const char* line);
    // The rate Connect uses for a requested rate, and its index in BAUD_RATES.
    static uint32_t ChooseRate(uint32_t requested, int* index = nullptr);
    // ⌊(n × 9000 + 18000) ÷ rate⌋ + 1: the time for n + 2 characters of 9 bits, in ms.
    static uint32_t WAIT_TIME_MS(uint32_t n, uint32_t rate);

    // Position of the status character in a reply line of `length` bytes: with echo on and more
    // than 2 characters the one before the final CR LF, otherwise the first.
    size_t GetErrorIndex(size_t length) const;
    // The return code a reply line holds: the decimal number that ends at the status character
    // (echo on) or starts the line (echo off); -1 when there is none.
    long StatusOf(const char* line, size_t length) const;

    bool echo = true;
    uint32_t baudRate = 0;
    std::string port;
    uint32_t deviceId[4] = {0, 0, 0, 0};

  private:
    aErr Send(const char* text, size_t length, bool echoCheck);
    aErr SendCommand(const char* text, int waitMs);
    aErr GetLine(char* buffer, size_t size, size_t& count, int retries);
    aErr GetEcho(const char* expected, size_t length, size_t& count);
    aErr Response(char* buffer, size_t size, size_t& count, const char* expected,
                  size_t expectedLength);
    // Reads the status line of `command` within `retries` ms of silence and judges it;
    // aErrParam when it does not hold 0.
    aErr Status(const char* command, const char* errorPrefix, int retries = 100);
    // Sends `command` and reads its status line; a failed send is logged (after `errorPrefix`)
    // and returned as it is.
    aErr Command(const char* command, const char* errorPrefix, int retries = 100);
    // The handshake of a loader in autobaud; `answered` tells whether it said "Synchronized".
    aErr Handshake(bool& answered);
    // Sends "\r\n" and "A 1\r\n" and looks for the status 0 among the reply lines: true when a
    // chip in command mode answered (its echo is then on).
    bool ProbeCommandMode();
    // Command mode, reached from wherever an earlier run left the loader at this rate.
    bool ReachCommandMode();
    // Completes a "W" transfer an earlier run left unfinished; true once the loader takes
    // commands again.
    bool DrainTransfer();
    // One byte, waiting on the stream while `budgetUs` of silence is left; aErrNotReady when it
    // ran out, another code when the line failed.
    aErr NextByte(uint8_t& byte, int64_t& budgetUs);
    void Close();

    aStream* stream = nullptr;
};
