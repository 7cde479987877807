// SdpRom: the serial download protocol of the i.MX RT1050 ROM loader, apart from its transports.
//
// It takes 16-byte commands (command type, address, format, data count, data, reserved; multi-byte
// fields big-endian) and the data phase of WRITE_FILE, checks every command byte, keeps what
// reached RAM, and answers through an emitter: first the HAB security-mode word, then the
// response bytes (a USB HID transport sends them as report 3 and report 4, a UART raw).
//
// Commands: READ_REGISTER (0x0101; the OCOTP fuse words CFG0 0x401F4410 and CFG1 0x401F4420, and
// RAM), WRITE_REGISTER (0x0202; RAM), WRITE_FILE (0x0404; answered 0x88888888 after the last data
// byte), ERROR_STATUS (0x0505; the status of the last command, 0xF0F0F0F0 when it succeeded) and
// JUMP_ADDRESS (0x0B0B; the address of an image vector table in RAM: on a valid table the ROM
// answers the HAB word only and leaves the protocol). Anything else is a bad command.
//
// Owned by one chip; used on the simulator's event thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Flash.h"
#include "ImxConfig.h"

namespace modsim {

namespace sdp {
constexpr uint32_t kHabOpen = 0x56787856;        // HAB mode word of a part with HAB open
constexpr uint32_t kStatusOk = 0xF0F0F0F0;       // ERROR_STATUS: the last command succeeded
constexpr uint32_t kWriteFileDone = 0x88888888;  // WRITE_FILE: every byte written
constexpr uint32_t kWriteRegisterDone = 0x128A8A12;
// Failure words (the simulator's own choice: HAB's failure byte 0x33, then a reason).
constexpr uint32_t kBadCommand = 0x33000001;   // unknown type, or a field that must be zero is not
constexpr uint32_t kBadAddress = 0x33000002;   // a range that is not RAM (or a fuse word)
constexpr uint32_t kBadImage = 0x33000003;     // JUMP_ADDRESS: no valid vector table there
constexpr uint32_t kAborted = 0x33000004;      // WRITE_FILE given up early (fault)
constexpr uint32_t kWriteFailed = 0x33000005;  // WRITE_FILE ended without success (fault)
constexpr uint32_t kOcotpCfg0 = 0x401F4410;
constexpr uint32_t kOcotpCfg1 = 0x401F4420;
}  // namespace sdp

class SdpRom {
  public:
    // hab: true for the 4-byte HAB mode word, false for response bytes.
    using Emit = std::function<void(bool hab, const std::vector<uint8_t>& bytes)>;
    using Event = std::function<void(const std::string& line)>;
    using Jump = std::function<void(uint32_t ivt, uint32_t entry)>;

    SdpRom(const ImxConfig& cfg, Emit emit, Event event, Jump jump);

    // One whole 16-byte command.
    void command(const uint8_t* cmd);
    // True while WRITE_FILE expects data bytes.
    bool inData() const { return dataLeft_ > 0; }
    // Data bytes of the transfer in progress; returns how many were taken (at most what is left).
    size_t data(const uint8_t* bytes, size_t count);
    // The chip restarted into the ROM: no transfer in progress, status good. RAM keeps its bytes.
    void restart();

    const Flash& ram() const { return ram_; }
    uint32_t status() const { return status_; }

  private:
    void answer(uint32_t word);
    void answerBytes(const std::vector<uint8_t>& bytes);
    void fail(uint32_t word, const std::string& what);
    bool inRam(uint32_t address, uint64_t count) const;
    bool written(uint32_t address, uint64_t count) const;
    void store(uint32_t address, const uint8_t* bytes, size_t count);
    void dumpRam();
    void readRegister(uint32_t address, uint8_t format, uint32_t count);
    void jump(uint32_t address);

    ImxConfig cfg_;
    Emit emit_;
    Event event_;
    Jump jump_;
    Flash ram_;
    std::vector<std::pair<uint32_t, uint64_t>> written_;  // [start, end) ranges stored
    uint32_t status_ = sdp::kStatusOk;
    uint32_t commands_ = 0, writeFiles_ = 0;
    bool silent_ = false;
    // WRITE_FILE in progress
    uint32_t dataAddress_ = 0, dataCount_ = 0, dataLeft_ = 0, dataTaken_ = 0;
    bool dataAborted_ = false, dataBadFinal_ = false, dataEarly_ = false;
};

}  // namespace modsim
