/*
 * Turns the simulator's argument list into an Options value. Each flag is matched exactly, and a
 * flag that takes a value consumes the next argument. The --id and --fault values go through
 * strict number parsing. ParseNumber rejects signs, trailing characters and values over a limit,
 * so every caller gets only a fully checked number; failures come back as false with one line in
 * `error`.
 */
#include "Options.h"

#include <cstdlib>

namespace lpcsim {

const char* const kUsage =
    "usage: lpcisp_sim --state DIR [--id W0,W1,W2,W3] [--crystal-check] [--fault SPEC]...\n"
    "                  [--flash-init FILE] [--link PATH] [--event-times] [--flash-timing] [-v]\n"
    "faults: silent, resend=N, resend-always, error=X:CODE, drop-after=N, no-go\n";

namespace {

// Succeeds only when all of `text` is a number in `base` no greater than `limit`: "12x" fails
// because `end` stops at the 'x'.
bool ParseNumber(const std::string& text, int base, uint64_t limit, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // The sign checks matter because strtoull accepts "-1" and returns it wrapped to a huge value.
    if (*end != '\0' || text[0] == '-' || text[0] == '+' || v > limit) return false;
    out = v;
    return true;
}

bool ParseIdentity(const std::string& text, std::array<uint32_t, 4>& words) {
    size_t p = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t comma = text.find(',', p);
        // Each of the first three words must be followed by a comma and the fourth by none:
        // "1,2,3" fails at the fourth word, and "1,2,3,4,5" fails because the fourth word finds a
        // comma.
        if ((i < 3) == (comma == std::string::npos)) return false;
        std::string word =
            text.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
        // An optional 0x prefix is dropped before counting digits, so "0xFFFFFFFF" passes the
        // eight-digit limit below.
        if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
            word = word.substr(2);
        uint64_t v = 0;
        if (word.empty() || word.size() > 8 || !ParseNumber(word, 16, 0xFFFFFFFFu, v)) return false;
        words[i] = uint32_t(v);
        // After the fourth word `comma` is npos and `p` wraps to 0, but the loop ends there.
        p = comma + 1;
    }
    return true;
}

}  // namespace

// Splits at the first '='. Flag faults must carry no '=' at all, so "silent=" is rejected. For
// "error=W:9", value[0] is the letter 'W' and the code is 9; a later error spec for the same
// letter replaces the earlier one.
bool ParseFault(const std::string& text, Faults& faults, std::string& error) {
    const size_t eq = text.find('=');
    const std::string key = text.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;
    uint64_t n = 0;
    if (key == "silent" && !hasValue) {
        faults.silent = true;
    } else if (key == "resend-always" && !hasValue) {
        faults.resendAlways = true;
    } else if (key == "no-go" && !hasValue) {
        faults.noGo = true;
    } else if (key == "resend" && ParseNumber(value, 10, 0xFFFFFFFFu, n) && n > 0) {
        faults.resendAt = unsigned(n);
    } else if (key == "drop-after" && ParseNumber(value, 10, UINT64_MAX, n) && n > 0) {
        faults.dropAfter = n;
    } else if (key == "error" && value.size() > 2 && value[1] == ':' &&
               ParseNumber(value.substr(2), 10, 255, n)) {
        faults.errors[value[0]] = int(n);
    } else {
        error = "bad fault '" + text + "'";
        return false;
    }
    return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the argument after `a` by advancing `i`, so the outer loop skips it; "--state"
        // given last fails with "--state needs a value".
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            options.help = true;
        } else if (a == "-v") {
            options.verbose = true;
        } else if (a == "--flash-timing") {
            options.flashTiming = true;
        } else if (a == "--event-times") {
            options.eventTimes = true;
        } else if (a == "--crystal-check") {
            options.crystalCheck = true;
        } else if (a == "--state") {
            if (!value(options.stateDir)) return false;
        } else if (a == "--flash-init") {
            if (!value(options.flashInit)) return false;
        } else if (a == "--link") {
            if (!value(options.link)) return false;
        } else if (a == "--id") {
            if (!value(v)) return false;
            if (!ParseIdentity(v, options.identity)) {
                error = "bad --id '" + v + "' (four hex words W0,W1,W2,W3)";
                return false;
            }
        } else if (a == "--fault") {
            // ParseFault writes its own error; repeated --fault options add to the same Faults.
            if (!value(v) || !ParseFault(v, options.faults, error)) return false;
        } else {
            error = "unknown argument '" + a + "'";
            return false;
        }
    }
    // Checked after the loop so --state may appear anywhere; --help alone needs no state
    // directory.
    if (!options.help && options.stateDir.empty()) {
        error = "--state DIR is required";
        return false;
    }
    return true;
}

}  // namespace lpcsim
