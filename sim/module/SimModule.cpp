/*
 * Simulates one module's command handling. handle() dispatches each packet by its first byte to
 * the query, debug echo, I2C, upgrade, slot, factory, stream and control handlers, and sends
 * anything else down the UEI path for the system and store commands. Replies go out through send()
 * on the channel the request arrived on, while log lines and module events go to the runtime rt_.
 * Upgrades gather bytes in pending_ with a running sum and write them into flash_ only in the
 * loader. restart() takes the module down and brings it back after rebootDelayMs, taking version
 * and build from a new image's header; counted fault settings in cfg_.faults suppress or spoil
 * chosen replies.
 */
#include "SimModule.h"

#include <cstdio>

#include "BirdWriter.h"
#include "platform/aError.h"
#include "protocol/aProtocol.h"

namespace modsim {

namespace {

enum : uint8_t {
    kCmdSystem = 3,
    kCmdI2C = 8,
    kCmdDebug = 23,
    kCmdQuery = 73,
    kCmdStore = 92,
    kCmdUpgrade = 95,
};

// Upgrade operations, the second byte of an upgrade command; kUpDataUEI arrives with the set bit
// 0x80 added.
enum : uint8_t {
    kUpInit = 0,
    kUpData = 1,
    kUpLoad = 2,
    kUpPrepare = 3,
    kUpSum = 4,
    kUpWrite = 5,
    kUpReboot = 6,
    kUpStatus = 7,
    kUpDataUEI = 10,
};

// Cap of 1 MiB on bytes gathered for one multi-packet value or one pending upgrade piece.
constexpr size_t kBytesLimit = 1u << 20;

// Commands listed here that handle() has not already dispatched are logged and dropped instead of
// being answered as UEI.
bool isNotUEIPayload(uint8_t cmd) {
    switch (cmd) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
        case 9:
        case 23:
        case 24:
        case 73:
        case 94:
        case 95:
        case 173:
        case 175:
            return true;
        default:
            return false;
    }
}

// How a system option's value travels: one byte, a 32-bit word, a multi-packet byte string, or an
// action with no value.
enum class VT { U8, U32, Bytes, Call };
// get and set give the directions the option allows; subindex means a get carries one more byte
// that picks a sub-value.
struct OptionInfo {
    uint8_t option;
    VT type;
    bool get, set, subindex;
};

// Options absent here, such as 5, 17 to 19, 36 and 44, are invalid in both directions.
constexpr OptionInfo kSystemOptions[] = {
    {1, VT::U8, true, false, false},    {2, VT::U8, true, true, false},
    {3, VT::U8, true, true, false},     {4, VT::U8, true, true, false},
    {6, VT::U8, true, true, false},     {7, VT::U32, true, false, false},
    {8, VT::U8, true, false, false},    {9, VT::U32, true, false, false},
    {10, VT::Call, false, true, false}, {11, VT::Call, false, true, false},
    {12, VT::U32, true, false, false},  {13, VT::U8, true, false, false},
    {14, VT::U8, true, false, false},   {15, VT::U8, true, true, false},
    {16, VT::U8, true, false, false},   {20, VT::U8, false, true, false},
    {21, VT::U32, true, false, false},  {22, VT::U32, true, false, false},
    {23, VT::U32, true, false, false},  {24, VT::Call, false, true, false},
    {25, VT::U32, true, false, false},  {26, VT::U32, true, false, false},
    {27, VT::U32, true, false, false},  {28, VT::U32, true, false, false},
    {29, VT::U8, true, false, false},   {30, VT::U8, true, true, false},
    {31, VT::Bytes, true, true, false}, {32, VT::Bytes, true, true, false},
    {33, VT::U32, true, false, false},  {34, VT::U32, true, true, false},
    {35, VT::U32, true, false, false},  {37, VT::Call, false, true, false},
    {38, VT::U8, true, true, false},    {39, VT::U32, true, false, true},
    {40, VT::U32, true, false, false},  {41, VT::U32, true, false, false},
    {42, VT::U8, true, true, false},    {43, VT::U32, true, false, false},
    {45, VT::U32, true, false, false},
};

// Linear search; returns nullptr for an option not in the table.
const OptionInfo* findOption(uint8_t option) {
    for (const OptionInfo& o : kSystemOptions)
        if (o.option == option) return &o;
    return nullptr;
}

// Byte sum in 32 bits, wrapping modulo 2^32; SUM reports it for the pending bytes.
uint32_t sumOf(const uint8_t* b, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += b[i];
    return s;
}

}  // namespace

// bootMs_ starts at construction, and option 22 measures uptime from it; powerConfig_ starts as 16
// zero bytes.
SimModule::SimModule(const ModuleConfig& cfg, Runtime& rt)
    : cfg_(cfg),
      rt_(rt),
      serial_(cfg.serial),
      loader_(cfg.startInLoader),
      version_(cfg.version),
      build_(cfg.build),
      name_(cfg.name),
      heartbeatMs_(cfg.heartbeatMs),
      router_(cfg.address),
      bootMs_(rt.nowMs()),
      powerConfig_(16, 0),
      slots_(cfg.slots, rt, cfg.address, tag()) {}

// Cancels a pending return timer, whose callback captures this, so it cannot run after
// destruction.
SimModule::~SimModule() {
    if (restartTimer_) rt_.cancel(restartTimer_);
}

// The serial number as eight upper-case hex digits prefixes every log line.
std::string SimModule::tag() const {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", serial_);
    return b;
}

// Linear search of attached children by address; returns nullptr if none matches.
SimModule* SimModule::child(uint8_t address) const {
    for (SimModule* c : children_)
        if (c->address() == address) return c;
    return nullptr;
}

void SimModule::handle(const Packet& p, uint64_t ch) {
    // Nothing is answered while the module is down, or for an empty packet.
    if (!up_ || p.size == 0) return;
    // Every command counts toward the silent fault before dispatch, so a silenced command is
    // neither acted on nor answered.
    if (cfg_.faults.silent.hits(++commandCount_)) {
        rt_.log(tag() + ": silent, command not answered " + p.hex());
        return;
    }
    switch (p.data[0]) {
        case kCmdQuery:
            query(p, ch);
            return;
        case kCmdDebug:
            // Debug commands are echoed back unchanged under this module's address.
            send(ch, Packet(cfg_.address, p.data, p.size));
            return;
        case kCmdI2C:
            i2c(p, ch);
            return;
        case kCmdUpgrade:
            upgrade(p, ch);
            return;
        case cmdSLOT:
            slots_.slotRequest(p, ch);
            return;
        case cmdFACTORY:
            slots_.factoryRequest(p, ch);
            return;
        case kCmdStream:
            streams_.request(p, ch);
            return;
        case kCmdSimControl:
            streams_.control(p, ch);
            return;
        default:
            break;
    }
    if (isNotUEIPayload(p.data[0])) {
        rt_.log(tag() + ": ignored command " + std::to_string(p.data[0]));
        return;
    }
    uei(p, ch);
}

void SimModule::linkOpened(uint64_t ch) {
    slots_.linkOpened(ch);
    // A LOAD reply held back by the AfterReconnect fault is sent on the first link opened while
    // the module is up, then forgotten.
    if (loadReplyOwed_ && up_) {
        loadReplyOwed_ = false;
        rt_.log(tag() + ": answering LOAD on the new link");
        send(ch, Packet(cfg_.address, {kCmdUpgrade, kUpLoad}));
    }
}

// An error reply sets bit 0x80 of the index byte and carries the error code as its fourth byte.
void SimModule::sendError(uint64_t ch, uint8_t cmd, uint8_t replyOption, uint8_t index,
                          uint8_t err) {
    send(ch, Packet(cfg_.address, {cmd, replyOption, uint8_t(index | 0x80), err}));
}

// Splits the value into pieces of up to 24 bytes, each ending in a byte that holds a 7-bit
// sequence number plus 0x80 when more follows. A 50-byte value goes out as 24 (0x80), 24 (0x81)
// and 2 (0x02); an empty value still sends one packet with sequence byte 0.
void SimModule::sendBytes(uint64_t ch, uint8_t cmd, uint8_t option, uint8_t index,
                          const std::vector<uint8_t>& value) {
    size_t off = 0;
    uint8_t seq = 0;
    do {
        size_t n = std::min<size_t>(24, value.size() - off);
        Packet r(cfg_.address, {cmd, option, index});
        for (size_t i = 0; i < n; ++i) r.push(value[off + i]);
        off += n;
        r.push(uint8_t((seq & 0x7F) | (off < value.size() ? 0x80 : 0)));
        send(ch, r);
        seq = uint8_t((seq + 1) & 0x7F);
    } while (off < value.size());
}

bool SimModule::collectBytes(const Packet& p, uint64_t ch, uint8_t replyOption, bool& done) {
    done = false;
    uint8_t cmd = p.data[0], option = p.data[1], index = p.data[2] & 0x1F;
    if (p.size < 4) {
        bytes_.active = false;
        sendError(ch, cmd, replyOption, index, aErrShortCommand);
        return false;
    }
    uint8_t seqByte = p.data[p.size - 1];
    uint8_t seq = seqByte & 0x7F;
    bool more = (seqByte & 0x80) != 0;
    bool same =
        bytes_.active && bytes_.cmd == cmd && bytes_.option == option && bytes_.index == index;
    // Sequence 0 always starts a new value and drops any unfinished one; any other piece must
    // continue the same command, option and index with the expected sequence, or the value is
    // abandoned with an error.
    if (seq == 0) {
        bytes_ = Bytes();
        bytes_.active = true;
        bytes_.cmd = cmd;
        bytes_.option = option;
        bytes_.index = index;
    } else if (!same || seq != bytes_.nextSeq) {
        bytes_.active = false;
        sendError(ch, cmd, replyOption, index, aErrPacket);
        return false;
    }
    // The payload lies between the three header bytes and the final sequence byte.
    bytes_.buf.insert(bytes_.buf.end(), p.data + 3, p.data + p.size - 1);
    // Going past 1 MiB abandons the value; the gathered bytes stay in buf until the next sequence
    // 0 resets it.
    if (bytes_.buf.size() > kBytesLimit) {
        bytes_.active = false;
        sendError(ch, cmd, replyOption, index, aErrSize);
        return false;
    }
    // The next piece must carry seq + 1 modulo 128.
    bytes_.nextSeq = uint8_t((seq + 1) & 0x7F);
    if (!more) {
        bytes_.active = false;
        done = true;
    }
    return true;
}

void SimModule::uei(const Packet& p, uint64_t ch) {
    if (p.size < 3) return;
    uint8_t cmd = p.data[0], ob = p.data[1];
    // Bit 0x40 asks for a get, bit 0x80 for a set, and the low six bits give the option.
    bool get = (ob & 0x40) != 0, set = (ob & 0x80) != 0;
    uint8_t option = ob & 0x3F, index = p.data[2] & 0x1F;
    // A set reply carries the option with both top bits set; a get reply carries the bare option.
    uint8_t replyOpt = set ? uint8_t(option | 0xC0) : option;
    // Exactly one of get and set must be asked; neither or both is a parameter error that echoes
    // the raw option byte.
    if (get == set) {
        sendError(ch, cmd, ob, index, aErrParam);
        return;
    }
    if (cmd == kCmdStore) {
        storeRequest(p, ch);
        return;
    }
    if (cmd != kCmdSystem) {
        sendError(ch, cmd, replyOpt, index, aErrInvalidEntity);
        return;
    }
    if (index != 0) {
        sendError(ch, cmd, replyOpt, index, aErrIndexRange);
        return;
    }
    if (get)
        systemGet(option, p, ch);
    else
        systemSet(option, p, ch);
}

// Only sets of options 0 to 2 are accepted, with a four-byte target word that must equal 0x300,
// the system command at index 0. Option 1 restores the configured name, and the others only
// acknowledge.
void SimModule::storeRequest(const Packet& p, uint64_t ch) {
    uint8_t option = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
    uint8_t replyOpt = uint8_t(option | 0xC0);
    if (!(p.data[1] & 0x80) || option > 2) {
        sendError(ch, kCmdStore, (p.data[1] & 0x80) ? replyOpt : option, index, aErrInvalidOption);
        return;
    }
    if (p.size != 7) {
        sendError(ch, kCmdStore, replyOpt, index, aErrSize);
        return;
    }
    uint32_t target = get32(p.data + 3);
    if ((target >> 8) != kCmdSystem || (target & 0xFF) != 0) {
        sendError(ch, kCmdStore, replyOpt, index, aErrInvalidEntity);
        return;
    }
    if (option == 1) name_ = cfg_.name;
    send(ch, Packet(cfg_.address, {kCmdStore, replyOpt, index}));
}

void SimModule::systemGet(uint8_t option, const Packet& p, uint64_t ch) {
    const OptionInfo* info = findOption(option);
    if (!info || !info->get) {
        sendError(ch, kCmdSystem, option, 0, aErrInvalidOption);
        return;
    }
    // Byte-string options answer in several packets: 32 sends the name, 31 the power
    // configuration.
    if (info->type == VT::Bytes) {
        if (option == 32)
            sendBytes(ch, kCmdSystem, option, 0, std::vector<uint8_t>(name_.begin(), name_.end()));
        else
            sendBytes(ch, kCmdSystem, option, 0, powerConfig_);
        return;
    }
    uint8_t sub = 0;
    // Only option 39 has a subindex; the packet must then be exactly four bytes, and subindex 0 to
    // 3 picks a word of cfg_.uid.
    if (info->subindex) {
        if (p.size != 4) {
            sendError(ch, kCmdSystem, option, 0, aErrSize);
            return;
        }
        sub = p.data[3];
        if (sub > 3) {
            sendError(ch, kCmdSystem, option, 0, aErrIndexRange);
            return;
        }
    }
    // Uptime for option 22 in whole seconds; 2500 ms after boot reports 2.
    uint64_t upMs = rt_.nowMs() - bootMs_;
    uint32_t v = 0;
    switch (option) {
        case 1:
            v = cfg_.address;
            break;
        case 2:
            v = router_;
            break;
        case 3:
            // The heartbeat is reported in tenths of a second and capped at 255; 1500 ms gives 15.
            v = std::min<uint32_t>(255, heartbeatMs_ / 100);
            break;
        case 4:
            v = led_;
            break;
        case 6:
            v = bootSlot_;
            break;
        case 7:
            v = version_;
            break;
        case 8:
            v = cfg_.model;
            break;
        case 9:
            v = serial_;
            break;
        case 12:
            v = 5020000;
            break;  // input voltage, microvolts
        case 13:
            v = 0;
            break;
        case 14:
            v = cfg_.address;
            break;
        case 15:
            v = swOffset_;
            break;
        case 16:
            v = router_;
            break;
        case 21:
            v = 410000;
            break;  // input current, microamps
        case 22:
            v = uint32_t(upMs / 1000);
            break;
        case 23:
            v = 41500000;
            break;  // temperatures, micro-degrees Celsius
        case 25:
            v = 12010000;
            break;
        case 26:
            v = 250000;
            break;
        case 27:
            v = 36250000;
            break;
        case 28:
            v = 21000000;
            break;
        case 29:
            v = 1;
            break;
        case 30:
            v = powerBehavior_;
            break;
        case 33:
            v = 15000000;
            break;
        case 34:
            v = powerLimitMax_;
            break;
        case 35:
            v = 0;
            break;
        case 38:
            v = linkInterface_;
            break;
        case 39:
            v = cfg_.uid[sub];
            break;
        case 40:
            v = 3;
            break;
        case 41:
            v = 0;
            break;
        case 42:
            v = ledMax_;
            break;
        case 43:
            v = build_;
            break;
        case 45:
            v = cfg_.features;
            break;
        default:
            break;
    }
    // The value is sent as one byte or a 32-bit word as the table says; Call options never reach
    // here, since none of them allows a get.
    Packet r(cfg_.address, {kCmdSystem, option, 0});
    if (info->type == VT::U8)
        r.push(uint8_t(v));
    else
        r.push32(v);
    send(ch, r);
}

void SimModule::systemSet(uint8_t option, const Packet& p, uint64_t ch) {
    const OptionInfo* info = findOption(option);
    uint8_t replyOpt = uint8_t(option | 0xC0);
    if (!info || !info->set) {
        sendError(ch, kCmdSystem, replyOpt, 0, aErrInvalidOption);
        return;
    }
    if (info->type == VT::Bytes) {
        bool done = false;
        if (collectBytes(p, ch, replyOpt, done) && done) {
            std::vector<uint8_t> value;
            value.swap(bytes_.buf);
            systemBytesSet(option, value, ch);
        }
        return;
    }
    // A set must carry exactly the value's size after the three header bytes; Call options carry
    // none, so a reset through option 11 is a three-byte packet.
    size_t want = info->type == VT::U8 ? 1 : info->type == VT::U32 ? 4 : 0;
    if (size_t(p.size - 3) != want) {
        sendError(ch, kCmdSystem, replyOpt, 0, aErrSize);
        return;
    }
    uint32_t v = want == 1 ? p.data[3] : want == 4 ? get32(p.data + 3) : 0;
    Packet ack(cfg_.address, {kCmdSystem, replyOpt, 0});
    switch (option) {
        case 2:
            router_ = uint8_t(v);
            break;
        case 3:
            // Stored as milliseconds from tenths of a second; the ack goes out before
            // HeartbeatChanged is raised, and the return prevents a second ack.
            heartbeatMs_ = v * 100;
            send(ch, ack);
            rt_.event(*this, ModuleEvent::HeartbeatChanged);
            return;
        case 4:
            led_ = uint8_t(v);
            break;
        case 6:
            bootSlot_ = uint8_t(v);
            break;
        case 10:
            break;
        case 11:
            // Reset acknowledges before restart(false) marks the module down; false keeps the
            // running version and build.
            send(ch, ack);
            rt_.log(tag() + ": reset");
            restart(false);
            return;
        case 15:
            swOffset_ = uint8_t(v);
            break;
        case 20:
            // Routing accepts only 0 or 1.
            if (v > 1) {
                sendError(ch, kCmdSystem, replyOpt, 0, aErrParam);
                return;
            }
            routed_ = v == 1;
            rt_.log(tag() + (routed_ ? ": routing to the host" : ": routing off"));
            break;
        case 24:
            break;
        case 30:
            powerBehavior_ = uint8_t(v);
            break;
        case 34:
            powerLimitMax_ = v;
            break;
        case 37:
            // Restores the name and LED settings to their defaults and leaves every other option
            // as it is.
            name_ = cfg_.name;
            led_ = 1;
            ledMax_ = 255;
            break;
        case 38:
            linkInterface_ = uint8_t(v);
            break;
        case 42:
            ledMax_ = uint8_t(v);
            break;
        default:
            break;
    }
    send(ch, ack);
}

// The name may be up to 32 bytes; the power configuration must be a multiple of four bytes, up to
// 64, and empty is allowed.
void SimModule::systemBytesSet(uint8_t option, const std::vector<uint8_t>& value, uint64_t ch) {
    uint8_t replyOpt = uint8_t(option | 0xC0);
    if (option == 32) {
        if (value.size() > 32) {
            sendError(ch, kCmdSystem, replyOpt, 0, aErrSize);
            return;
        }
        name_.assign(value.begin(), value.end());
    } else {
        if (value.size() % 4 != 0 || value.size() > 64) {
            sendError(ch, kCmdSystem, replyOpt, 0, aErrSize);
            return;
        }
        powerConfig_ = value;
    }
    send(ch, Packet(cfg_.address, {kCmdSystem, replyOpt, 0}));
}

// Answers the capability query with an error code, aErrNone when the command, option and index
// allow the asked direction. flags may use only bits 0x40 and 0x80, not both; with neither set,
// only existence is checked.
uint8_t SimModule::hasUEI(uint8_t cmd, uint8_t option, uint8_t index, uint8_t flags) const {
    bool wantGet = (flags & 0x40) != 0, wantSet = (flags & 0x80) != 0;
    if ((flags & 0x3F) != 0 || (wantGet && wantSet)) return aErrParam;
    switch (cmd) {
        case kCmdSystem: {
            if (index != 0) return aErrIndexRange;
            const OptionInfo* info = findOption(option);
            if (!info || (wantGet && !info->get) || (wantSet && !info->set))
                return aErrInvalidOption;
            return aErrNone;
        }
        case kCmdUpgrade:
            if (index != 0) return aErrIndexRange;
            // Upgrade exposes only the UEI data option, and only when ueiBytes is configured and
            // no get is asked.
            if (option == kUpDataUEI)
                return (cfg_.ueiBytes && !wantGet) ? aErrNone : aErrInvalidOption;
            return aErrInvalidOption;
        case kCmdStore:
            if (index != 0) return aErrIndexRange;
            return (option <= 2 && !wantGet) ? aErrNone : aErrInvalidOption;
        default:
            return aErrInvalidEntity;
    }
}

void SimModule::query(const Packet& p, uint64_t ch) {
    if (p.size < 2) return;
    uint8_t q = p.data[1];
    // A reply echoes the request and appends the result; a wrong length instead echoes at most 27
    // bytes followed by aErrSize.
    Packet r(cfg_.address, p.data, p.size);
    auto expect = [&](uint8_t n) {
        if (p.size == n) return true;
        Packet e(cfg_.address, p.data, std::min<size_t>(p.size, 27));
        e.push(aErrSize);
        send(ch, e);
        return false;
    };
    switch (q) {
        case 255:
            if (!expect(2)) return;
            r.push32(build_);
            break;
        // Query 1 asks about one UEI: data bytes 2 to 5 are command, option, index and flags,
        // answered by hasUEI.
        case 1:
            if (!expect(6)) return;
            r = Packet(cfg_.address, p.data, 5);
            r.push(hasUEI(p.data[2], p.data[3], p.data[4], p.data[5]));
            break;
        case 4: {
            if (!expect(3)) return;
            uint8_t c = p.data[2];
            bool known = c == kCmdSystem || c == kCmdUpgrade || c == kCmdStore || c == kCmdDebug ||
                         c == kCmdQuery || c == kCmdI2C;
            r.push(known ? 1 : 0);
            break;
        }
        // Query 5 reports index 0 of three commands as present and nothing else.
        case 5: {
            if (!expect(4)) return;
            uint8_t c = p.data[2];
            bool known = c == kCmdSystem || c == kCmdUpgrade || c == kCmdI2C;
            r.push(known && p.data[3] == 0 ? 1 : 0);
            break;
        }
        case 6:
            if (!expect(4)) return;
            r.push(0);
            break;
        default:
            // An unknown query gets aErrInvalidOption appended, after truncating the echo so the
            // error byte fits within kMaxData.
            if (r.size >= kMaxData) r.size = kMaxData - 1;
            r.push(aErrInvalidOption);
            break;
    }
    send(ch, r);
}

// Only a child's presence on the bus is simulated: bit 0 of the address byte selects a read, the
// rest picks the child, and reads return zero bytes.
void SimModule::i2c(const Packet& p, uint64_t ch) {
    if (p.size < 4) return;
    uint8_t index = p.data[1], addr = p.data[2];
    auto reply = [&](uint8_t count, uint8_t status) {
        Packet r(cfg_.address, {kCmdI2C, index, addr, count, status});
        for (uint8_t i = 0; i < count; ++i) r.push(0);
        send(ch, r);
    };
    if (p.size == 4 && addr == 1) {  // pull-up
        reply(0, 0);
        return;
    }
    if (index != 0) {
        reply(0, 0x80 | aErrIndexRange);
        return;
    }
    if (p.size < 5) {
        reply(0, 0x80 | aErrShortCommand);
        return;
    }
    uint8_t length = p.data[3];
    bool read = (addr & 1) != 0;
    SimModule* target = child(uint8_t(addr & 0xFE));
    if (read) {
        // A read must be exactly five bytes and ask for at most 23 bytes; address 0x11 reads child
        // 0x10, which answers with length zeros.
        if (p.size != 5 || length > 23) {
            reply(0, 0x80 | aErrSize);
        } else if (!target) {
            reply(0, 0x80 | aErrIO);
        } else {
            reply(length, 0);
        }
        return;
    }
    // A write carries exactly length bytes after its four-byte header; a missing child gets an I/O
    // error, and the attempt is logged either way.
    if (p.size != 5 + length) {
        reply(0, 0x80 | aErrSize);
        return;
    }
    reply(0, target ? 0 : (0x80 | aErrIO));
    char b[64];
    std::snprintf(b, sizeof b, ": I2C write to 0x%02X %s", addr,
                  target ? "acknowledged" : "not acknowledged");
    rt_.log(tag() + b);
}

void SimModule::upgrade(const Packet& p, uint64_t ch) {
    if (p.size < 2) return;
    uint8_t op = p.data[1];
    const Faults& f = cfg_.faults;
    auto status = [&](uint8_t s) { return Packet(cfg_.address, {kCmdUpgrade, kUpStatus, s}); };
    // UEI data arrives as a multi-packet set; only a complete value is acted on, and it is
    // appended to pending_ in the same way as DATA bytes.
    if (op == (kUpDataUEI | 0x80)) {
        uint8_t replyOpt = kUpDataUEI | 0xC0;
        uint8_t index = p.data[2] & 0x1F;
        bool done = false;
        if (!collectBytes(p, ch, replyOpt, done) || !done) return;
        std::vector<uint8_t> value;
        value.swap(bytes_.buf);
        // Without ueiBytes the whole value is still gathered before it is refused.
        if (!cfg_.ueiBytes) {
            sendError(ch, kCmdUpgrade, replyOpt, index, aErrInvalidOption);
            return;
        }
        // UEI data and plain DATA share dataCount_, so the noData fault counts both kinds.
        ++dataCount_;
        if (f.noData.hits(dataCount_)) {
            rt_.log(tag() + ": fault: no reply to UEI data");
            return;
        }
        pending_.insert(pending_.end(), value.begin(), value.end());
        pendingSum_ += sumOf(value.data(), value.size());
        send(ch, Packet(cfg_.address, {kCmdUpgrade, replyOpt, index}));
        return;
    }
    switch (op) {
        // INIT discards pending bytes and the prepared state, and reports the load base.
        case kUpInit: {
            pending_.clear();
            pendingSum_ = 0;
            prepared_ = false;
            Packet r(cfg_.address, {kCmdUpgrade, kUpInit});
            r.push32(cfg_.loadBase);
            send(ch, r);
            return;
        }
        case kUpData: {
            if (p.size < 3) return;
            ++dataCount_;
            // n is the payload after the command and operation bytes; the ack echoes it, while the
            // shortAck fault reports one less.
            uint8_t n = uint8_t(p.size - 2);
            if (f.noData.hits(dataCount_)) {
                rt_.log(tag() + ": fault: no reply to DATA " + std::to_string(dataCount_));
                return;
            }
            if (f.shortAck.hits(dataCount_)) {
                rt_.log(tag() + ": fault: short acknowledgement of DATA " +
                        std::to_string(dataCount_));
                send(ch, Packet(cfg_.address, {kCmdUpgrade, kUpData, uint8_t(n - 1)}));
                return;
            }
            // A piece that would pass 1 MiB is refused by acknowledging zero bytes, and nothing is
            // stored.
            if (pending_.size() + n > kBytesLimit) {
                send(ch, Packet(cfg_.address, {kCmdUpgrade, kUpData, 0}));
                return;
            }
            pending_.insert(pending_.end(), p.data + 2, p.data + p.size);
            pendingSum_ += sumOf(p.data + 2, n);
            send(ch, Packet(cfg_.address, {kCmdUpgrade, kUpData, n}));
            return;
        }
        case kUpPrepare: {
            if (p.size != 7) {
                send(ch, status(1));
                return;
            }
            ++prepareCount_;
            if (f.noPrepare.hits(prepareCount_)) {
                rt_.log(tag() + ": fault: no reply to PREPARE " + std::to_string(prepareCount_));
                return;
            }
            // Bytes 3 to 6 set where the next WRITE goes; the first PREPARE in the loader also
            // records where the new image starts, which applyImage() reads after reboot.
            writeAddress_ = get32(p.data + 3);
            prepared_ = true;
            pending_.clear();
            pendingSum_ = 0;
            if (loader_ && !imageStartSet_) {
                imageStartSet_ = true;
                imageStart_ = writeAddress_;
            }
            Packet r = status(0);
            r.push16(cfg_.blockSize);
            send(ch, r);
            return;
        }
        case kUpSum: {
            ++sumCount_;
            // The sum covers bytes pending since the last INIT, PREPARE, WRITE or LOAD; the badSum
            // fault adds one.
            uint32_t s = pendingSum_;
            if (f.badSum.hits(sumCount_)) {
                rt_.log(tag() + ": fault: wrong sum for SUM " + std::to_string(sumCount_));
                s += 1;
            }
            Packet r = status(0);
            r.push32(s);
            send(ch, r);
            return;
        }
        case kUpWrite: {
            if (p.size != 4) {
                send(ch, status(1));
                return;
            }
            ++writeCount_;
            if (f.noWrite.hits(writeCount_)) {
                rt_.log(tag() + ": fault: no reply to WRITE " + std::to_string(writeCount_));
                return;
            }
            uint16_t count = get16(p.data + 2);
            // The count must match the pending bytes exactly; writeAddress_ then advances, so
            // after PREPARE at 0x1000 a 256-byte WRITE leaves the next at 0x1100.
            bool ok = loader_ && prepared_ && count == pending_.size() && count > 0;
            if (ok) {
                flash_.write(writeAddress_, pending_.data(), count);
                char b[80];
                std::snprintf(b, sizeof b, ": wrote %u bytes at %08X", unsigned(count),
                              writeAddress_);
                rt_.log(tag() + b);
                dumpFlashWritten(writeAddress_, count);
                writeAddress_ += count;
            } else {
                rt_.log(tag() + ": WRITE refused (" +
                        (loader_ ? "count differs from the piece" : "not in the loader") + ")");
            }
            // Pending bytes are dropped whether or not the write succeeded.
            pending_.clear();
            pendingSum_ = 0;
            Packet r = status(ok ? 0 : 1);
            if (f.slowFlashMs > 0) {
                // slowFlashMs delays only the status reply; the lambda captures the packet by
                // value.
                rt_.after(f.slowFlashMs, [this, ch, r] { send(ch, r); });
            } else {
                send(ch, r);
            }
            return;
        }
        case kUpLoad: {
            // LOAD takes the pending bytes as the loader image and enters the loader; its reply
            // goes out now, stays owed until the next link with AfterReconnect, or is not sent for
            // any other load fault.
            loaderImage_ = pending_;
            pending_.clear();
            pendingSum_ = 0;
            prepared_ = false;
            imageStartSet_ = false;
            loader_ = true;
            rt_.log(tag() + ": loader started (" + std::to_string(loaderImage_.size()) + " bytes)");
            if (f.load == LoadFault::None)
                send(ch, Packet(cfg_.address, {kCmdUpgrade, kUpLoad}));
            else if (f.load == LoadFault::AfterReconnect)
                loadReplyOwed_ = true;
            rt_.event(*this, ModuleEvent::LoaderStarted);
            return;
        }
        case kUpReboot:
            if (f.noReboot) {
                rt_.log(tag() + ": fault: REBOOT ignored");
                return;
            }
            rt_.log(tag() + ": reboot");
            restart(true);
            return;
        default:
            rt_.log(tag() + ": ignored upgrade option " + std::to_string(op));
            return;
    }
}

void SimModule::dumpFlash() {
    if (cfg_.flashPath.empty()) return;
    std::string err;
    if (!flash_.dump(cfg_.flashPath, err)) rt_.log(tag() + ": flash dump failed: " + err);
}

void SimModule::dumpFlashWritten(uint32_t address, size_t count) {
    if (cfg_.flashPath.empty()) return;
    std::string err;
    if (!flash_.dumpWritten(cfg_.flashPath, address, count, err))
        rt_.log(tag() + ": flash dump failed: " + err);
}

// Reads the header where the first PREPARE in the loader pointed and, if ReadTestFirmwareHeader
// accepts it, takes version and build from it.
void SimModule::applyImage() {
    if (!imageStartSet_) {
        rt_.log(tag() + ": no firmware written; version and build unchanged");
        return;
    }
    std::vector<uint8_t> head = flash_.read(imageStart_, TEST_IMAGE_HEADER_SIZE);
    uint32_t v, b;
    char line[96];
    if (ReadTestFirmwareHeader(head.data(), head.size(), &v, &b)) {
        version_ = v;
        build_ = b;
        std::snprintf(line, sizeof line, ": running image at %08X: version %08X build %u",
                      imageStart_, v, b);
    } else {
        std::snprintf(line, sizeof line, ": no image header at %08X; version and build unchanged",
                      imageStart_);
    }
    rt_.log(tag() + line);
}

// Brings the module up directly in the loader, dropping any pending return and transfer state,
// without raising an Up event.
void SimModule::bootLoader() {
    if (restartTimer_) rt_.cancel(restartTimer_);
    restartTimer_ = 0;
    bytes_ = Bytes();
    pending_.clear();
    pendingSum_ = 0;
    prepared_ = false;
    imageStartSet_ = false;
    loadReplyOwed_ = false;
    loader_ = true;
    routed_ = false;
    up_ = true;
    bootMs_ = rt_.nowMs();
    rt_.log(tag() + ": loader started from RAM");
}

// Takes the module down at once and clears transfer, slot and stream state, then schedules its
// return after rebootDelayMs. With runNewImage it also dumps flash and, if the module was in the
// loader, applies the image header on return; either way the module comes back outside the loader.
void SimModule::restart(bool runNewImage) {
    up_ = false;
    routed_ = false;
    bytes_ = Bytes();
    pending_.clear();
    pendingSum_ = 0;
    prepared_ = false;
    loadReplyOwed_ = false;
    slots_.restart();
    streams_.reset();
    if (runNewImage) dumpFlash();
    rt_.event(*this, ModuleEvent::Down);
    // Under noReturn no timer is scheduled, so the module stays down unless bootLoader() brings it
    // up.
    if (runNewImage && cfg_.faults.noReturn) {
        rt_.log(tag() + ": fault: never comes back");
        return;
    }
    // An earlier timer is cancelled so that only one return is ever pending.
    if (restartTimer_) rt_.cancel(restartTimer_);
    restartTimer_ = rt_.after(cfg_.rebootDelayMs, [this, runNewImage] {
        restartTimer_ = 0;
        if (runNewImage && loader_) applyImage();
        loader_ = false;
        imageStartSet_ = false;
        up_ = true;
        bootMs_ = rt_.nowMs();
        rt_.log(tag() + ": up");
        rt_.event(*this, ModuleEvent::Up);
    });
}

}  // namespace modsim
