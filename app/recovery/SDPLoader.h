// SDPLoader: the tool's client of the NXP i.MX RT1050 ROM boot loader's serial download protocol.
//
// It builds the four commands the tool uses (ERROR_STATUS, WRITE_FILE, JUMP_ADDRESS and
// READ_REGISTER) as 17-byte packets (report id 1 and the 16-byte command, fields big-endian,
// unused bytes zero), sends image data in packets of report id 2 and up to 1024 bytes, and
// checks the boot loader's answers. The bytes travel through an SDPLoader_Interface: USB HID
// (HID_SDPLoader) or a serial line (Serial_SDPLoader). Its one job in the tool is to write the
// live loader into the chip's RAM and start it.
//
// An SDPLoader owns its interface and destroys it (which closes the device). Every wait is
// bounded by the interface's read timeouts. Diagnostics go to Log under DEBUG_iMXSerial. One
// thread uses an object at a time; there are no locks.
// Threads: owner thread only (docs/architecture.md).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace IMX1050 {
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;  // fuse word: low half of the chip fingerprint
constexpr uint32_t CFG1_OFFSET = 0x420;  // fuse word: high half
constexpr uint16_t VID = 0x1FC9;         // the ROM boot loader's USB HID device
constexpr uint16_t PID = 0x0130;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

// A way to reach the boot loader. Packets handed to writeData begin with their HID report id
// (1 for a command, 2 for data); what readData appends is the transport's own answer form, which
// only the same interface's getDataFromBuffer knows how to read.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the device; false when it cannot, with the reason in problem().
    virtual bool init() = 0;
    // Sends one packet (byte 0 is the report id). The bytes taken, or -1 when the device failed.
    virtual ssize_t writeData(const uint8_t* bytes, size_t length) = 0;
    // Appends whatever the device sends within `timeoutMs` (0: only what is waiting). The bytes
    // appended, or -1 when the device failed before anything came.
    virtual ssize_t readData(std::vector<uint8_t>& out, int timeoutMs) = 0;
    // ORs the little-endian answer word found `offset` bytes after the security-mode word into
    // value; false when the buffer is not a well-formed answer of this transport.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                   uint32_t& value) = 0;

    // Why init failed, as one line for the user; empty when it did not.
    const std::string& problem() const { return problem_; }

  protected:
    SDPLoader_Interface() = default;
    SDPLoader_Interface(const SDPLoader_Interface&) = delete;
    SDPLoader_Interface& operator=(const SDPLoader_Interface&) = delete;

    std::string problem_;
};

class SDPLoader {
  public:
    // Results of init, writeLoader, startLoader and getFingerprint.
    enum Result : int {
        SDP_OK = 0,
        SDP_NO_INTERFACE = 1,  // init before setLoader
        SDP_NO_ANSWER = 2,     // the boot loader did not answer the status command
        SDP_EARLY_ANSWER = 3,  // it sent data in the middle of a transfer
        SDP_NO_SUCCESS = 4,    // the transfer did not end with the success word
        SDP_WRITE_FAILED = 5,  // the device stopped taking packets
        SDP_INIT_FAILED = 6,   // the interface could not open the device
        SDP_MALFORMED = 7,     // a register answer was not well formed
    };

    static constexpr size_t COMMAND_SIZE = 17;       // report id and the 16-byte command
    static constexpr size_t DATA_PER_PACKET = 1024;  // image bytes after report id 2
    static constexpr uint8_t REPORT_COMMAND = 1;
    static constexpr uint8_t REPORT_DATA = 2;
    static constexpr uint8_t FORMAT_32BIT = 0x20;
    static constexpr uint32_t ANSWER_WRITE_FILE_DONE = 0x88888888;
    static constexpr uint32_t ANSWER_ACK = 0xF0F0F0F0;
    static constexpr int STATUS_ATTEMPTS = 5;
    static constexpr int ANSWER_TIMEOUT_MS = 100;

    SDPLoader() = default;
    ~SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of `loader`; false (and nothing changes) when it is null or an interface is
    // already set.
    bool setLoader(std::unique_ptr<SDPLoader_Interface> loader);
    int init();
    // The interface in use (null before setLoader).
    SDPLoader_Interface* loader() const { return interface_.get(); }

    // WRITE_FILE of `image` to `address` in data packets. An empty image is refused
    // (SDP_NO_SUCCESS) without writing anything.
    int writeLoader(const std::vector<uint8_t>& image, uint32_t address);
    // JUMP_ADDRESS; the answer is read and not judged (the boot loader leaves the protocol).
    // SDP_WRITE_FAILED when the command could not be sent.
    int startLoader(uint32_t address);
    // ORs the fuse words CFG0 (low half) and CFG1 (high half) into value.
    int getFingerprint(uint64_t& value);

  private:
    bool _isConnectionAlive();
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t length);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
    static std::vector<uint8_t> _command(uint16_t type, uint32_t address, uint8_t format,
                                         uint32_t count);
    static void _fillCommand(std::vector<uint8_t>& packet);
    bool _expectAck(const std::vector<uint8_t>& answer);
    bool _expectResponse(const std::vector<uint8_t>& answer);
    bool _expectSuccess(const std::vector<uint8_t>& answer);
    static void _printBuffer(const uint8_t* bytes, size_t length);
    ssize_t _send(const std::vector<uint8_t>& packet);
    // READ_REGISTER of one 32-bit word; SDP_OK, SDP_WRITE_FAILED or SDP_MALFORMED.
    int _readRegister(uint32_t address, uint32_t& value);

    std::unique_ptr<SDPLoader_Interface> interface_;
};
