// NXPSerialClass: commands, replies and the bounded readers of the LPC17xx ISP protocol.
#include "recovery/NXPSerial.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output/Log.h"
#include "platform/aTime.h"
#include "transport/aStreamSerial.h"

namespace {

// The CR LF that ends every line. Readers walk a match index through it, so a line ends only when
// a CR is directly followed by an LF.
constexpr char kTerm[] = "\r\n";
// How long a flash operation may take before its status line is given up: a sector erase takes
// about 100 ms on the chip, a copy about 1 ms per 256 bytes.
constexpr int kEraseMsPerSector = 150;
// Passed as a retries count, which the line reader turns into a silence budget of that many
// milliseconds (retries × 1000 µs).
constexpr int kCopyReplyMs = 500;
// The checksum reply of a Write may take this long (the chip stores the group first).
constexpr int kChecksumRetries = 2000;
// Default silence budget of 100 ms for a reply line or an echo. It is also added on top of a
// computed transfer time.
constexpr int kCommandRetries = 100;
// An echo that keeps not matching is given up after this many foreign bytes.
constexpr size_t kEchoJunkLimit = 256;

// Renders bytes as space-separated two-digit hex, so {0x3F, 0x0D} becomes "3F 0D". The 4-byte
// piece holds a space, two digits and the NUL.
std::string sHex(const uint8_t* bytes, size_t count) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < count; ++i) {
        snprintf(two, sizeof two, "%s%02X", i ? " " : "", bytes[i]);
        out += two;
    }
    return out;
}

// Keeps printable bytes and turns every other byte into a space, so each log entry stays on one
// line.
std::string sPrintable(const uint8_t* bytes, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += isprint(bytes[i]) ? char(bytes[i]) : ' ';
    return out;
}

// Bytes sent, as the log shows them: CR as \r, LF as \n, others printable or a space.
std::string sSentText(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += isprint(c) ? char(c) : ' ';
    }
    return out;
}

// Monotonic microseconds, used only to measure how long a wait took; wall-clock changes do not
// affect it.
int64_t sNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The line without its CR LF, for messages.
std::string sTrimmed(const char* line) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// The last field of a line that ends in CR LF: what follows the last CR or LF before the
// terminator. With echo on the chip echoes a command's CR before its answer, so this is the answer.
std::string sLastField(const char* line, size_t count) {
    // A count of 0 or 1 gives an empty field. For "A 1\r0\r\n" (7 bytes), end is 5 and begin steps
    // back from 5 to 4, stopping at the CR, which gives "0".
    const size_t end = count >= 2 ? count - 2 : 0;
    size_t begin = end;
    while (begin > 0 && line[begin - 1] != '\r' && line[begin - 1] != '\n') --begin;
    return std::string(line + begin, end - begin);
}

}  // namespace

// Indexed by the numeric status the loader sends, starting with 0 for CMD_SUCCESS. ErrorName
// returns the final entry for any code out of range.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Each entry is a sector's start, size and number. Sectors 0-15 are 4 KB and sectors 16-29 are 32
// KB, ending at 0x80000; the entry with size 0 ends searches.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

NXPSerialClass::~NXPSerialClass() {
    Close();
}

void NXPSerialClass::Close() {
    // Leaves stream null, so a later Close, the destructor after Disconnect, or Connect after
    // Attach finds nothing left to destroy.
    if (stream) aStream_Destroy(&stream);
    stream = nullptr;
}

// --- class-level helpers ---

uint32_t NXPSerialClass::ChooseRate(uint32_t requested, int* index) {
    // Picks the first of the eight BAUD_RATES entries that is at least as high as the request;
    // when none is, index 2 is used. The stream calls take the index, not the rate.
    int chosen = 2;  // above the table: 9600
    for (int i = 0; i < 8; ++i) {
        if (BAUD_RATES[i] >= requested) {
            chosen = i;
            break;
        }
    }
    if (index) *index = chosen;
    return BAUD_RATES[chosen];
}

// Milliseconds to move n bytes at rate, counting 9 bits per byte plus two bytes of slack, plus 1.
// For 14 bytes at 9600 baud, (126000 + 18000) / 9600 = 15, so 16 ms. A zero rate gives 1.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t n, uint32_t rate) {
    if (rate == 0) return 1;
    return static_cast<uint32_t>((uint64_t(n) * 9000u + 18000u) / rate) + 1;
}

const char* NXPSerialClass::ErrorName(long code) {
    // Negative codes and codes above MAX_ERROR both map to ERROR_TEXT[MAX_ERROR].
    if (code < 0 || code > MAX_ERROR) code = MAX_ERROR;
    return ERROR_TEXT[code];
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    // strtol with base 0 also reads "0x"-prefixed hex and leading-zero octal. A null line is
    // treated as an unknown code.
    return ErrorName(line ? strtol(line, nullptr, 0) : MAX_ERROR);
}

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    // Rounds a count up to a length the copy command takes: 300 gives 512 and 4096 stays 4096.
    // Larger counts are logged and returned unchanged, and CopyToFlash then refuses them.
    for (uint32_t length : {256u, 512u, 1024u, 4096u}) {
        if (n <= length) return length;
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(n));
    return n;
}

int NXPSerialClass::SectorFromAddress(uint32_t address) {
    // Searches the table in order until the size-0 entry, so addresses at or past 0x80000 get
    // sector 30.
    for (const Sector& s : NXP_LPC17XX_sectors) {
        if (s.size == 0) break;
        if (address >= s.start && address - s.start < s.size) return int(s.number);
    }
    return 30;
}

// A plain byte sum that wraps at 2^32. It is the checksum that Write and Read compare for each
// group of lines.
uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) total += bytes[i];
    return total;
}

char NXPSerialClass::uuchar(unsigned value) {
    // Only the low 6 bits count, and zero becomes a backtick instead of a space: 45 becomes 'M', 0
    // becomes '`'.
    value &= 0x3F;
    return value == 0 ? '`' : char(value + 32);
}

size_t NXPSerialClass::uuencode(char* out, const uint8_t* bytes, size_t n) {
    // Takes at most MAX_BYTES_PER_LINE bytes per call; the return value tells the caller how many
    // were taken.
    if (n > size_t(MAX_BYTES_PER_LINE)) n = MAX_BYTES_PER_LINE;
    size_t used = 0;
    out[used++] = uuchar(unsigned(n));
    // Every 3 input bytes become 4 characters of 6 bits each, and a short last group is padded
    // with zeros. So 4 bytes give a length character plus 8 characters. out must hold 1 + 4 ×
    // ceil(n / 3) characters and the NUL.
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t a = bytes[i];
        const uint32_t b = i + 1 < n ? bytes[i + 1] : 0;
        const uint32_t c = i + 2 < n ? bytes[i + 2] : 0;
        const uint32_t group = (a << 16) | (b << 8) | c;
        out[used++] = uuchar(group >> 18);
        out[used++] = uuchar(group >> 12);
        out[used++] = uuchar(group >> 6);
        out[used++] = uuchar(group);
    }
    out[used] = '\0';
    return n;
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t room, const char* line) {
    if (!line || !line[0]) return 0;
    // The first character gives the byte count. When room is smaller, the line is refused with 0,
    // which Read treats as a parse error.
    const size_t count = size_t((line[0] - 32) & 0x3F);
    if (room < count) return 0;
    // Characters after the length character, up to the line end.
    const size_t available = strcspn(line + 1, "\r\n");
    size_t done = 0;
    for (size_t pos = 1; done < count; pos += 4) {
        // A line with fewer characters than its count needs stops here, with fewer bytes decoded
        // than announced; the shortfall is only logged.
        if (pos - 1 + 4 > available) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) group = (group << 6) | ((line[pos + k] - 32) & 0x3F);
        // Takes the group's 3 bytes high byte first and stops at count, so the padding of a short
        // last group is never written.
        for (int shift = 16; shift >= 0 && done < count; shift -= 8)
            out[done++] = uint8_t(group >> shift);
    }
    return done;
}

size_t NXPSerialClass::GetErrorIndex(size_t length) const {
    // With echo on, the status sits just before the terminator, at length − TERMINATION_SIZE − 1.
    // Without echo it starts the line, at index 0.
    if (echo && length > size_t(TERMINATION_SIZE)) return length - TERMINATION_SIZE - 1;
    return 0;
}

long NXPSerialClass::StatusOf(const char* line, size_t length) const {
    // Returns -1 for an empty line, or when no digit sits at the expected place.
    if (!line || length == 0) return -1;
    size_t at = GetErrorIndex(length);
    if (at >= length || !isdigit(static_cast<unsigned char>(line[at]))) return -1;
    size_t begin = at, end = at + 1;
    // With echo, the digit found is the status's last, so the scan runs backwards; without echo it
    // runs forwards. For "19\r\n" without echo, it reads 1, then 9, then stops at the CR, giving
    // 19.
    if (echo && length > size_t(TERMINATION_SIZE)) {
        // The status ends just before the CR LF; echo left in front of it is not part of it.
        while (begin > 0 && isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
    } else {
        while (end < length && isdigit(static_cast<unsigned char>(line[end]))) ++end;
    }
    return strtol(std::string(line + begin, end - begin).c_str(), nullptr, 10);
}

// --- connection ---

aErr NXPSerialClass::Connect(const std::string& name, uint32_t requested) {
    // Any open stream is destroyed first, so a failed open leaves the object without a stream.
    Close();
    int index = 0;
    const uint32_t rate = ChooseRate(requested, &index);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", name.c_str(),
             index, int(rate));
    aStream* opened = nullptr;
    aErr err = aStream_CreateSerial(name.c_str(), index, false, 0, 0, &opened);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", name.c_str(),
                 aError_GetErrorText(err));
        return err;
    }
    stream = opened;
    baudRate = rate;
    // The port name kept is cut to PORT_NAME_MAX characters.
    port = name.substr(0, PORT_NAME_MAX);
    return aErrNone;
}

aErr NXPSerialClass::Attach(aStream* opened, uint32_t rate) {
    // An invalid stream is refused before the current one is closed. A valid one is taken over and
    // later destroyed by Close; the echo flag is left as it was.
    if (!aVALIDSTREAM(opened)) return aErrParam;
    Close();
    stream = opened;
    baudRate = rate;
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    Close();
    return aErrNone;
}

// --- the lower layer ---

aErr NXPSerialClass::NextByte(uint8_t& byte, int64_t& budgetUs) {
    // budgetUs is the caller's remaining silence allowance, shared across its calls and reduced by
    // every wait. Once it runs out with no byte available, aErrNotReady ends the read. stale marks
    // a wait that reported data which the next read did not return.
    bool stale = false;
    for (;;) {
        if (!stream) return aErrConnection;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err != aErrNotReady) return err;
        if (budgetUs <= 0) return aErrNotReady;
        Log::log(DEBUG_NXPSerial_E, ".");
        if (stale) {
            // Readable, yet nothing came: pace like a 1 ms poll instead of spinning.
            aTime_MSSleep(1);
            budgetUs -= 1000;
            stale = false;
            continue;
        }
        // Rounded up to whole milliseconds, so 1500 µs left waits 2 ms.
        const uint32_t waitMs = uint32_t((budgetUs + 999) / 1000);
        const int64_t start = sNowUs();
        err = aStream_WaitReadable(stream, waitMs);
        const int64_t spent = sNowUs() - start;
        if (err == aErrTimeout) {
            // The transport says the whole time passed, whatever the clock shows.
            budgetUs -= spent > int64_t(waitMs) * 1000 ? spent : int64_t(waitMs) * 1000;
        } else if (err == aErrNone) {
            budgetUs -= spent;
            stale = true;
        } else if (err == aErrUnimplemented) {
            // Transports that cannot wait are polled in 1 ms steps, each charged 1000 µs.
            aTime_MSSleep(1);
            budgetUs -= 1000;
        } else {
            return err;  // the line is gone
        }
    }
}

// A failed write is returned before any echo is read. The echo check reads back all but the last
// byte and ignores how many matched.
aErr NXPSerialClass::Send(const char* text, size_t length, bool echoCheck) {
    if (!stream) return aErrConnection;
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n",
             sHex(reinterpret_cast<const uint8_t*>(text), length).c_str(),
             sSentText(text, length).c_str());
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (echoCheck && length > 1) {
        size_t echoed = 0;
        GetEcho(text, length - 1, echoed);
    }
    return aErrNone;
}

// The length comes from strlen, so text must be NUL-terminated. waitMs sleeps after the write and
// before the echo is read.
aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    if (!stream) return aErrConnection;
    const size_t length = strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n",
             sHex(reinterpret_cast<const uint8_t*>(text), length).c_str(),
             sSentText(text, length).c_str());
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        aTime_MSSleep(uint64_t(waitMs));
    }
    if (echo && length > 1) {
        size_t echoed = 0;
        GetEcho(text, length - 1, echoed);
        // A short echo is only logged; aErrNone is still returned.
        if (echoed < length - 1) {
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", int(echoed),
                     int(length));
        }
    }
    return aErrNone;
}

// Reads until CR LF, until size − 1 bytes, or until NextByte fails. The buffer is always
// NUL-terminated, and count includes the CR LF. retries becomes a budget of that many milliseconds
// of silence.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& count, int retries) {
    count = 0;
    if (!buffer || size == 0) return aErrParam;
    int64_t budget = int64_t(retries) * 1000;
    size_t match = 0;
    bool term = false;
    aErr err = aErrNone;
    while (count < size - 1) {
        uint8_t b = 0;
        err = NextByte(b, budget);
        if (err != aErrNone) break;
        // A leading LF, such as one left over after an echo, is dropped and charged 1 ms of
        // budget.
        if (count == 0 && b == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
            budget -= 1000;
            continue;
        }
        buffer[count++] = char(b);
        if (b == uint8_t(kTerm[match])) {
            if (++match == 2) {
                term = true;
                break;
            }
        } else {
            match = 0;
        }
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n",
             sHex(reinterpret_cast<uint8_t*>(buffer), count).c_str(),
             sPrintable(reinterpret_cast<uint8_t*>(buffer), count).c_str(), int(count),
             term ? "term" : "non-term", aError_GetErrorText(err));
    // A line cut off by the buffer size comes back with aErrNone and no terminator.
    return err;
}

// Matches the expected bytes in order, skipping any byte that does not match the next expected
// one; count is the number matched. More than 256 skipped bytes give aErrOverrun, and the whole
// echo shares a 100 ms silence budget.
aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t& count) {
    count = 0;
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n",
             sHex(reinterpret_cast<const uint8_t*>(expected), length).c_str(), int(length));
    std::string trace;
    int64_t budget = int64_t(kCommandRetries) * 1000;
    size_t junk = 0;
    aErr err = aErrNone;
    char piece[16];
    while (count < length) {
        uint8_t b = 0;
        err = NextByte(b, budget);
        if (err != aErrNone) break;
        if (b == uint8_t(expected[count])) {
            snprintf(piece, sizeof piece, " %02X", b);
            ++count;
        } else {
            snprintf(piece, sizeof piece, " %02X!=%02X", b, uint8_t(expected[count]));
            if (++junk > kEchoJunkLimit) {
                err = aErrOverrun;
                break;
            }
        }
        trace += piece;
    }
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[%s]\n", trace.c_str());
    return err;
}

// Reads up to expectedLength bytes when expected is given (otherwise up to size − 1), or until CR
// LF. Mismatches against expected are only logged. For 14 bytes at 9600 baud, waitMs = 16 + 20 =
// 36, giving a 136 ms budget.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& count, const char* expected,
                              size_t expectedLength) {
    count = 0;
    if (!buffer || size == 0) return aErrParam;
    const uint32_t waitMs = WAIT_TIME_MS(uint32_t(expectedLength), baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             int(expectedLength), int(baudRate), int(waitMs));
    // The fixed wait before reading becomes part of the silence allowed while reading.
    int64_t budget = (int64_t(waitMs) + kCommandRetries) * 1000;
    size_t limit = size - 1;
    if (expected && expectedLength < limit) limit = expectedLength;
    size_t match = 0;
    aErr err = aErrNone;
    while (count < limit) {
        uint8_t b = 0;
        err = NextByte(b, budget);
        if (err != aErrNone) break;
        // A CR or LF before the first kept byte, and a zero byte among the first three, are
        // dropped and not counted.
        const char* ignored = count == 0 && b == '\n'   ? "\\n"
                              : count == 0 && b == '\r' ? "\\r"
                              : count < 3 && b == 0     ? "0 byte"
                                                        : nullptr;
        if (ignored) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading %s\n", ignored);
            // Each costs what a poll would: a line sending nothing else is no answer.
            if ((budget -= 1000) <= 0) {
                err = aErrNotReady;
                break;
            }
            continue;
        }
        if (expected && b != uint8_t(expected[count])) {
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     int(count), b, isprint(b) ? b : ' ',
                     isprint(uint8_t(expected[count])) ? expected[count] : ' ',
                     uint8_t(expected[count]));
        }
        buffer[count++] = char(b);
        if (b == uint8_t(kTerm[match])) {
            if (++match == 2) break;
        } else {
            match = 0;
        }
    }
    buffer[count] = '\0';
    Log::log(DEBUG_NXPSerial_E, "Response: [%s] [%s]\n",
             sHex(reinterpret_cast<uint8_t*>(buffer), count).c_str(),
             sPrintable(reinterpret_cast<uint8_t*>(buffer), count).c_str());
    return err;
}

// Any answer other than status 0 gives aErrParam, including no line at all or a line without a
// digit. GetLine's own error is not returned.
aErr NXPSerialClass::Status(const char* command, const char* errorPrefix, int retries) {
    char line[64];
    size_t count = 0;
    GetLine(line, sizeof line, count, retries);
    const long code = StatusOf(line, count);
    if (code == 0) return aErrNone;
    Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", errorPrefix,
             count ? ErrorName(code) : "no answer");
    Log::log(DEBUG_NXPSerial_E, "%s answered [%s]\n", sTrimmed(command).c_str(),
             sTrimmed(line).c_str());
    return aErrParam;
}

// A send error is returned as it is; otherwise the result is the status line's.
aErr NXPSerialClass::Command(const char* command, const char* errorPrefix, int retries) {
    const aErr err = SendCommand(command, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", errorPrefix,
                 sTrimmed(command).c_str(), aError_GetErrorText(err));
        return err;
    }
    return Status(command, errorPrefix, retries);
}

// --- commands ---

aErr NXPSerialClass::Sync() {
    // answered means the loader replied Synchronized to "?". From then on the handshake's own
    // result is final and no other path is tried.
    bool answered = false;
    aErr err = Handshake(answered);
    if (answered) return err;
    // Not a boot loader waiting for its handshake: perhaps one an earlier run left in command
    // mode, or inside a "W" transfer.
    if (ReachCommandMode()) return aErrNone;
    // A loader caught half-way through an earlier handshake went back to its autobaud.
    err = Handshake(answered);
    if (answered) return err;
    const uint32_t home = baudRate;
    // Tries every other table rate, from index 7 down. A command-mode probe is sent at each rate,
    // and a port speed that cannot be set ends the scan.
    for (int i = 7; i >= 0; --i) {
        if (BAUD_RATES[i] == home || !stream) continue;
        if (aStream_SerialSetSpeed(stream, i) != aErrNone) break;
        baudRate = BAUD_RATES[i];
        if (!ProbeCommandMode()) continue;
        Log::log(DEBUG_NXPSerial, "Chip found in command mode at %d baud\n", int(baudRate));
        const aErr switched = SwitchBaudRate(home);
        if (switched == aErrNone) return aErrNone;
        Log::log(DEBUG_NXPSerial, "Could not bring the chip back to %d baud\n", int(home));
        return switched;
    }
    // Puts the port back to the rate the caller connected at, so a failed Sync leaves the line
    // speed as it found it.
    if (stream && baudRate != home) {
        int index = 0;
        ChooseRate(home, &index);
        aStream_SerialSetSpeed(stream, index);
        baudRate = home;
    }
    return err == aErrNone ? aErrNotReady : err;
}

aErr NXPSerialClass::Handshake(bool& answered) {
    char reply[64];
    size_t count = 0;
    answered = false;
    // The single "?" starts the exchange, and the answer must begin with Synchronized.
    Send("?", 1, false);
    static const char kSynchronized[] = "Synchronized\r\n";
    aErr err = Response(reply, sizeof reply, count, kSynchronized, 14);
    if (err != aErrNone || strncmp(reply, "Synchronized", 12) != 0) {
        if (err != aErrNone) {
            Log::log(DEBUG_NXPSerial,
                     "Did not receive correct response to opening sync command: [%s]. "
                     "Response: [%s]\n",
                     "?", reply);
        } else {
            Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
        }
        return err == aErrNone ? aErrNotReady : err;
    }
    answered = true;
    // The loader echoes the word back. Only 13 bytes are read, and its LF is dropped as a leading
    // byte by the next Response.
    Send(kSynchronized, 14, false);
    Response(reply, sizeof reply, count, kSynchronized, 13);
    Response(reply, sizeof reply, count, "OK\r\n", 4);
    if (strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply,
                 "OK\r\n");
    }
    char crystal[32];
    // CRYSTAL_DEFAULT is in MHz and is sent in kHz, rounded to the nearest: 12.0 gives 12000.
    const int khz = int(floorf(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
    const int length = snprintf(crystal, sizeof crystal, "%d\r\n", khz);
    Send(crystal, size_t(length), false);
    Response(reply, sizeof reply, count, crystal, size_t(length) - 1);
    // Only this last OK decides the result; earlier mismatches after Synchronized are logged and
    // let through.
    return Response(reply, sizeof reply, count, "OK\r\n", 4);
}

bool NXPSerialClass::ReachCommandMode() {
    // A loader waiting inside a "W" transfer does not answer the probe until DrainTransfer has
    // ended that transfer.
    if (ProbeCommandMode()) return true;
    return DrainTransfer() && ProbeCommandMode();
}

bool NXPSerialClass::DrainTransfer() {
    // A loader inside "W" takes every line as data until a checksum is due. A line "0" is both:
    // 16 zero bytes as data, and the checksum of a group of zeros. So whatever line of whatever
    // group the loader waits for, a run of them completes the transfer (a group holding earlier
    // bytes is answered RESEND once and then refilled with zeros), and the first "0" after it
    // is an unknown command. A run of 40 lines crosses at least one checksum, so a loader that
    // answers nothing to it is not in a transfer.
    static const int kBurst = 40;
    static const int kBursts = 100;
    std::string burst;
    // 40 lines of "0\r\n" make a 120-byte burst.
    for (int i = 0; i < kBurst; ++i) burst += "0\r\n";
    bool inTransfer = false;
    for (int round = 0; round < kBursts; ++round) {
        if (Send(burst.data(), burst.size(), false) != aErrNone) return false;
        // Allows for twice the burst, to cover its echo and the answers. At 9600 baud that is
        // (2160000 + 18000) / 9600 + 1 + 20 = 247 ms, plus the 100 ms base.
        const uint32_t waitMs = WAIT_TIME_MS(uint32_t(burst.size()) * 2, baudRate) + 20;
        int64_t budget = (int64_t(waitMs) + kCommandRetries) * 1000;
        char line[64];
        size_t count = 0, match = 0;
        bool answeredCommand = false;
        // At most four times the burst's bytes are read per round, so a line that keeps sending
        // cannot hold the loop.
        for (size_t bytes = 0; bytes < burst.size() * 4; ++bytes) {
            uint8_t b = 0;
            if (NextByte(b, budget) != aErrNone) break;
            // Bytes past 63 in one line are dropped but still checked for the CR LF.
            if (count < sizeof line - 1) line[count++] = char(b);
            if (b == uint8_t(kTerm[match])) {
                if (++match < 2) continue;
            } else {
                match = 0;
                continue;
            }
            const std::string last = sLastField(line, count);
            count = match = 0;
            if (last == "OK" || last == "RESEND") inTransfer = true;
            // "0" taken as a command: INVALID_COMMAND. The transfer is over.
            if (last == "1") answeredCommand = true;
            if (answeredCommand && budget > 0) {
                // Let the answers to the rest of the burst arrive, then stop.
                budget = int64_t(WAIT_TIME_MS(uint32_t(burst.size()), baudRate) + 20) * 1000;
            }
        }
        if (answeredCommand) {
            Log::log(DEBUG_NXPSerial, "%s\n",
                     inTransfer ? "An interrupted write to RAM was completed with zeros"
                                : "The loader took the lines as commands");
            return true;
        }
        // A round with no OK, RESEND or "1" means no transfer was waiting. A round with OK or
        // RESEND but no "1" sends another burst, up to 100 rounds.
        if (!inTransfer) return false;
    }
    return false;
}

bool NXPSerialClass::ProbeCommandMode() {
    // The leading CR LF ends any half-typed command in the loader. "A 1" then turns echo on, and
    // its status 0 shows the chip is in command mode.
    static const char kProbe[] = "\r\nA 1\r\n";
    if (Send(kProbe, sizeof kProbe - 1, false) != aErrNone) return false;
    // A short wait sized for 16 bytes at the current rate, plus 20 ms and the 100 ms base.
    const uint32_t waitMs = WAIT_TIME_MS(16, baudRate) + 20;
    int64_t budget = (int64_t(waitMs) + kCommandRetries) * 1000;
    char line[128];
    size_t count = 0;
    size_t match = 0;
    // Gives up after 512 bytes without a "0" line, or when the budget runs out.
    for (int bytes = 0; bytes < 512; ++bytes) {
        uint8_t b = 0;
        if (NextByte(b, budget) != aErrNone) break;
        if (count < sizeof line - 1) line[count++] = char(b);
        if (b == uint8_t(kTerm[match])) {
            if (++match < 2) continue;
        } else {
            match = 0;
            continue;
        }
        // A whole line: the status 0 of "A 1" ends the probe. With echo on the chip echoes the
        // CR of a command before its answer, so the status follows the last CR or LF.
        line[count] = '\0';
        const bool zero = sLastField(line, count) == "0";
        Log::log(DEBUG_NXPSerial_E, "Command mode probe read [%s]\n", sTrimmed(line).c_str());
        count = 0;
        match = 0;
        if (zero) {
            // A successful probe leaves the chip with echo on, so the flag is set to match.
            echo = true;
            Log::log(DEBUG_NXPSerial, "Chip is already in command mode; echo is on\n");
            return true;
        }
    }
    return false;
}

aErr NXPSerialClass::GetBootLoaderVersion(int& major, int& minor) {
    // After the status line come two more lines, read as major then minor. A missing or empty one
    // gives aErrNotReady.
    aErr err = Command("K\r\n", "");
    if (err != aErrNone) return err;
    char line[32];
    size_t count = 0;
    long values[2] = {0, 0};
    for (long& value : values) {
        if (GetLine(line, sizeof line, count, kCommandRetries) != aErrNone || count == 0)
            return aErrNotReady;
        value = strtol(line, nullptr, 0);
    }
    major = int(values[0]);
    minor = int(values[1]);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long long& number) {
    aErr err = Command("J\r\n", "");
    if (err != aErrNone) return err;
    char line[32];
    size_t count = 0;
    if (GetLine(line, sizeof line, count, kCommandRetries) != aErrNone || count == 0)
        return aErrNotReady;
    // Read with base 0, so both a hex and a decimal answer parse.
    number = strtoll(line, nullptr, 0);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", number);
    return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
    // The identity keys the recovery image; words that did not all arrive are no identity.
    aErr err = Command("N\r\n", "");
    if (err != aErrNone) return err;
    uint32_t words[4];
    for (uint32_t& word : words) {
        char line[32];
        size_t count = 0;
        err = GetLine(line, sizeof line, count, kCommandRetries);
        char* end = nullptr;
        errno = 0;
        const unsigned long value = strtoul(line, &end, 0);
        // Each of the four words must parse as a number that fits an unsigned long. A read error
        // is returned in preference to a parse error.
        if (err != aErrNone || end == line || errno == ERANGE) {
            Log::log(DEBUG_NXPSerial, "Error reading the device identity: [%s]\n",
                     sTrimmed(line).c_str());
            return err != aErrNone ? err : aErrParse;
        }
        word = uint32_t(value);
    }
    // deviceId changes only after all four words are in, so a failure leaves the previous
    // identity.
    memcpy(deviceId, words, sizeof deviceId);
    Log::log(DEBUG_NXPSerial, "Device identity: %08X %08X %08X %08X\n", deviceId[0], deviceId[1],
             deviceId[2], deviceId[3]);
    return aErrNone;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char command[40];
    snprintf(command, sizeof command, "G %d T\r\n", int(address));
    // The loader answers before it jumps; without the answer the code did not start.
    return Command(command, "");
}

aErr NXPSerialClass::SetEcho(bool on) {
    char command[16];
    snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
    aErr err = Command(command, "");
    if (err != aErrNone) return err;
    // The flag changes only after status 0; the command itself is sent, and its echo read, under
    // the old setting.
    echo = on;
    return aErrNone;
}

aErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char command[40];
    // The rate followed by a stop-bit count of 1.
    snprintf(command, sizeof command, "B %d %d\r\n", int(rate), 1);
    return Command(command, "");
}

aErr NXPSerialClass::SwitchBaudRate(uint32_t rate) {
    int index = 0;
    // Only a rate found exactly in BAUD_RATES is accepted; one that ChooseRate would round up is
    // refused with aErrParam. A rate equal to the current one sends nothing.
    if (ChooseRate(rate, &index) != rate) return aErrParam;
    if (rate == baudRate) return aErrNone;
    aErr err = SetBaudRate(rate);
    if (err != aErrNone) return err;
    // The status came at the old rate; the chip now listens at the new one.
    err = aStream_SerialSetSpeed(stream, index);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Could not switch the port to %d baud [%s]\n", int(rate),
                 aError_GetErrorText(err));
        return err;
    }
    Log::log(DEBUG_NXPSerial, "Line switched from %d to %d baud\n", int(baudRate), int(rate));
    // Set before probing, so the probe's waits are computed at the new rate.
    baudRate = rate;
    // The last byte of "B" (its LF) may reach the chip after it switched, as a stray character
    // in front of the next command; an empty line and "A 1" clear it and show the chip listens.
    if (!ProbeCommandMode()) {
        Log::log(DEBUG_NXPSerial, "No answer at %d baud\n", int(rate));
        return aErrNotReady;
    }
    return aErrNone;
}

aErr NXPSerialClass::Unlock() {
    static const char kCommand[] = "U 23130\r\n";
    return Command(kCommand, "");
}

aErr NXPSerialClass::Prepare(int firstSector, int lastSector) {
    // The sectors form an inclusive range; a reversed range is refused without sending.
    if (lastSector < firstSector) return aErrParam;
    char command[40];
    snprintf(command, sizeof command, "P %d %d\r\n", firstSector, lastSector);
    return Command(command, "");
}

aErr NXPSerialClass::Erase(int firstSector, int lastSector) {
    if (lastSector < firstSector) return aErrParam;
    char command[40];
    snprintf(command, sizeof command, "E %d %d\r\n", firstSector, lastSector);
    // The budget grows with the range: sectors 16-29 give 100 + 150 × 14 = 2200 ms.
    return Command(command, "",
                   kCommandRetries + kEraseMsPerSector * (lastSector - firstSector + 1));
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    // The flash address must be a multiple of 256 and the count one of the four lengths CopyLength
    // rounds to; anything else is refused without sending.
    if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char command[64];
    snprintf(command, sizeof command, "C %d %d %d\r\n", int(flashAddress), int(ramAddress),
             int(count));
    return Command(command, "", kCopyReplyMs);
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t length, const uint8_t* bytes) {
    // The length must be a non-zero multiple of 4. The bytes go out as uuencoded lines, with a
    // checksum after every LINES_PER_CHECKSUM lines and after the last line.
    if (length == 0 || length % 4 != 0 || !bytes) return aErrParam;
    char command[40];
    snprintf(command, sizeof command, "W %d %d\r\n", int(address), int(length));
    aErr err = Command(command, "Write() ");
    if (err != aErrNone) return err;

    uint32_t position = 0, acknowledged = 0;
    // One retry budget covers the whole transfer and is not refilled after OK, so the
    // MAX_READ_RETRY-th RESEND fails the write.
    int retries = MAX_READ_RETRY;
    int lines = 0;
    // One data line and its CR LF go out in one write: the same bytes, without a pause between.
    char line[MAX_BYTES_PER_LINE / 3 * 4 + 8];
    while (position < length) {
        // The last line carries whatever is left: 100 bytes with a limit of 45 go out as 45, 45
        // and 10.
        const uint32_t n = length - position < uint32_t(MAX_BYTES_PER_LINE)
                               ? length - position
                               : uint32_t(MAX_BYTES_PER_LINE);
        uuencode(line, bytes + position, n);
        size_t used = strlen(line);
        line[used++] = '\r';
        line[used++] = '\n';
        if ((err = Send(line, used, echo)) != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", "data",
                     aError_GetErrorText(err));
            return err;
        }
        position += n;
        ++lines;
        // Lines keep streaming until a group is full or the data ends; only then is a checksum
        // sent.
        if (lines < LINES_PER_CHECKSUM && position < length) continue;

        // Covers only the bytes since the last acknowledged group: with acknowledged at 900 and
        // position at 1800, it sums bytes 900-1799.
        const uint32_t checksum = sum(bytes + acknowledged, position - acknowledged);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
        char text[24];
        const int textLength = snprintf(text, sizeof text, "%d\r\n", int(checksum));
        if ((err = Send(text, size_t(textLength), echo)) != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n",
                     sTrimmed(text).c_str(), aError_GetErrorText(err));
            return err;
        }
        char reply[64];
        size_t count = 0;
        const uint64_t start = aTime_GetMSTicks();
        // Up to 2 s of silence is allowed while the chip stores the group; a timeout leaves an
        // empty reply.
        GetLine(reply, sizeof reply, count, kChecksumRetries);
        Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n",
                 int(aTime_GetMSTicks() - start));
        // The reply must match including its CR LF. Anything else, an empty reply included, ends
        // the write with aErrIO.
        if (strcmp(reply, "OK\r\n") == 0) {
            acknowledged = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     int(position), int(length), 100.0 * position / length);
        } else if (strcmp(reply, "RESEND\r\n") == 0) {
            if (--retries < 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            // The whole group since the last OK is sent again.
            position = acknowledged;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", reply);
            return aErrIO;
        }
        lines = 0;
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t length, uint8_t* bytes) {
    // Follows the same group structure as Write with the roles swapped: the chip sends the lines
    // and the checksum, and this side answers OK or RESEND.
    if (length == 0 || length % 4 != 0 || !bytes) return aErrParam;
    char command[40];
    snprintf(command, sizeof command, "R %d %d\r\n", int(address), int(length));
    aErr err = Command(command, "");
    if (err != aErrNone) return err;

    uint32_t position = 0, acknowledged = 0;
    int retries = MAX_READ_RETRY;
    int lines = 0;
    char line[128];
    size_t count = 0;
    while (position < length) {
        // A data line that does not arrive within the default budget ends the read with its error.
        if ((err = GetLine(line, sizeof line, count, kCommandRetries)) != aErrNone) return err;
        // Decodes only into the space still free, so a line announcing more bytes than remain
        // yields 0 and aErrParse.
        const size_t got = uudecode(bytes + position, length - position, line);
        if (got == 0) return aErrParse;
        position += uint32_t(got);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && position < length) continue;

        if ((err = GetLine(line, sizeof line, count, kCommandRetries)) != aErrNone) return err;
        const uint32_t expected = sum(bytes + acknowledged, position - acknowledged);
        // Parsed as decimal; text that is not a number gives 0, which fails to match any non-zero
        // sum.
        if (strtoul(line, nullptr, 10) == expected) {
            Send("OK\r\n", 4, false);
            if (echo) {
                // The chip echoes the OK; the final LF is left in front of the next line.
                char reply[16];
                size_t echoed = 0;
                // Reading only 3 bytes leaves the LF, which GetLine drops as a leading LF before
                // the next data line. After the last group nothing follows, so all 4 are read.
                Response(reply, sizeof reply, echoed, "OK\r\n", position < length ? 3 : 4);
            }
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", int(position),
                     int(length), 100.0 * position / length);
            acknowledged = position;
        } else {
            // As in Write, one retry count covers the whole read.
            if (--retries < 1) return aErrTimeout;
            Send("RESEND\r\n", 8, echo);
            // RESEND makes the chip send the group again, so the position rewinds and its lines
            // overwrite the same bytes.
            position = acknowledged;
        }
        lines = 0;
    }
    return aErrNone;
}
