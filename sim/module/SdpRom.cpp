/*
 * Simulates the ROM's serial download protocol as a small state machine driven by command() and,
 * while a WRITE_FILE is open, by data(). command() decodes each 16-byte command and treats any
 * field that must be zero, or any out-of-range field, as a bad command. It checks address ranges
 * against three RAM regions and answers through emit_ with the HAB word followed by the response,
 * also reporting each outcome as a line through event_. Stored bytes go into ram_ and their ranges
 * into written_, which JUMP_ADDRESS checks before handing the vector table and entry point to
 * jump_. Configured faults can silence the ROM from a given command on, or spoil a chosen
 * WRITE_FILE.
 */
#include "SdpRom.h"

#include <algorithm>
#include <cstdio>

namespace modsim {

namespace {

// Reads a big-endian word, the byte order of every multi-byte command field; bytes 01 02 03 04
// give 0x01020304.
uint32_t be32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Splits a word into little-endian bytes, the order of every answer word; 0x12345678 gives 78 56
// 34 12.
std::vector<uint8_t> le32(uint32_t w) {
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

// Upper-case hex of n bytes, two digits each with no separator, used in event lines.
std::string hex(const uint8_t* b, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += t;
    }
    return s;
}

std::string word(uint32_t w) {
    char t[12];
    std::snprintf(t, sizeof t, "%08X", w);
    return t;
}

// The RAM the ROM lets a host write with the default FlexRAM set-up: ITCM, DTCM and OCRAM.
struct Region {
    // A region covers the half-open range [start, start + size).
    uint32_t start, size;
};
// A range is accepted only if it fits wholly inside one of these entries.
constexpr Region kRam[] = {
    {0x00000000u, 0x20000u}, {0x20000000u, 0x20000u}, {0x20200000u, 0x80000u}};

// Command types are read big-endian from the first two command bytes; each has both bytes equal.
constexpr uint16_t kReadRegister = 0x0101, kWriteRegister = 0x0202, kWriteFile = 0x0404,
                   kErrorStatus = 0x0505, kJumpAddress = 0x0B0B;

}  // namespace

SdpRom::SdpRom(const ImxConfig& cfg, Emit emit, Event event, Jump jump)
    : cfg_(cfg), emit_(std::move(emit)), event_(std::move(event)), jump_(std::move(jump)) {}

// Every answer word goes out little-endian, after the HAB word.
void SdpRom::answer(uint32_t w) {
    answerBytes(le32(w));
}

// The HAB word is always a separate emission flagged true, so a transport can send it apart from
// the response bytes.
void SdpRom::answerBytes(const std::vector<uint8_t>& bytes) {
    emit_(true, le32(sdp::kHabOpen));
    emit_(false, bytes);
}

// Records the failure word as the status a later ERROR_STATUS reports, logs it and answers with
// it.
void SdpRom::fail(uint32_t w, const std::string& what) {
    status_ = w;
    event_(what + " -> " + word(w));
    answer(w);
}

// The end is computed in 64 bits so address + count cannot wrap; address 0x0001FFFC with count 4
// ends at 0x20000, exactly the first region's end, and is accepted, while count 5 is refused.
bool SdpRom::inRam(uint32_t address, uint64_t count) const {
    for (const Region& r : kRam)
        if (address >= r.start && uint64_t(address) + count <= uint64_t(r.start) + r.size)
            return true;
    return false;
}

// A range counts as written only if a single stored range covers all of it.
bool SdpRom::written(uint32_t address, uint64_t count) const {
    for (const auto& w : written_)
        if (address >= w.first && uint64_t(address) + count <= w.second) return true;
    return false;
}

// Only the last range can grow, so 512 bytes at 0x20000000 followed by 512 at 0x20000200 give one
// range [0x20000000, 0x20000400); writes in any other order add a new entry, repeats included.
void SdpRom::store(uint32_t address, const uint8_t* bytes, size_t count) {
    ram_.write(address, bytes, count);
    // Ranges are kept as written; adjacent pieces of one transfer are joined.
    if (!written_.empty() && written_.back().second == address)
        written_.back().second += count;
    else
        written_.emplace_back(address, uint64_t(address) + count);
}

// Writes RAM to the configured file when a path is set; a failure is only logged.
void SdpRom::dumpRam() {
    if (cfg_.ramPath.empty()) return;
    std::string err;
    if (!ram_.dump(cfg_.ramPath, err)) event_("RAM dump failed: " + err);
}

// Clearing dataLeft_ makes inData() false and ends any transfer; commands_, writeFiles_ and
// silent_ keep their values.
void SdpRom::restart() {
    dataLeft_ = 0;
    status_ = sdp::kStatusOk;
    event_("ROM started");
}

void SdpRom::command(const uint8_t* c) {
    // Commands are counted from 1, ignored ones included, for the silentFrom fault.
    ++commands_;
    const std::string raw = hex(c, 16);
    // With silentFrom 3 the first two commands are answered and every later one is logged and
    // dropped.
    if (cfg_.silentFrom != 0 && commands_ >= cfg_.silentFrom) {
        if (!silent_) event_("fault: the ROM answers nothing from now on");
        silent_ = true;
        event_("IGNORED " + raw);
        return;
    }
    // Layout: type in bytes 0-1, address 2-5, format 6, count 7-10, value 11-14, reserved 15.
    const uint16_t type = uint16_t(c[0] << 8 | c[1]);
    const uint32_t address = be32(c + 2);
    const uint8_t format = c[6];
    const uint32_t count = be32(c + 7);
    const uint32_t value = be32(c + 11);
    const uint8_t reserved = c[15];
    // Format is a register width in bits, giving 1, 2 or 4 bytes.
    const bool widthFormat = format == 0x08 || format == 0x10 || format == 0x20;
    switch (type) {
        case kErrorStatus:
            // A good ERROR_STATUS reports status_ without changing it.
            if (address || format || count || value || reserved) break;
            event_("ERROR_STATUS -> " + word(status_));
            answer(status_);
            return;
        case kWriteFile:
            // WRITE_FILE answers nothing here; it only opens the data phase, and data() sends the
            // answer.
            if (format != 0x20 || count == 0 || value || reserved) break;
            if (!inRam(address, count)) {
                fail(sdp::kBadAddress,
                     "WRITE_FILE " + word(address) + " " + std::to_string(count) + " outside RAM");
                return;
            }
            ++writeFiles_;
            dataAddress_ = address;
            dataCount_ = dataLeft_ = count;
            dataTaken_ = 0;
            dataAborted_ = false;
            // Both fault settings count WRITE_FILE commands from 1, so earlyAnswer 2 spoils only
            // the second transfer.
            dataEarly_ = cfg_.earlyAnswer != 0 && writeFiles_ == cfg_.earlyAnswer;
            dataBadFinal_ = cfg_.badFinal != 0 && writeFiles_ == cfg_.badFinal;
            event_("WRITE_FILE " + word(address) + " " + std::to_string(count));
            return;
        case kReadRegister:
            // Count and address must be multiples of the width in bytes; format 0x10 needs both to
            // be even.
            if (!widthFormat || count == 0 || count % (format / 8) || address % (format / 8) ||
                value || reserved)
                break;
            readRegister(address, format, count);
            return;
        case kWriteRegister: {
            // The value must fit the width, at most 0xFF for 8 bits; 1u << 32 would be out of
            // range, so the 32-bit bound is written out.
            if (!widthFormat || value > (format == 0x20 ? 0xFFFFFFFFu : (1u << format) - 1) ||
                reserved || address % (format / 8))
                break;
            const size_t width = format / 8;
            if (!inRam(address, width)) {
                fail(sdp::kBadAddress, "WRITE_REGISTER " + word(address) + " outside RAM");
                return;
            }
            // Only the lowest width bytes of the little-endian value are stored, so an 8-bit write
            // stores the value's low byte.
            std::vector<uint8_t> bytes = le32(value);
            store(address, bytes.data(), width);
            status_ = sdp::kStatusOk;
            event_("WRITE_REGISTER " + word(address) + " " + word(value));
            answer(sdp::kWriteRegisterDone);
            return;
        }
        case kJumpAddress:
            if (format || count || value || reserved) break;
            jump(address);
            return;
        default:
            break;
    }
    // Every break above lands here: an unknown type or a malformed field.
    fail(sdp::kBadCommand, "BAD_COMMAND " + raw);
}

// Only a four-byte, 32-bit read at one of the two fuse addresses returns a fuse word; every other
// read must lie in RAM.
void SdpRom::readRegister(uint32_t address, uint8_t format, uint32_t count) {
    std::vector<uint8_t> out;
    const bool fuse =
        count == 4 && format == 0x20 && (address == sdp::kOcotpCfg0 || address == sdp::kOcotpCfg1);
    if (fuse) {
        out = le32(cfg_.fuse[address == sdp::kOcotpCfg0 ? 0 : 1]);
    } else if (inRam(address, count)) {
        out = ram_.read(address, count);
    } else {
        fail(sdp::kBadAddress,
             "READ_REGISTER " + word(address) + " " + std::to_string(count) + " not readable");
        return;
    }
    status_ = sdp::kStatusOk;
    event_("READ_REGISTER " + word(address) + " " + std::to_string(count) + " -> " +
           hex(out.data(), std::min<size_t>(out.size(), 16)));
    answerBytes(out);
}

void SdpRom::jump(uint32_t address) {
    // An image vector table: tag 0xD1, length 0x0020 (big-endian), version 0x40..0x4F, then the
    // entry point (little-endian) which must lie in what was written.
    std::vector<uint8_t> ivt = ram_.read(address, 32);
    const uint32_t entry =
        uint32_t(ivt[4]) | uint32_t(ivt[5]) << 8 | uint32_t(ivt[6]) << 16 | uint32_t(ivt[7]) << 24;
    const bool valid = written(address, 32) && ivt[0] == 0xD1 && ivt[1] == 0x00 && ivt[2] == 0x20 &&
                       (ivt[3] & 0xF0) == 0x40 && written(entry & ~1u, 4);
    if (!valid) {
        fail(sdp::kBadImage, "JUMP_ADDRESS " + word(address) + " no valid vector table");
        return;
    }
    status_ = sdp::kStatusOk;
    event_("JUMP_ADDRESS " + word(address) + " entry " + word(entry));
    // On success only the HAB word goes out, with no response bytes, before control passes to
    // jump_.
    emit_(true, le32(sdp::kHabOpen));
    jump_(address, entry);
}

size_t SdpRom::data(const uint8_t* bytes, size_t count) {
    // Taking at most what is left leaves a packet's surplus bytes to the caller; with nothing left
    // the call returns 0 and changes nothing.
    const size_t take = std::min<size_t>(count, dataLeft_);
    if (take == 0) return 0;
    // After an abort, bytes are still counted and drained but not stored.
    if (!dataAborted_) store(dataAddress_ + dataTaken_, bytes, take);
    dataTaken_ += uint32_t(take);
    dataLeft_ -= uint32_t(take);
    if (dataEarly_ && !dataAborted_) {
        // The ROM gives up after the first piece and says so at once; the rest is drained.
        dataAborted_ = true;
        // RAM is dumped holding only the first piece, and the abort word goes out before the
        // remaining bytes arrive.
        dumpRam();
        fail(sdp::kAborted, "fault: WRITE_FILE " + word(dataAddress_) + " answered after " +
                                std::to_string(dataTaken_) + " bytes");
    }
    // An unaborted transfer dumps RAM and answers once at its end; count 1024 sent as 512 + 512
    // answers on the second call.
    if (dataLeft_ == 0 && !dataAborted_) {
        dumpRam();
        if (dataBadFinal_) {
            fail(sdp::kWriteFailed, "fault: WRITE_FILE " + word(dataAddress_) + " " +
                                        std::to_string(dataCount_) + " bytes, wrong final word");
        } else {
            status_ = sdp::kStatusOk;
            event_("WRITE_FILE " + word(dataAddress_) + " " + std::to_string(dataCount_) +
                   " bytes stored");
            answer(sdp::kWriteFileDone);
        }
    } else if (dataLeft_ == 0) {
        // An aborted transfer ends with a log line only, because its answer went out at the abort.
        event_("WRITE_FILE " + word(dataAddress_) + " rest drained");
    }
    return take;
}

}  // namespace modsim
