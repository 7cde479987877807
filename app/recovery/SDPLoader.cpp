// SDPLoader: the serial download protocol's packets, exchanges and answer checks.
#include "recovery/SDPLoader.h"

#include <cstdio>
#include <string>
#include <utility>

#include "output/Log.h"

namespace {

// Command types for the packet's two-byte type field; sPut16 writes them high byte first.
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kJumpAddress = 0x0B0B;
constexpr uint16_t kReadRegister = 0x0101;

// Appends `v` high byte first, so 0x1234 becomes 12 34.
void sPut16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Appends `v` as four bytes, most significant first: 0x20000000 becomes 20 00 00 00.
void sPut32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace

// Only the first non-null interface is kept; a null one, or any after the first, is refused with
// false and the existing interface stays.
bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> loader) {
    if (!loader || interface_) return false;
    interface_ = std::move(loader);
    return true;
}

// Without an interface from setLoader this gives SDP_NO_INTERFACE rather than calling through a
// null pointer.
int SDPLoader::init() {
    if (!interface_) return SDP_NO_INTERFACE;
    return interface_->init() ? SDP_OK : SDP_INIT_FAILED;
}

// --- packets ---

std::vector<uint8_t> SDPLoader::_command(uint16_t type, uint32_t address, uint8_t format,
                                         uint32_t count) {
    // Layout: report byte, 2-byte type, 4-byte address, format byte, 4-byte count (12 bytes in
    // all), then zero padding up to COMMAND_SIZE.
    std::vector<uint8_t> packet;
    packet.reserve(COMMAND_SIZE);
    packet.push_back(REPORT_COMMAND);
    sPut16(packet, type);
    sPut32(packet, address);
    packet.push_back(format);
    sPut32(packet, count);
    _fillCommand(packet);
    return packet;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
    // Pads only a short packet; one already COMMAND_SIZE or longer is left as it is.
    if (packet.size() < COMMAND_SIZE) packet.resize(COMMAND_SIZE, 0);
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() {
    // Every field is zero; any parsable reply to it is taken as proof the device answers.
    return _command(kErrorStatus, 0, 0, 0);
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t length) {
    // The count field carries the image length, which tells the device how many data bytes will
    // follow.
    return _command(kWriteFile, address, FORMAT_32BIT, length);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
    return _command(kJumpAddress, address, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    // A register read of exactly 4 bytes in 32-bit format, one word per call.
    return _command(kReadRegister, address, FORMAT_32BIT, 4);
}

// --- answers ---

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer) {
    // Accepts any answer the interface can extract a word from at offset 0, whatever that word's
    // value.
    uint32_t value = 0;
    return interface_->getDataFromBuffer(answer, 0, value);
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& answer) {
    uint32_t value = 0;
    return interface_->getDataFromBuffer(answer, 0, value) && value == ANSWER_ACK;
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
    uint32_t value = 0;
    return interface_->getDataFromBuffer(answer, 0, value) && value == ANSWER_WRITE_FILE_DONE;
}

// Each byte as uppercase hex without zero padding plus a space ("A " for 0x0A); at most "FF " and
// a terminator, so four chars suffice.
void SDPLoader::_printBuffer(const uint8_t* bytes, size_t length) {
    std::string line;
    char one[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(one, sizeof one, "%X ", bytes[i]);
        line += one;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", line.c_str());
}

// --- exchanges ---

ssize_t SDPLoader::_send(const std::vector<uint8_t>& packet) {
    return interface_->writeData(packet.data(), packet.size());
}

// Sends the status packet up to STATUS_ATTEMPTS times and returns true on the first parsable
// answer.
bool SDPLoader::_isConnectionAlive() {
    const std::vector<uint8_t> status = _createStatusPacket();
    for (int attempt = 0; attempt < STATUS_ATTEMPTS; ++attempt) {
        const ssize_t written = _send(status);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
        _printBuffer(status.data(), status.size());
        if (written <= 0) break;  // the device is gone: asking again will not help
        std::vector<uint8_t> answer;
        const ssize_t read = interface_->readData(answer, ANSWER_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
        _printBuffer(answer.data(), answer.size());
        if (_expectResponse(answer)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// Order: refuse an empty image, confirm the device answers, send the write-file command with the
// length, stream the data packets, then judge the single final answer.
int SDPLoader::writeLoader(const std::vector<uint8_t>& image, uint32_t address) {
    if (!interface_) return SDP_NO_INTERFACE;
    if (image.empty()) {
        Log::log(DEBUG_iMXSerial, "Refusing to write an empty image to 0x%08X\n", address);
        return SDP_NO_SUCCESS;
    }
    if (!_isConnectionAlive()) return SDP_NO_ANSWER;

    const std::vector<uint8_t> command = _createWriteFilePacket(address, uint32_t(image.size()));
    ssize_t result = _send(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", result);
    _printBuffer(command.data(), command.size());
    if (result <= 0) return SDP_WRITE_FAILED;

    std::vector<uint8_t> packet;
    packet.reserve(DATA_PER_PACKET + 1);
    int total = 0;
    int loop = 0;
    // `at` moves by the bytes packed and `loop` counts packets; with 2×DATA_PER_PACKET+1 bytes
    // there are three packets, the last holding one byte.
    for (size_t at = 0; at < image.size(); ++loop) {
        // The boot loader says nothing until the last byte; anything earlier is its refusal.
        std::vector<uint8_t> early;
        // A zero timeout only looks for bytes already waiting, so the check does not slow the
        // transfer.
        if (interface_->readData(early, 0) > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            _printBuffer(early.data(), early.size());
            return SDP_EARLY_ANSWER;
        }
        // The smaller of what is left and DATA_PER_PACKET.
        const size_t n = image.size() - at < DATA_PER_PACKET ? image.size() - at : DATA_PER_PACKET;
        // Resets the packet to just the data report byte while keeping its reserved capacity.
        packet.assign(1, REPORT_DATA);
        packet.insert(packet.end(), image.begin() + long(at), image.begin() + long(at + n));
        result = _send(packet);
        at += n;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 result, total + int(result < 0 ? 0 : result), loop, long(at),
                 ssize_t(packet.size()));
        if (result <= 0) {
            Log::log(DEBUG_iMXSerial, "Error: the device stopped taking data after %d bytes\n",
                     total);
            return SDP_WRITE_FAILED;
        }
        total += int(result);
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> answer;
    // The read's count is not checked; success rests only on whether the answer holds
    // ANSWER_WRITE_FILE_DONE.
    interface_->readData(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(answer.data(), answer.size());
    if (_expectSuccess(answer)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_NO_SUCCESS;
}

// Returns SDP_OK once the jump packet was written; the reply is only logged, never judged.
int SDPLoader::startLoader(uint32_t address) {
    if (!interface_) return SDP_NO_INTERFACE;
    const std::vector<uint8_t> command = _createJumpPacket(address);
    const ssize_t result = _send(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", result);
    _printBuffer(command.data(), command.size());
    if (result <= 0) return SDP_WRITE_FAILED;
    std::vector<uint8_t> answer;
    interface_->readData(answer, ANSWER_TIMEOUT_MS);
    _printBuffer(answer.data(), answer.size());
    return SDP_OK;
}

// The word is ORed into `value`, so the caller must pass it zeroed; getFingerprint does so.
int SDPLoader::_readRegister(uint32_t address, uint32_t& value) {
    const std::vector<uint8_t> command = _create4ByteReadRegisterPacket(address);
    const ssize_t written = _send(command);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written < 0 ? 0 : written));
    if (written <= 0) return SDP_WRITE_FAILED;
    std::vector<uint8_t> answer;
    const ssize_t read = interface_->readData(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", read);
    _printBuffer(answer.data(), answer.size());
    uint32_t word = 0;
    if (!interface_->getDataFromBuffer(answer, 0, word)) return SDP_MALFORMED;
    value |= word;
    return SDP_OK;
}

// `value` is ORed into, not assigned, so it must start at zero. CFG0 gives the low half and CFG1
// the high: low 0x11223344 and high 0x55667788 give 0x5566778811223344.
int SDPLoader::getFingerprint(uint64_t& value) {
    if (!interface_) return SDP_NO_INTERFACE;
    if (!_isConnectionAlive()) return SDP_NO_ANSWER;
    uint32_t low = 0, high = 0;
    int result = _readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, low);
    // A failed first read returns before the second, leaving `value` unchanged.
    if (result != SDP_OK) return result;
    value |= low;
    result = _readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, high);
    if (result != SDP_OK) return result;
    value |= uint64_t(high) << 32;
    return SDP_OK;
}
