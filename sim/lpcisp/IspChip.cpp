/*
 * Simulates the LPC17xx ROM loader's serial protocol as a state machine fed one byte at a time
 * through Receive. A '?' fixes the rate, then the host must answer "Synchronized" and a crystal
 * frequency before any command is accepted. Command lines are split by ParseCommand, checked
 * against a table of parameter counts and sent to one Cmd method each; every reply goes out
 * through Send and every notable step is reported through event_. W and R move data as uuencoded
 * lines in checksummed groups, each group acknowledged before the next one. Flash changes require
 * U first, then P for the sectors involved; each C or E clears all preparations again, and G ends
 * in Running, where input is ignored until Reset.
 */
#include "IspChip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace lpcsim {

namespace {

// Characters past this length are dropped, but the line is still handled when its end arrives.
constexpr size_t kMaxLine = 256;

// Event texts show addresses as 0x followed by eight upper-case hex digits, for example
// 0x0007C000.
std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Only plain digits are accepted, at most ten of them and no more than 0xFFFFFFFF. "4294967296",
// "-1", "+5" and the empty string are all refused.
bool Numeric(const std::string& token) {
    if (token.empty() || token.size() > 10) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    return std::strtoull(token.c_str(), nullptr, 10) <= 0xFFFFFFFFull;
}

// Splits a command line at spaces into its name and parameters; a parameter that is not a
// decimal number reads as 0 (the caller refuses it).
void ParseCommand(const std::string& line, std::string& name, std::vector<std::string>& words,
                  std::vector<uint32_t>& numbers) {
    // Runs of spaces collapse, so "W  268435968   4" gives the name W and two words. words and
    // numbers stay index-aligned.
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && line[p] == ' ') ++p;
        if (p >= line.size()) break;
        size_t q = line.find(' ', p);
        if (q == std::string::npos) q = line.size();
        const std::string token = line.substr(p, q - p);
        p = q;
        if (name.empty()) {
            name = token;
        } else {
            words.push_back(token);
            numbers.push_back(Numeric(token) ? uint32_t(std::strtoul(token.c_str(), nullptr, 10))
                                             : 0);
        }
    }
}

}  // namespace

// The first character encodes the byte count, and each group of three bytes becomes four
// characters; a value of 0 is written as a backquote (96) instead of a space. "Cat" encodes as
// "#0V%T". A short last group is padded with zeros, so a line is 1 + 4 * ceil(count / 3)
// characters long.
std::string UuencodeLine(const uint8_t* bytes, size_t count) {
    auto ch = [](unsigned v) { return char(v == 0 ? 96 : (v & 0x3F) + 32); };
    std::string out(1, ch(unsigned(count)));
    for (size_t i = 0; i < count; i += 3) {
        const unsigned b0 = bytes[i];
        const unsigned b1 = i + 1 < count ? bytes[i + 1] : 0;
        const unsigned b2 = i + 2 < count ? bytes[i + 2] : 0;
        out += ch(b0 >> 2);
        out += ch(((b0 << 4) | (b1 >> 4)) & 0x3F);
        out += ch(((b1 << 2) | (b2 >> 6)) & 0x3F);
        out += ch(b2 & 0x3F);
    }
    return out;
}

// The count comes from the first character masked to six bits, so a backquote decodes to 0 and the
// count is at most 63. Characters missing from a short line read as 0, and characters beyond the
// count are ignored.
std::vector<uint8_t> UudecodeLine(const std::string& line) {
    std::vector<uint8_t> out;
    if (line.empty()) return out;
    const size_t count = size_t((line[0] - 32) & 0x3F);
    auto sextet = [&line](size_t at) {
        return at < line.size() ? unsigned((line[at] - 32) & 0x3F) : 0u;
    };
    for (size_t group = 0; out.size() < count; ++group) {
        const size_t at = 1 + group * 4;
        const unsigned v =
            (sextet(at) << 18) | (sextet(at + 1) << 12) | (sextet(at + 2) << 6) | sextet(at + 3);
        for (int k = 2; k >= 0 && out.size() < count; --k) out.push_back(uint8_t(v >> (8 * k)));
    }
    return out;
}

IspChip::IspChip(ChipMemory& memory, const std::array<uint32_t, 4>& identity, const Faults& faults,
                 bool crystalCheck, Output output, Event event, FlashChanged flashChanged)
    : memory_(memory),
      identity_(identity),
      faults_(faults),
      crystalCheck_(crystalCheck),
      output_(std::move(output)),
      event_(std::move(event)),
      flashChanged_(std::move(flashChanged)) {
    // Reset runs last, so the RAM is filled with the seed derived from identity_.
    Reset();
}

// resets_ grows on every call, so RAM holds different bytes after each reset of the same chip. The
// loader also returns to autobaud, locked, with echo on and no sectors prepared.
void IspChip::Reset() {
    state_ = State::Autobaud;
    rate_ = 0;
    echo_ = true;
    unlocked_ = false;
    prepared_.fill(false);
    line_.clear();
    group_.clear();
    memory_.FillRam(identity_[0] ^ identity_[1] ^ identity_[2] ^ identity_[3] ^
                    (0x9E3779B9u * ++resets_));
}

// The code goes out as a decimal line; any code other than CMD_SUCCESS is also reported as the
// event "error <letter> <code>".
void IspChip::Status(char command, int code) {
    Send(std::to_string(code) + "\r\n");
    if (code != CMD_SUCCESS) event_(std::string("error ") + command + " " + std::to_string(code));
}

void IspChip::Receive(uint8_t byte, uint32_t lineRate) {
    // With the silent fault, or after G, no byte is answered, not even '?'.
    if (faults_.silent || state_ == State::Running) return;
    if (state_ == State::Autobaud) {
        // While waiting for autobaud, every byte other than '?' is ignored; the rate the byte
        // arrived at becomes the loader's rate.
        if (byte != '?') return;
        rate_ = lineRate;
        state_ = State::WaitSync;
        line_.clear();
        event_("autobaud " + std::to_string(rate_));
        Send("Synchronized\r\n");
        return;
    }
    // The echo goes out before the line is handled, so the echo of the line end precedes the reply
    // to that line.
    if (echo_) Send(std::string(1, char(byte)));
    // Both CR and LF end a line; "\r\n" yields a single line because the second end finds line_
    // empty.
    if (byte == '\r' || byte == '\n') {
        if (line_.empty()) return;  // extra line ends are ignored
        const std::string line = line_;
        line_.clear();
        HandleLine(line);
        return;
    }
    if (line_.size() < kMaxLine) line_ += char(byte);
}

void IspChip::HandleLine(const std::string& line) {
    switch (state_) {
        case State::WaitSync:
            if (line == "Synchronized") {
                Send("OK\r\n");
                state_ = State::WaitCrystal;
            } else {
                // Not the answer to autobaud: the loader starts over.
                event_("sync-failed");
                state_ = State::Autobaud;
                rate_ = 0;
            }
            return;
        case State::WaitCrystal: {
            if (crystalCheck_) {
                const unsigned long khz =
                    Numeric(line) ? std::strtoul(line.c_str(), nullptr, 10) : 0;
                // The frequency is in kHz, so "12000" passes; text that is not a number reads as 0
                // and sends the loader back to autobaud.
                if (khz < 1000 || khz > 25000) {
                    event_("crystal-refused " + line);
                    state_ = State::Autobaud;
                    rate_ = 0;
                    return;
                }
            }
            Send("OK\r\n");
            state_ = State::Command;
            event_("crystal " + line);
            event_("sync " + std::to_string(rate_));
            return;
        }
        case State::WriteData:
            HandleWriteData(line);
            return;
        case State::ReadData:
            HandleReadReply(line);
            return;
        case State::Command:
            HandleCommand(line);
            return;
        case State::Autobaud:
        case State::Running:
            return;
    }
}

void IspChip::HandleCommand(const std::string& line) {
    std::string name;
    std::vector<uint32_t> a;
    std::vector<std::string> words;
    ParseCommand(line, name, words, a);
    // Only one-character names are commands; "AB" is answered with INVALID_COMMAND under the
    // letter 'A'.
    const char letter = name.size() == 1 ? name[0] : '?';
    if (name.size() != 1) {
        Status(name.empty() ? '?' : name[0], INVALID_COMMAND);
        return;
    }
    auto fault = faults_.errors.find(letter);
    // An injected error code for this letter is returned before the table or the parameters are
    // checked, so even a malformed command gets it.
    if (fault != faults_.errors.end()) {
        Status(letter, fault->second);
        return;
    }
    struct Shape {
        char letter;
        size_t count;
    };
    static const Shape kShapes[] = {{'U', 1}, {'B', 2}, {'A', 1}, {'W', 2}, {'R', 2},
                                    {'P', 2}, {'C', 3}, {'E', 2}, {'I', 2}, {'M', 3},
                                    {'G', 2}, {'J', 0}, {'K', 0}, {'N', 0}};
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
        if (s.letter == letter) shape = &s;
    if (!shape) {
        Status(letter, INVALID_COMMAND);
        return;
    }
    // A wrong number of words is refused before the letter-specific handler runs; every handler
    // therefore indexes a[] within its table count without checking.
    if (words.size() != shape->count) {
        Status(letter, PARAM_ERROR);
        return;
    }
    // Every parameter is a decimal number, except the mode of "G".
    for (size_t i = 0; i < words.size(); ++i) {
        if (letter == 'G' && i == 1) continue;
        if (!Numeric(words[i])) {
            Status(letter, PARAM_ERROR);
            return;
        }
    }
    switch (letter) {
        case 'U':
            CmdUnlock(a);
            break;
        case 'B':
            CmdBaud(a);
            break;
        case 'A':
            CmdEcho(a);
            break;
        case 'W':
            CmdWrite(a);
            break;
        case 'R':
            CmdRead(a);
            break;
        case 'P':
            CmdPrepare(a);
            break;
        case 'C':
            CmdCopy(a);
            break;
        case 'E':
            CmdErase(a);
            break;
        case 'I':
            CmdBlankCheck(a);
            break;
        case 'M':
            CmdCompare(a);
            break;
        case 'G':
            CmdGo(a, words[1]);
            break;
        case 'J':
            Status('J', CMD_SUCCESS);
            Send(std::to_string(PART_ID) + "\r\n");
            event_("part-id");
            break;
        case 'K':
            Status('K', CMD_SUCCESS);
            Send(std::to_string(BOOT_MAJOR) + "\r\n" + std::to_string(BOOT_MINOR) + "\r\n");
            event_("boot-version");
            break;
        case 'N': {
            Status('N', CMD_SUCCESS);
            std::string reply;
            for (uint32_t w : identity_) reply += std::to_string(w) + "\r\n";
            Send(reply);
            event_("serial-number");
            break;
        }
        default:
            Status(letter, INVALID_COMMAND);
    }
}

void IspChip::CmdUnlock(const std::vector<uint32_t>& a) {
    if (a[0] != UNLOCK_CODE) {
        Status('U', INVALID_CODE);
        return;
    }
    unlocked_ = true;
    Status('U', CMD_SUCCESS);
    event_("unlock");
}

void IspChip::CmdBaud(const std::vector<uint32_t>& a) {
    static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
    bool known = false;
    // Only these six rates are accepted, matched exactly.
    for (uint32_t r : kRates) known = known || r == a[0];
    if (!known) {
        Status('B', INVALID_BAUD_RATE);
        return;
    }
    // The stop-bit parameter must be 1 or 2; it is checked but not stored.
    if (a[1] != 1 && a[1] != 2) {
        Status('B', INVALID_STOP_BIT);
        return;
    }
    // The answer still goes out at the old rate; everything after it at the new one.
    Status('B', CMD_SUCCESS);
    // rate_ changes only after the status line has been sent, so the host reads the answer at the
    // old rate.
    rate_ = a[0];
    event_("baud " + std::to_string(rate_));
}

void IspChip::CmdEcho(const std::vector<uint32_t>& a) {
    if (a[0] > 1) {
        Status('A', PARAM_ERROR);
        return;
    }
    echo_ = a[0] == 1;
    Status('A', CMD_SUCCESS);
    event_(std::string("echo ") + (echo_ ? "1" : "0"));
}

void IspChip::CmdWrite(const std::vector<uint32_t>& a) {
    const uint32_t address = a[0], count = a[1];
    // The checks run in a fixed order: alignment, then count, then mapping. "W 1 3" is answered
    // with ADDR_ERROR, not COUNT_ERROR.
    if (address % 4 != 0) return Status('W', ADDR_ERROR);
    if (count % 4 != 0 || count == 0) return Status('W', COUNT_ERROR);
    // Writes must lie within one RAM bank and may not begin in local SRAM below ISP_RAM_END.
    if (!ChipMemory::InRam(address, count) ||
        (address < ISP_RAM_END && address >= ChipMemory::RAM_BASE))
        return Status('W', ADDR_NOT_MAPPED);
    Status('W', CMD_SUCCESS);
    xferAddress_ = address;
    xferLength_ = count;
    xferDone_ = 0;
    group_.clear();
    groupLines_ = 0;
    state_ = State::WriteData;
}

void IspChip::HandleWriteData(const std::string& line) {
    // pending counts the bytes already committed plus those held in the open group.
    const uint32_t pending = xferDone_ + uint32_t(group_.size());
    // Data lines are taken until the group has LINES_PER_CHECKSUM lines or the transfer length is
    // covered; the next line is then read as the group's checksum. Bytes beyond the requested
    // length are dropped.
    if (groupLines_ < LINES_PER_CHECKSUM && pending < xferLength_) {
        std::vector<uint8_t> bytes = UudecodeLine(line);
        const size_t room = xferLength_ - pending;
        if (bytes.size() > room) bytes.resize(room);
        group_.insert(group_.end(), bytes.begin(), bytes.end());
        ++groupLines_;
        return;
    }
    // The checksum of the group.
    ++checksums_;
    uint32_t sum = 0;
    for (uint8_t b : group_) sum += b;
    const bool forced =
        faults_.resendAlways || (faults_.resendAt && checksums_ == faults_.resendAt);
    // The expected value is the plain byte sum of the group as a decimal number; anything that is
    // not a number never matches.
    const bool match = Numeric(line) && std::strtoul(line.c_str(), nullptr, 10) == sum;
    groupLines_ = 0;
    // On RESEND the group is discarded and xferDone_ is unchanged, so the host resends the same
    // group.
    if (forced || !match) {
        group_.clear();
        Send("RESEND\r\n");
        event_("checksum RESEND");
        return;
    }
    memory_.WriteRam(xferAddress_ + xferDone_, group_.data(), group_.size());
    xferDone_ += uint32_t(group_.size());
    group_.clear();
    Send("OK\r\n");
    event_("checksum OK");
    // The transfer ends, and commands are accepted again, only once the last group's checksum has
    // been accepted.
    if (xferDone_ == xferLength_) {
        state_ = State::Command;
        event_("write " + Hex(xferAddress_) + " " + std::to_string(xferLength_));
    }
}

void IspChip::CmdRead(const std::vector<uint32_t>& a) {
    const uint32_t address = a[0], count = a[1];
    if (address % 4 != 0) return Status('R', ADDR_ERROR);
    if (count % 4 != 0 || count == 0) return Status('R', COUNT_ERROR);
    // A read may come from flash or from either RAM bank, but never across two regions.
    if (!ChipMemory::InFlash(address, count) && !ChipMemory::InRam(address, count))
        return Status('R', ADDR_NOT_MAPPED);
    Status('R', CMD_SUCCESS);
    xferAddress_ = address;
    xferLength_ = count;
    xferDone_ = 0;
    SendReadGroup();
}

void IspChip::SendReadGroup() {
    const uint32_t left = xferLength_ - xferDone_;
    // A group holds up to BYTES_PER_LINE * LINES_PER_CHECKSUM bytes, sent as lines of
    // BYTES_PER_LINE bytes followed by the group's byte sum.
    groupLength_ = std::min<uint32_t>(left, uint32_t(BYTES_PER_LINE * LINES_PER_CHECKSUM));
    std::vector<uint8_t> bytes(groupLength_);
    // The bytes are reread at xferDone_, so a RESEND sends exactly the same group again.
    memory_.Read(xferAddress_ + xferDone_, bytes.data(), bytes.size());
    std::string out;
    uint32_t sum = 0;
    for (size_t at = 0; at < bytes.size(); at += BYTES_PER_LINE) {
        const size_t n = std::min(BYTES_PER_LINE, bytes.size() - at);
        out += UuencodeLine(bytes.data() + at, n) + "\r\n";
    }
    for (uint8_t b : bytes) sum += b;
    out += std::to_string(sum) + "\r\n";
    Send(out);
    state_ = State::ReadData;
}

void IspChip::HandleReadReply(const std::string& line) {
    if (line == "OK") {
        event_("read-reply OK");
        // The group counts as delivered only on OK; the next group follows at once until the
        // length is covered.
        xferDone_ += groupLength_;
        if (xferDone_ < xferLength_) {
            SendReadGroup();
        } else {
            state_ = State::Command;
            event_("read " + Hex(xferAddress_) + " " + std::to_string(xferLength_));
        }
        return;
    }
    if (line == "RESEND") {
        event_("read-reply RESEND");
        SendReadGroup();
        return;
    }
    // Neither: the host gave up on the transfer; the line is a command.
    event_("read-abandoned");
    state_ = State::Command;
    HandleCommand(line);
}

// first and last are inclusive; callers have already range-checked them, so prepared_ is never
// indexed past SECTOR_COUNT.
bool IspChip::SectorsPrepared(uint32_t first, uint32_t last) const {
    for (uint32_t s = first; s <= last; ++s)
        if (!prepared_[s]) return false;
    return true;
}

void IspChip::CmdPrepare(const std::vector<uint32_t>& a) {
    if (a[1] < a[0] || a[1] >= ChipMemory::SECTOR_COUNT) return Status('P', INVALID_SECTOR);
    // Preparation stays set until a successful C or E, or a Reset, clears every sector.
    for (uint32_t s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
    Status('P', CMD_SUCCESS);
    event_("prepare " + std::to_string(a[0]) + " " + std::to_string(a[1]));
}

void IspChip::CmdCopy(const std::vector<uint32_t>& a) {
    const uint32_t dst = a[0], src = a[1], count = a[2];
    if (!unlocked_) return Status('C', CMD_LOCKED);
    if (dst % 256 != 0) return Status('C', DST_ADDR_ERROR);
    if (src % 4 != 0) return Status('C', SRC_ADDR_ERROR);
    // Only the four page sizes are accepted, and the destination must sit on a 256-byte boundary.
    if (count != 256 && count != 512 && count != 1024 && count != 4096)
        return Status('C', COUNT_ERROR);
    if (!ChipMemory::InFlash(dst, count)) return Status('C', DST_ADDR_NOT_MAPPED);
    if (!ChipMemory::InRam(src, count)) return Status('C', SRC_ADDR_NOT_MAPPED);
    // dst 0x10000 with count 4096 gives first = last = 16; a count that crosses sector 15 into 16
    // needs both sectors prepared.
    const uint32_t first = ChipMemory::SectorOf(dst), last = ChipMemory::SectorOf(dst + count - 1);
    if (!SectorsPrepared(first, last)) return Status('C', SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    std::vector<uint8_t> bytes(count);
    memory_.Read(src, bytes.data(), count);
    const size_t again = memory_.Program(dst, bytes.data(), count);
    // A successful copy clears every prepared sector, including those it did not touch, so the
    // next C or E needs a new P.
    prepared_.fill(false);
    // The simulated busy time is PROGRAM_NS_PER_256 for each 256-byte block, given only when busy_
    // is set.
    if (busy_) busy_(PROGRAM_NS_PER_256 * (count / 256));
    Status('C', CMD_SUCCESS);
    event_("copy " + Hex(dst) + " " + Hex(src) + " " + std::to_string(count));
    // Bytes already programmed since their last erase are reported as a rewrite count.
    if (again) event_("rewrite " + std::to_string(again));
    flashChanged_();
}

void IspChip::CmdErase(const std::vector<uint32_t>& a) {
    if (!unlocked_) return Status('E', CMD_LOCKED);
    // Erasing needs the unlock, a valid inclusive range and all of its sectors prepared, in that
    // order of checks.
    if (a[1] < a[0] || a[1] >= ChipMemory::SECTOR_COUNT) return Status('E', INVALID_SECTOR);
    if (!SectorsPrepared(a[0], a[1])) return Status('E', SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    memory_.EraseSectors(a[0], a[1]);
    prepared_.fill(false);
    if (busy_) busy_(ERASE_NS_PER_SECTOR * (a[1] - a[0] + 1));
    Status('E', CMD_SUCCESS);
    event_("erase " + std::to_string(a[0]) + " " + std::to_string(a[1]));
    flashChanged_();
}

void IspChip::CmdBlankCheck(const std::vector<uint32_t>& a) {
    // Blank check needs neither unlock nor preparation.
    if (a[1] < a[0] || a[1] >= ChipMemory::SECTOR_COUNT) return Status('I', INVALID_SECTOR);
    const uint32_t begin = ChipMemory::SectorStart(a[0]);
    const uint32_t end = ChipMemory::SectorStart(a[1]) + ChipMemory::SectorSize(a[1]);
    const std::vector<uint8_t>& flash = memory_.Flash();
    for (uint32_t at = begin; at < end; at += 4) {
        // Words are assembled little-endian; the first word that is not all ones is reported as
        // its offset from the start of the range and its value, both in decimal.
        const uint32_t word = uint32_t(flash[at]) | uint32_t(flash[at + 1]) << 8 |
                              uint32_t(flash[at + 2]) << 16 | uint32_t(flash[at + 3]) << 24;
        if (word != 0xFFFFFFFFu) {
            Status('I', SECTOR_NOT_BLANK);
            Send(std::to_string(at - begin) + "\r\n" + std::to_string(word) + "\r\n");
            return;
        }
    }
    Status('I', CMD_SUCCESS);
}

void IspChip::CmdCompare(const std::vector<uint32_t>& a) {
    const uint32_t dst = a[0], src = a[1], count = a[2];
    if (dst % 4 != 0) return Status('M', DST_ADDR_ERROR);
    if (src % 4 != 0) return Status('M', SRC_ADDR_ERROR);
    if (count % 4 != 0) return Status('M', COUNT_ERROR);
    if (!ChipMemory::InFlash(dst, count) && !ChipMemory::InRam(dst, count))
        return Status('M', DST_ADDR_NOT_MAPPED);
    if (!ChipMemory::InFlash(src, count) && !ChipMemory::InRam(src, count))
        return Status('M', SRC_ADDR_NOT_MAPPED);
    std::vector<uint8_t> x(count), y(count);
    memory_.Read(dst, x.data(), count);
    memory_.Read(src, y.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        if (x[i] != y[i]) {
            Status('M', COMPARE_ERROR);
            // The reported offset is that of the first differing byte rounded down to a word
            // boundary: a difference at byte 6 reports 4.
            Send(std::to_string(i & ~3u) + "\r\n");
            return;
        }
    }
    Status('M', CMD_SUCCESS);
}

void IspChip::CmdGo(const std::vector<uint32_t>& a, const std::string& mode) {
    const uint32_t address = a[0];
    // With the noGo fault, no status is sent at all and the loader stays in command mode.
    if (faults_.noGo) {
        event_("go " + Hex(address) + " ignored");
        return;
    }
    if (!unlocked_) return Status('G', CMD_LOCKED);
    // A Cortex-M3 has only the Thumb state.
    if (mode != "T") return Status('G', PARAM_ERROR);
    if (!ChipMemory::InFlash(address, 4) && !ChipMemory::InRam(address, 4))
        return Status('G', ADDR_NOT_MAPPED);
    Status('G', CMD_SUCCESS);
    // The ROM treats code as valid when the first eight vector-table words sum to zero.
    uint8_t table[32];
    memory_.Read(0, table, sizeof table);
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += uint32_t(table[4 * i]) | uint32_t(table[4 * i + 1]) << 8 |
               uint32_t(table[4 * i + 2]) << 16 | uint32_t(table[4 * i + 3]) << 24;
    }
    event_("go " + Hex(address) + (sum == 0 ? " valid" : " invalid"));
    // Once Running, Receive ignores every byte until Reset.
    state_ = State::Running;
}

}  // namespace lpcsim
