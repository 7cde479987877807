/*
 * Parses one key=value pair of the chip settings into an ImxConfig, using a helper that reads
 * bounded unsigned numbers. parseImxKey returns false only for keys it does not know. For a known
 * key it reports a bad value through ok, so a caller can tell an unknown key from a malformed
 * value.
 */
#include "ImxConfig.h"

#include <cstdlib>

namespace modsim {

namespace {

// Only a whole string passes: trailing characters, a value above max, or a leading minus all fail.
// strtoull itself accepts a minus and negates the result, so the sign is refused explicitly. Base
// 0 reads "0x10" as 16.
bool number(const std::string& text, int base, uint64_t max, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, base);
    if (*end != '\0' || n > max || text[0] == '-') return false;
    out = n;
    return true;
}

}  // namespace

bool parseImxKey(const std::string& k, const std::string& v, ImxConfig& c, bool& ok) {
    uint64_t n = 0;
    // Sets ok as a side effect, so a bad number leaves the field unchanged; for example,
    // known_serial=2 exceeds the max of 1 and fails.
    auto num = [&](uint64_t max) { return ok = number(v, 0, max, n); };
    ok = true;
    if (k == "chip") {
        ok = v == "imx";
        c.chip = ok;
    } else if (k == "rom") {
        c.hid = v == "hid" || v == "hid+serial" || v == "serial+hid";
        c.serial = v == "serial" || v == "hid+serial" || v == "serial+hid";
        ok = c.hid || c.serial;
    } else if (k == "known_serial") {
        if (num(1)) c.knowsSerial = n == 1;
    } else if (k == "fuse") {
        const size_t colon = v.find(':');
        uint64_t lo = 0, hi = 0;
        // Both words are read in base 16, each up to 32 bits. fuseSet follows ok, so a value
        // without a colon leaves fuseSet false.
        ok = colon != std::string::npos && number(v.substr(0, colon), 16, 0xFFFFFFFFu, lo) &&
             number(v.substr(colon + 1), 16, 0xFFFFFFFFu, hi);
        c.fuse[0] = uint32_t(lo);
        c.fuse[1] = uint32_t(hi);
        c.fuseSet = ok;
    } else if (k == "live_delay") {
        if (num(600000)) c.liveDelayMs = uint32_t(n);
    } else if (k == "ram") {
        c.ramPath = v;
        ok = !v.empty();
    } else if (k == "rom_log") {
        c.romLog = v;
        ok = !v.empty();
    } else if (k == "fault-romsilent") {
        if (num(0xFFFFFFFFu)) c.silentFrom = uint32_t(n);
    } else if (k == "fault-earlyanswer") {
        if (num(0xFFFFFFFFu)) c.earlyAnswer = uint32_t(n);
    } else if (k == "fault-badfinal") {
        if (num(0xFFFFFFFFu)) c.badFinal = uint32_t(n);
    } else if (k == "fault-nolive") {
        if (num(1)) c.liveNever = n == 1;
    } else if (k == "fault-latelive") {
        if (num(600000)) c.liveLateMs = uint32_t(n);
    } else {
        return false;
    }
    return true;
}

}  // namespace modsim
