/*
 * Serves one module's cmdSLOT and cmdFACTORY requests against a private copy of its SlotConfig.
 * Each slot request is counted, and the count may make it one that is lost. A request that is not
 * lost is dispatched on its operation byte. Open slots are tracked in handles_, where each handle
 * ties a slot to the link that opened it, a read position and the bytes written so far; closing a
 * write handle commits those bytes. Factory requests share the single transfer_, which a
 * FIRST-flagged request starts and factoryClose ends after checking the byte count. Every commit
 * and every handle change rewrites the state file through saveState, and loadState reads that file
 * once, in the constructor.
 */
#include "Slots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SimModule.h"
#include "platform/aError.h"
#include "protocol/aProtocol.h"

namespace modsim {

namespace {

// An error reply sets the top bit of the operation byte (or of the factory option byte). kOpMask
// takes the operation out of a request byte whatever its top bit holds.
constexpr uint8_t kErrorFlag = 0x80;
constexpr uint8_t kOpMask = 0x7F;
// A factory request byte carries the option in its low four bits and flags above them. Only the
// FIRST and WRITE flags are accepted; the close byte is compared as a whole.
constexpr uint8_t kFactoryOptionMask = 0x0F;
constexpr uint8_t kFactoryFlags = aPROTO_FACTORY_FIRST | aPROTO_FACTORY_WRITE;
// The most data bytes in one factory read reply.
constexpr size_t kFactoryChunk = 26;
constexpr uint8_t kCloseLength = 4;  // 94, 0x20, total (16 bits)

// Byte sum modulo 256, e.g. 0xF0 + 0x20 = 0x110, giving 0x10. It is the checksum returned in a
// write acknowledgement.
uint8_t sum8(const uint8_t* bytes, size_t count) {
    unsigned s = 0;
    for (size_t i = 0; i < count; ++i) s += bytes[i];
    return uint8_t(s);
}

// Two uppercase digits per byte; an empty vector gives an empty string, which is how saveState
// writes an empty slot.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Accepts digits of either case and rejects an odd length or any other character. On failure `out`
// may hold part of the result, so callers use it only when this returns true. Empty text succeeds
// with an empty `out`.
bool unhex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t j = i; j < i + 2; ++j) {
            const char c = text[j];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out.push_back(uint8_t(v));
    }
    return true;
}

// A slot as "store:slot" for log lines, e.g. "1:7".
std::string where(uint8_t store, uint8_t slot) {
    return std::to_string(store) + ":" + std::to_string(slot);
}

}  // namespace

Slots::Slots(const SlotConfig& config, Runtime& rt, uint8_t address, std::string tag)
    : cfg_(config), rt_(rt), address_(address), tag_(std::move(tag)), handles_(config.handles) {
    applySlotDefaults(cfg_);
    loadState();
}

void Slots::send(uint64_t ch, const Packet& p) {
    rt_.sendOn(ch, p);
}

void Slots::log(const std::string& line) {
    rt_.log(tag_ + ": " + line);
}

// --- Store slots ---

void Slots::slotRequest(const Packet& p, uint64_t ch) {
    // The counter is bumped before the check, so the first request is number 1. A lost request
    // gets no reply and changes nothing else, not even opens_ or writes_.
    if (cfg_.slotLost.hits(++slotRequests_)) {
        log("fault: slot request " + std::to_string(slotRequests_) + " lost");
        return;
    }
    // Dropped without a reply because slotError echoes data byte 1, which such a packet lacks.
    if (p.size < 2) return;  // no operation to answer
    switch (p.data[1]) {
        case slotCapacity:
        case slotSize:
            valueRequest(p, ch);
            return;
        case slotOpenRead:
        case slotOpenWrite:
            open(p, ch);
            return;
        case slotRead:
            read(p, ch);
            return;
        case slotWrite:
            write(p, ch);
            return;
        case slotClose:
            close(p, ch);
            return;
        default:
            slotError(ch, p, aErrInvalidOption);
            return;
    }
}

// The reply is cmdSLOT, op|0x80, the echoed bytes, then the code. Operations numbered from
// slotCapacity to slotOpenWrite echo two bytes (store, slot); the others echo one (the handle). A
// byte the request lacks is echoed as 0. Example: a read on handle 3 in the wrong mode gives
// {cmdSLOT, slotRead|0x80, 3, aErrMode}.
void Slots::slotError(uint64_t ch, const Packet& p, uint8_t code) {
    const uint8_t op = p.data[1] & kOpMask;
    Packet r(address_, {cmdSLOT, uint8_t(op | kErrorFlag)});
    const size_t echoed = op >= slotCapacity && op <= slotOpenWrite ? 2 : 1;
    for (size_t i = 0; i < echoed; ++i) r.push(p.size > 2 + i ? p.data[2 + i] : 0);
    r.push(code);
    send(ch, r);
}

void Slots::valueRequest(const Packet& p, uint64_t ch) {
    // Requires exactly the operation, store and slot; the reply echoes them and adds a 16-bit
    // value.
    if (p.size != 4) return slotError(ch, p, aErrSize);
    const auto it = cfg_.slots.find({p.data[2], p.data[3]});
    if (it == cfg_.slots.end()) return slotError(ch, p, aErrIndexRange);
    Packet r(address_, {cmdSLOT, p.data[1], p.data[2], p.data[3]});
    // Content sizes fit in 16 bits because writes and loaded state are both held to the slot's
    // uint16_t capacity.
    r.push16(p.data[1] == slotCapacity ? it->second.capacity
                                       : uint16_t(it->second.contents.size()));
    send(ch, r);
}

void Slots::open(const Packet& p, uint64_t ch) {
    // Counted before any check, so the Nth open counts malformed and unknown-slot opens too.
    ++opens_;
    if (p.size != 4) return slotError(ch, p, aErrSize);
    const uint8_t store = p.data[2], slot = p.data[3];
    const bool forWriting = p.data[1] == slotOpenWrite;
    if (cfg_.slots.find({store, slot}) == cfg_.slots.end()) return slotError(ch, p, aErrIndexRange);
    // The refusal applies only to an open that gets this far. If the Nth open was already rejected
    // above, no open is refused for it.
    if (cfg_.openFails.hits(opens_)) {
        log("fault: open " + std::to_string(opens_) + " of slot " + where(store, slot) +
            " refused");
        return slotError(ch, p, aErrIO);
    }
    // Any open handle on the same slot makes the slot busy, whatever its mode; otherwise the
    // lowest closed handle is taken. free == handles_.size() means none has been found yet.
    size_t free = handles_.size();
    for (size_t h = 0; h < handles_.size(); ++h) {
        const Handle& o = handles_[h];
        if (o.open && o.store == store && o.slot == slot) return slotError(ch, p, aErrBusy);
        if (!o.open && free == handles_.size()) free = h;
    }
    if (free == handles_.size()) return slotError(ch, p, aErrResource);
    Handle& h = handles_[free];
    // Resetting clears the position and pending bytes left from the handle's last use.
    h = Handle();
    h.open = true;
    h.write = forWriting;
    h.store = store;
    h.slot = slot;
    h.channel = ch;
    log("slot " + where(store, slot) + " opened for " + (forWriting ? "writing" : "reading") +
        ", handle " + std::to_string(free));
    // Saved before the reply, so the state file already lists the handle when the host learns of
    // it.
    saveState();
    send(ch, Packet(address_, {cmdSLOT, p.data[1], store, slot, uint8_t(free)}));
}

Slots::Handle* Slots::handleOf(const Packet& p, uint64_t ch) {
    if (p.size < 3) {
        slotError(ch, p, aErrShortCommand);
        return nullptr;
    }
    const uint8_t h = p.data[2];
    if (h >= handles_.size() || !handles_[h].open) {
        slotError(ch, p, aErrParam);
        return nullptr;
    }
    return &handles_[h];
}

void Slots::read(const Packet& p, uint64_t ch) {
    Handle* h = handleOf(p, ch);
    if (h == nullptr) return;
    // The handle is checked first, so a bad handle is reported as aErrParam even when the length
    // is also wrong.
    if (p.size != 3) return slotError(ch, p, aErrSize);
    if (h->write) return slotError(ch, p, aErrMode);
    // operator[] finds the existing entry here, since open accepts only slots present in
    // cfg_.slots.
    const std::vector<uint8_t>& contents = cfg_.slots[{h->store, h->slot}].contents;
    // An empty slot answers its very first read with aErrEOF.
    if (h->position >= contents.size()) return slotError(ch, p, aErrEOF);
    // Example: with 60 bytes and readChunk 25, reads return 25, 25 and 10 bytes, and the fourth
    // read gets aErrEOF.
    const size_t n = std::min<size_t>(cfg_.readChunk, contents.size() - h->position);
    Packet r(address_, {cmdSLOT, slotRead, p.data[2]});
    for (size_t i = 0; i < n; ++i) r.push(contents[h->position + i]);
    h->position += n;
    send(ch, r);
}

void Slots::write(const Packet& p, uint64_t ch) {
    Handle* h = handleOf(p, ch);
    if (h == nullptr) return;
    if (h->write == false) return slotError(ch, p, aErrMode);
    // The data follows the handle byte; handleOf has already ensured at least three bytes.
    const size_t n = p.size - 3u;
    if (n == 0 || n > aPROTO_SLOT_WRITE_MAX) return slotError(ch, p, aErrSize);
    // Capacity bounds the total across all writes on this handle. An overrun leaves pending
    // unchanged and the handle open.
    if (h->pending.size() + n > cfg_.slots[{h->store, h->slot}].capacity)
        return slotError(ch, p, aErrOverrun);
    h->pending.insert(h->pending.end(), p.data + 3, p.data + p.size);
    // The sum covers only this packet's data, not the whole pending copy.
    uint8_t sum = sum8(p.data + 3, n);
    // writes_ counts only writes that passed every check.
    if (cfg_.badChecksum.hits(++writes_)) {
        log("fault: write " + std::to_string(writes_) + " acknowledged with a wrong checksum");
        ++sum;
    }
    send(ch, Packet(address_, {cmdSLOT, slotWrite, p.data[2], sum}));
}

void Slots::close(const Packet& p, uint64_t ch) {
    Handle* h = handleOf(p, ch);
    if (h == nullptr) return;
    if (p.size != 3) return slotError(ch, p, aErrSize);
    SlotArea& area = cfg_.slots[{h->store, h->slot}];
    // A write handle replaces the contents outright with its pending copy, so opening for writing
    // and closing at once empties the slot. A read handle commits nothing.
    if (h->write) area.contents = h->pending;
    log("slot " + where(h->store, h->slot) + " handle " + std::to_string(p.data[2]) + " closed" +
        (h->write ? ", " + std::to_string(area.contents.size()) + " bytes written" : ""));
    *h = Handle();
    saveState();
    // The final 0 is the success status.
    send(ch, Packet(address_, {cmdSLOT, slotClose, p.data[2], 0}));
}

// Handles belong to the channel they were opened on. Those of other channels are reset, losing
// their pending bytes, and the state is saved only if one was reset.
void Slots::linkOpened(uint64_t ch) {
    bool changed = false;
    for (size_t i = 0; i < handles_.size(); ++i) {
        if (handles_[i].open && handles_[i].channel != ch) {
            log("handle " + std::to_string(i) + " dropped with its link");
            handles_[i] = Handle();
            changed = true;
        }
    }
    if (changed) saveState();
}

// Slot and factory contents are kept; only handles and the transfer go.
void Slots::restart() {
    for (Handle& h : handles_) h = Handle();
    transfer_ = Transfer();
    saveState();
}

// --- Factory data ---

void Slots::factoryError(uint64_t ch, uint8_t option, uint8_t code) {
    // The reply is cmdFACTORY, option|0x80, code. Option 0 is used where none is known.
    send(ch, Packet(address_, {cmdFACTORY, uint8_t(option | kErrorFlag), code}));
}

void Slots::factoryRequest(const Packet& p, uint64_t ch) {
    // Counted like slot requests: the first is number 1, and a lost one changes nothing.
    if (cfg_.factoryLost.hits(++factoryRequests_)) {
        log("fault: factory request " + std::to_string(factoryRequests_) + " lost");
        return;
    }
    if (p.size < 2) return factoryError(ch, 0, aErrShortCommand);
    const uint8_t flags = p.data[1] & uint8_t(~kFactoryOptionMask);
    const uint8_t option = p.data[1] & kFactoryOptionMask;
    // Checked before the flag test, since the close byte as a whole need not parse as flags and an
    // option.
    if (p.data[1] == aPROTO_FACTORY_CLOSE) return factoryClose(p, ch);
    if ((flags & ~kFactoryFlags) != 0) return factoryError(ch, option, aErrParam);
    const auto it = cfg_.factory.find(option);
    if (it == cfg_.factory.end()) return factoryError(ch, option, aErrInvalidOption);
    const bool first = (flags & aPROTO_FACTORY_FIRST) != 0;
    const bool writing = (flags & aPROTO_FACTORY_WRITE) != 0;
    // A FIRST request discards any transfer in progress, including write data not yet committed.
    // Every later request must match the direction and option of the transfer it continues.
    if (first) {
        transfer_ = Transfer();
        transfer_.active = true;
        transfer_.write = writing;
        transfer_.option = option;
    } else if (!transfer_.active || transfer_.write != writing || transfer_.option != option) {
        return factoryError(ch, option, aErrMode);
    }
    if (writing) {
        const size_t n = p.size - 2u;
        if (n == 0) return factoryError(ch, option, aErrSize);
        // Unlike a slot write, an overrun abandons the whole transfer.
        if (transfer_.pending.size() + n > it->second.capacity) {
            transfer_ = Transfer();
            return factoryError(ch, option, aErrOverrun);
        }
        transfer_.pending.insert(transfer_.pending.end(), p.data + 2, p.data + p.size);
        // A write is acknowledged with just the command and option.
        send(ch, Packet(address_, {cmdFACTORY, option}));
        return;
    }
    // A read request is exactly two bytes. At the end of the data the reply carries no bytes
    // rather than an error; e.g. 60 bytes read as 26, 26, 8, then 0.
    if (p.size != 2) return factoryError(ch, option, aErrSize);
    const std::vector<uint8_t>& contents = it->second.contents;
    const size_t n = std::min(kFactoryChunk, contents.size() - transfer_.position);
    Packet r(address_, {cmdFACTORY, option});
    for (size_t i = 0; i < n; ++i) r.push(contents[transfer_.position + i]);
    transfer_.position += n;
    send(ch, r);
}

void Slots::factoryClose(const Packet& p, uint64_t ch) {
    if (p.size != kCloseLength) return factoryError(ch, 0, aErrSize);
    // Everything after the close byte is the 16-bit count of bytes moved.
    const size_t total = get16(p.data + 2);
    const Transfer t = transfer_;
    // Cleared before any check, so every close request of the right length ends the transfer, even
    // one that fails.
    transfer_ = Transfer();
    if (!t.active) return factoryError(ch, 0, aErrMode);
    // Example: after reads of 26, 26 and 8 bytes, the count must be 60. For a write it is the
    // total of all chunks sent.
    if (total != (t.write ? t.pending.size() : t.position)) return factoryError(ch, 0, aErrSize);
    if (t.write) {
        // Replaces the area's contents outright; a read transfer commits nothing.
        cfg_.factory[t.option].contents = t.pending;
        log("factory data " + std::to_string(t.option) + ": " + std::to_string(total) +
            " bytes written");
        saveState();
    }
    // Option byte 0 with no code signals success.
    send(ch, Packet(address_, {cmdFACTORY, 0}));
}

// --- State file ---

void Slots::loadState() {
    // Only slots and areas already in cfg_ are filled. A line naming an unknown one, with bad hex
    // or longer than the capacity, is reported and skipped. Line numbers count blank and comment
    // lines too.
    if (cfg_.statePath.empty()) return;
    std::ifstream in(cfg_.statePath);
    if (!in) return;  // made on the first change
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string kind, text;
        unsigned a = 0, b = 0;
        std::vector<uint8_t> bytes;
        bool ok = false;
        if (!(words >> kind)) continue;
        // The numbers are read as unsigned and range-checked before being narrowed to uint8_t.
        if (kind == "slot" && (words >> a >> b) && a < 256 && b < 256) {
            // A slot line with no data text leaves the slot empty.
            if (!(words >> text)) text.clear();
            const auto it = cfg_.slots.find({uint8_t(a), uint8_t(b)});
            ok =
                it != cfg_.slots.end() && unhex(text, bytes) && bytes.size() <= it->second.capacity;
            if (ok) it->second.contents = bytes;
        } else if (kind == "factory" && (words >> a) && a < 16) {
            if (!(words >> text)) text.clear();
            const auto it = cfg_.factory.find(uint8_t(a));
            ok = it != cfg_.factory.end() && unhex(text, bytes) &&
                 bytes.size() <= it->second.capacity;
            if (ok) it->second.contents = bytes;
        } else if (kind == "open") {
            // Lines written for open handles are accepted but not acted on.
            ok = true;  // handles do not survive a restart
        }
        if (!ok)
            std::fprintf(stderr, "hvmodsim: %s: %s line %zu ignored\n", tag_.c_str(),
                         cfg_.statePath.c_str(), number);
    }
}

// The whole file is rebuilt each time. Map order sorts the slots by store, then by slot.
void Slots::saveState() {
    if (cfg_.statePath.empty()) return;
    std::string text = "# hvmodsim slot state of " + tag_ + "\n";
    for (const auto& s : cfg_.slots)
        text += "slot " + std::to_string(s.first.first) + " " + std::to_string(s.first.second) +
                " " + hex(s.second.contents) + "\n";
    for (const auto& f : cfg_.factory)
        text += "factory " + std::to_string(f.first) + " " + hex(f.second.contents) + "\n";
    for (size_t i = 0; i < handles_.size(); ++i) {
        const Handle& h = handles_[i];
        if (h.open)
            text += "open " + std::to_string(i) + " " + std::to_string(h.store) + " " +
                    std::to_string(h.slot) + (h.write ? " write\n" : " read\n");
    }
    // The text is written to a temporary file, and rename then replaces statePath in one step, so
    // the file is never seen half-written.
    const std::string tmp = cfg_.statePath + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A write of zero bytes counts as failure, which ends the
        // loop.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), cfg_.statePath.c_str()) != 0) ok = false;
    // On failure the error goes to stderr and the temporary file is removed. The previous state
    // file is left as it was, and the simulation goes on.
    if (!ok) {
        std::fprintf(stderr, "hvmodsim: %s: cannot write %s: %s\n", tag_.c_str(),
                     cfg_.statePath.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
    }
}

}  // namespace modsim
