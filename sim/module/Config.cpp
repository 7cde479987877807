/*
 * Turns the simulator's argument list into a SimConfig. parseArgs first splices each --config
 * file's lines in where --config stood, then walks the options and hands each --module value to
 * parseModuleSpec together with the number of modules parsed so far. parseModuleSpec applies
 * key=value pairs over fresh defaults, then fills the defaults that depend on the final serial,
 * model and address. Once all modules are in, parseArgs checks them as a set: serials must be
 * unique and every behind= must name a valid router. All number parsing goes through toNumber's
 * whole-string rule.
 */
#include "Config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace modsim {

const char* const kUsage =
    "usage: hvmodsim [-v] [--probe ADDR] [--listen ADDR] [--vendor ID] [--config FILE]\n"
    "                --module KEY=VALUE[,KEY=VALUE...] [--module ...]\n"
    "Module keys: serial (hex), model, address, version (a.b.c or packed 0x...), build, name,\n"
    "  features, uei_bytes (0/1), block, load_base, mode (firmware/loader), link (tcp, usb,\n"
    "  serial, joined with +), port, behind (router serial), heartbeat (ms), loader_delay (ms),\n"
    "  reboot_delay (ms), pid, loader_pid, uid (w0:w1:w2:w3 hex), flash (dump path),\n"
    "  fault-sum, fault-nodata, fault-noprepare, fault-nowrite, fault-shortack (N or N+),\n"
    "  fault-drop (packets), fault-busy (1), fault-slowflash (ms),\n"
    "  fault-load (reconnect/never), fault-noreturn (1), fault-noreboot (1), fault-nouei (1),\n"
    "  counter (CMD:OPT:IDX:WIDTH:MS, a value counting up), fault-badsample, fault-seqsample\n"
    "  (N or N+: stream samples), fault-silent (N or N+: commands to the module)\n"
    "Store slots and factory data: slot (STORE:SLOT:CAPACITY[:HEX], repeated),\n"
    "  factory (OPTION:CAPACITY[:HEX], repeated), slot_handles, slot_chunk (1-25),\n"
    "  slot_state (path), fault-slotsum, fault-slotopen, fault-slotlost, fault-factorylost\n"
    "i.MX RT ROM loader (chip=imx): rom (hid, serial, hid+serial), known_serial (0/1),\n"
    "  fuse (CFG0:CFG1 hex), live_delay (ms), ram (path), rom_log (path),\n"
    "  fault-romsilent, fault-earlyanswer, fault-badfinal (N), fault-nolive (1),\n"
    "  fault-latelive (ms)\n";

// There are two layouts. Up to 2.14, major and minor take one nibble each in the top byte and the
// patch takes the low byte, so 1.3.7 gives 0x13000007. From 2.15 on, or for any major above 2, the
// top byte is 0x2F and the lower three bytes hold major, minor and patch, so 2.15.0 gives
// 0x2F020F00. In the first layout, 2.15 would also have put 0x2F in the top byte.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
    if (major > 2 || (major == 2 && minor > 14))
        return 0x2F000000u | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
    return (uint32_t(major & 0xF) << 28) | (uint32_t(minor & 0xF) << 24) | patch;
}

namespace {

// Succeeds only when all of s is one number in base, no larger than max; base 0 lets strtoull read
// 0x hex and leading-0 octal. Empty text, trailing characters, overflow and a leading minus all
// fail, and out is left untouched; strtoull would otherwise negate and wrap a leading minus.
bool toNumber(const std::string& s, int base, uint64_t max, uint64_t& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > max || s[0] == '-') return false;
    out = v;
    return true;
}

// CMD:OPT:IDX:WIDTH:MS, decimal; WIDTH 1, 2 or 4, MS at least 1.
bool parseCounter(const std::string& s, ModuleConfig::Counter& out) {
    uint64_t parts[5];
    size_t at = 0;
    for (int i = 0; i < 5; ++i) {
        size_t end = s.find(':', at);
        // Needs exactly four colons: each of the first four fields must end at one, and the fifth
        // must run to the end, so "3:1:0:2" and "3:1:0:2:250:9" both fail.
        if ((end == std::string::npos) != (i == 4)) return false;
        const uint64_t limit[5] = {255, 63, 31, 4, 3600000};
        if (!toNumber(s.substr(at, end - at), 10, limit[i], parts[i])) return false;
        at = end + 1;
    }
    // The limit of 4 only bounds the number, so a width of 3 is rejected here, as is a period of
    // 0. "3:1:0:2:250" gives command 3, option 1, index 0, width 2 and a period of 250 ms.
    if ((parts[3] != 1 && parts[3] != 2 && parts[3] != 4) || parts[4] == 0) return false;
    out.command = uint8_t(parts[0]);
    out.option = uint8_t(parts[1]);
    out.index = uint8_t(parts[2]);
    out.width = uint8_t(parts[3]);
    out.periodMs = uint32_t(parts[4]);
    return true;
}

// A trailing '+' marks the count as onward, so "5+" gives n 5 with onward set, while "5" gives n 5
// alone. A bare "+" leaves nothing to parse and fails.
bool toNth(const std::string& s, Nth& out) {
    std::string n = s;
    out.onward = false;
    if (!n.empty() && n.back() == '+') {
        out.onward = true;
        n.pop_back();
    }
    uint64_t v;
    if (!toNumber(n, 10, 0xFFFFFFFFu, v)) return false;
    out.n = uint32_t(v);
    return true;
}

bool toVersion(const std::string& s, uint32_t& out) {
    uint64_t v;
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) {
        if (!toNumber(s.substr(2), 16, 0xFFFFFFFFu, v)) return false;
        out = uint32_t(v);
        return true;
    }
    size_t a = s.find('.'), b = s.find('.', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    uint64_t ma, mi, pa;
    if (!toNumber(s.substr(0, a), 10, 255, ma) ||
        !toNumber(s.substr(a + 1, b - a - 1), 10, 255, mi) ||
        !toNumber(s.substr(b + 1), 10, 255, pa))
        return false;
    out = packVersion(uint8_t(ma), uint8_t(mi), uint8_t(pa));
    return true;
}

// Splits at commas not preceded by a backslash; "\," stands for a comma.
std::vector<std::string> splitSpec(const std::string& spec) {
    // Splitting starts with one empty part, so an empty spec yields one empty string and a
    // trailing comma yields an empty last part; parseModuleSpec skips both. A backslash before
    // anything other than a comma is kept as written, so "name=a\,b,model=3" gives "name=a,b" and
    // "model=3".
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] == '\\' && i + 1 < spec.size() && spec[i + 1] == ',') {
            parts.back() += ',';
            ++i;
        } else if (spec[i] == ',') {
            parts.emplace_back();
        } else {
            parts.back() += spec[i];
        }
    }
    return parts;
}

// Each line that is not blank and not a # comment becomes one argument if it is a single word.
// Otherwise it becomes two: the first word, and everything after the blanks that follow it, inner
// spaces included. So "--module name=My Box" yields "--module" and "name=My Box". Leading and
// trailing blanks, and a CR from CRLF files, are removed first.
bool readConfigFile(const std::string& path, std::vector<std::string>& args, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read config file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t s = line.find_first_not_of(" \t\r");
        if (s == std::string::npos || line[s] == '#') continue;
        line = line.substr(s);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        size_t sp = line.find_first_of(" \t");
        if (sp == std::string::npos) {
            args.push_back(line);
        } else {
            args.push_back(line.substr(0, sp));
            size_t v = line.find_first_not_of(" \t", sp);
            args.push_back(line.substr(v));
        }
    }
    return true;
}

}  // namespace

// Each call starts from fresh defaults. The serial counts up from 0x10000001 by the module's
// index, so a third module without serial= gets 0x10000003. Keys apply in order, so for a repeated
// key, or for uei_bytes against fault-nouei, the last one given wins.
bool parseModuleSpec(const std::string& spec, size_t index, ModuleConfig& m, std::string& error) {
    m = ModuleConfig();
    m.serial = 0x10000001u + uint32_t(index);
    m.version = packVersion(2, 15, 0);
    m.uid[0] = 0x4B455354u;
    bool haveName = false;
    for (const std::string& kv : splitSpec(spec)) {
        if (kv.empty()) continue;
        size_t eq = kv.find('=');
        if (eq == std::string::npos) {
            error = "module key without value: " + kv;
            return false;
        }
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        uint64_t n = 0;
        bool ok = true;
        // num stores its result in ok, so a branch that only calls num turns a bad value into the
        // shared error below.
        auto num = [&](int base, uint64_t max) { return ok = toNumber(v, base, max, n); };
        // parseImxKey and parseSlotKey see each key first. A key either one returns true for is
        // theirs, and the ok they leave is checked below like any other.
        if (parseImxKey(k, v, m.imx, ok)) {
            // i.MX ROM keys
        } else if (parseSlotKey(k, v, m.slots, ok)) {
            // store slots and factory data
        } else if (k == "serial") {
            // The serial is always read as hex, with or without 0x. A value of 0 fails instead of
            // falling back to the index default.
            std::string h = (v.rfind("0x", 0) == 0) ? v.substr(2) : v;
            if ((ok = toNumber(h, 16, 0xFFFFFFFFu, n)) && n != 0)
                m.serial = uint32_t(n);
            else
                ok = false;
        } else if (k == "model") {
            if (num(0, 255)) m.model = uint8_t(n);
        } else if (k == "address") {
            if (num(0, 254) && n != 0 && n % 2 == 0)
                m.address = uint8_t(n);
            else
                ok = false;
        } else if (k == "version") {
            ok = toVersion(v, m.version);
        } else if (k == "build") {
            if (num(0, 0xFFFFFFFFu)) m.build = uint32_t(n);
        } else if (k == "name") {
            // A name over 32 characters is still stored, but the false ok makes the whole spec
            // fail.
            if (v.size() > 32) ok = false;
            m.name = v;
            haveName = true;
        } else if (k == "features") {
            if (num(0, 0xFFFFFFFFu)) m.features = uint32_t(n);
        } else if (k == "uei_bytes") {
            if (num(10, 1)) m.ueiBytes = n == 1;
        } else if (k == "fault-nouei") {
            if (num(10, 1)) m.ueiBytes = n == 0;
        } else if (k == "block") {
            if (num(0, 65535)) m.blockSize = uint16_t(n);
        } else if (k == "load_base") {
            if (num(0, 0xFFFFFFFFu)) m.loadBase = uint32_t(n);
        } else if (k == "mode") {
            if (v == "loader")
                m.startInLoader = true;
            else if (v == "firmware")
                m.startInLoader = false;
            else
                ok = false;
        } else if (k == "link") {
            // A link key replaces any earlier one rather than adding to it. "tcp+usb" sets two
            // links, while an empty value or an empty token, as in "tcp+", fails.
            m.tcp = m.usb = m.serialLink = false;
            size_t p = 0;
            while (ok && p <= v.size()) {
                size_t q = v.find('+', p);
                std::string t = v.substr(p, q == std::string::npos ? std::string::npos : q - p);
                if (t == "tcp")
                    m.tcp = true;
                else if (t == "usb")
                    m.usb = true;
                else if (t == "serial")
                    m.serialLink = true;
                else
                    ok = false;
                if (q == std::string::npos) break;
                p = q + 1;
            }
        } else if (k == "port") {
            if (num(10, 65535)) m.tcpPort = uint16_t(n);
        } else if (k == "behind") {
            std::string h = (v.rfind("0x", 0) == 0) ? v.substr(2) : v;
            if ((ok = toNumber(h, 16, 0xFFFFFFFFu, n)) && n != 0)
                m.behind = uint32_t(n);
            else
                ok = false;
        } else if (k == "heartbeat") {
            if (num(10, 3600000)) m.heartbeatMs = uint32_t(n);
        } else if (k == "loader_delay") {
            if (num(10, 600000)) m.loaderDelayMs = uint32_t(n);
        } else if (k == "reboot_delay") {
            if (num(10, 600000)) m.rebootDelayMs = uint32_t(n);
        } else if (k == "pid") {
            if (num(0, 0x7FFF)) m.productId = int(n);
        } else if (k == "loader_pid") {
            if (num(0, 0xFFFF)) m.loaderProductId = int(n);
        } else if (k == "uid") {
            // Takes four hex words separated by exactly three colons. If the last three words are
            // all zero, the default built after the loop replaces them.
            size_t p = 0;
            for (int i = 0; i < 4 && ok; ++i) {
                size_t q = v.find(':', p);
                if ((q == std::string::npos) != (i == 3)) {
                    ok = false;
                    break;
                }
                ok = toNumber(v.substr(p, q == std::string::npos ? std::string::npos : q - p), 16,
                              0xFFFFFFFFu, n);
                m.uid[i] = uint32_t(n);
                p = q + 1;
            }
        } else if (k == "flash") {
            ok = !v.empty();
            m.flashPath = v;
        } else if (k == "fault-sum") {
            ok = toNth(v, m.faults.badSum);
        } else if (k == "fault-nodata") {
            ok = toNth(v, m.faults.noData);
        } else if (k == "fault-noprepare") {
            ok = toNth(v, m.faults.noPrepare);
        } else if (k == "fault-nowrite") {
            ok = toNth(v, m.faults.noWrite);
        } else if (k == "fault-shortack") {
            ok = toNth(v, m.faults.shortAck);
        } else if (k == "fault-drop") {
            if (num(10, 0xFFFFFFFFu)) m.faults.dropAfter = uint32_t(n);
        } else if (k == "fault-busy") {
            if (num(10, 1)) m.faults.busy = n == 1;
        } else if (k == "fault-slowflash") {
            if (num(10, 600000)) m.faults.slowFlashMs = uint32_t(n);
        } else if (k == "fault-load") {
            if (v == "reconnect")
                m.faults.load = LoadFault::AfterReconnect;
            else if (v == "never")
                m.faults.load = LoadFault::Never;
            else
                ok = false;
        } else if (k == "fault-noreturn") {
            if (num(10, 1)) m.faults.noReturn = n == 1;
        } else if (k == "fault-noreboot") {
            if (num(10, 1)) m.faults.noReboot = n == 1;
        } else if (k == "counter") {
            ok = parseCounter(v, m.counter);
        } else if (k == "fault-silent") {
            ok = toNth(v, m.faults.silent);
        } else if (k == "fault-badsample") {
            ok = toNth(v, m.faults.badSampleLength);
        } else if (k == "fault-seqsample") {
            ok = toNth(v, m.faults.seqSample);
        } else {
            error = "unknown module key: " + k;
            return false;
        }
        if (!ok) {
            error = "bad value for module key " + k + ": " + v;
            return false;
        }
    }
    // Runs after every key is in, so the default fuses use the final serial and model; a fuse
    // value given as a key (fuseSet) is kept. With serial 0x10000001 and model 19, fuse[0] is
    // 0x4A5A0001 and fuse[1] is 0x0A1E0013.
    if (m.imx.chip) {
        // The ROM's own links, then the live loader and the firmware on USB.
        if (m.tcp || m.usb || m.serialLink || m.behind != 0) {
            error = "an i.MX module has no link key; its ROM listens where rom= says";
            return false;
        }
        m.startInLoader = true;
        if (!m.imx.fuseSet) {
            m.imx.fuse[0] = m.serial ^ 0x5A5A0000u;
            m.imx.fuse[1] = 0x0A1E0000u | m.model;
        }
    }
    // A module with no link, no router and no i.MX ROM falls back to TCP. This default is never
    // set for a module with behind=, so the check below fires only on link keys that were given.
    if (!m.tcp && !m.usb && !m.serialLink && m.behind == 0 && !m.imx.chip) m.tcp = true;
    if (m.behind != 0 && (m.tcp || m.usb || m.serialLink)) {
        error = "a module behind a router has no link of its own";
        return false;
    }
    if (!haveName) {
        char b[24];
        std::snprintf(b, sizeof b, "Sim %08X", m.serial);
        m.name = b;
    }
    // With model 19 at address 2, uid[3] is 0x1302. uid[0] keeps its preset unless uid= set it.
    if (m.uid[1] == 0 && m.uid[2] == 0 && m.uid[3] == 0) {
        m.uid[1] = 0x524F5641u;
        m.uid[2] = m.serial;
        m.uid[3] = uint32_t(m.model) << 8 | m.address;
    }
    // productId is resolved first because loaderProductId defaults to it, so when neither is given
    // both equal the model.
    if (m.productId < 0) m.productId = m.model;
    if (m.loaderProductId < 0) m.loaderProductId = m.productId;
    return true;
}

// The first pass expands each --config FILE in place, so the file's lines keep their position and
// module indices follow that order. A --config line inside a file is not expanded again, and the
// second pass rejects it as an unknown option.
bool parseArgs(const std::vector<std::string>& argsIn, SimConfig& out, std::string& error) {
    out = SimConfig();
    std::vector<std::string> args;
    for (size_t i = 0; i < argsIn.size(); ++i) {
        if (argsIn[i] == "--config") {
            if (i + 1 >= argsIn.size()) {
                error = "--config needs a file";
                return false;
            }
            if (!readConfigFile(argsIn[++i], args, error)) return false;
        } else {
            args.push_back(argsIn[i]);
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // value consumes the next argument and advances i past it, so whatever follows, even text
        // starting with --, becomes the value.
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "-v" || a == "--verbose") {
            out.verbose = true;
        } else if (a == "--module") {
            if (!value(v)) return false;
            ModuleConfig m;
            // The module count is read before the push because it is the index that sets the
            // default serial.
            if (!parseModuleSpec(v, out.modules.size(), m, error)) return false;
            out.modules.push_back(m);
        } else if (a == "--probe") {
            if (!value(v)) return false;
            out.probeInterface = v;
        } else if (a == "--listen") {
            if (!value(v)) return false;
            out.listenAddress = v;
        } else if (a == "--vendor") {
            if (!value(v)) return false;
            uint64_t n;
            if (!toNumber(v, 0, 0xFFFF, n) || n == 0) {
                error = "bad vendor id: " + v;
                return false;
            }
            out.vendorId = uint16_t(n);
        } else {
            error = "unknown option: " + a;
            return false;
        }
    }
    if (out.modules.empty()) {
        error = "no module given (--module)";
        return false;
    }
    // Because serials are unique, the behind= search below matches at most one module.
    std::set<uint32_t> serials;
    for (const ModuleConfig& m : out.modules) {
        if (!serials.insert(m.serial).second) {
            error = "two modules with one serial number";
            return false;
        }
    }
    // Each behind= must name a module whose own behind is 0, so a chain of routers fails as "names
    // no router". The module may not share that router's address, nor share an address with
    // another module behind the same router.
    for (const ModuleConfig& m : out.modules) {
        if (m.behind == 0) continue;
        bool found = false;
        for (const ModuleConfig& r : out.modules) {
            if (r.serial != m.behind) continue;
            found = r.behind == 0;
            if (r.address == m.address) {
                error = "a module behind a router shares the router's address";
                return false;
            }
        }
        if (!found) {
            error = "behind= names no router with a link of its own";
            return false;
        }
        for (const ModuleConfig& o : out.modules)
            if (&o != &m && o.behind == m.behind && o.address == m.address) {
                error = "two modules behind one router at one address";
                return false;
            }
    }
    return true;
}

}  // namespace modsim
