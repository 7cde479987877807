/*
 * Tracks the streaming patterns a host enabled and turns value changes into unsolicited samples,
 * at most one per link for each change. Changes come from three places: the module's counter,
 * whose timer rearms itself every period; control runs, kept in runs_ under increasing ids and
 * advanced by one-millisecond timers; and outside callers of changed. Each sample is built by
 * sample(), which stamps the time and counts samples for the configured faults. reset clears the
 * patterns and stops the runs but leaves the counter running.
 */
#include "StreamSource.h"

#include <time.h>

#include <algorithm>

#include "SimModule.h"
#include "platform/aError.h"

namespace modsim {

namespace {

constexpr uint8_t kStreamEnable = 1;
constexpr uint8_t kStreamDisable = 2;
constexpr uint8_t kAll = 0xFF;
constexpr size_t kControlLength = 15;

// Microseconds on the monotonic clock, e.g. 2 s and 500000 ns gives 2000500.
uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Element 0 is the top byte: in key 0x05200103 element 1 is 0x20 and element 3 is 0x03.
uint8_t keyByte(uint32_t key, unsigned element) {  // 0 module, 1 command, 2 option, 3 index
    return uint8_t(key >> (24 - 8 * element));
}

// Whether `outer` covers `inner`: each element equal, or 0xFF in `outer`.
bool covers(uint32_t outer, uint32_t inner) {
    // Example: 0x05FF01FF covers 0x05200103, since elements 1 and 3 are 0xFF and the other two
    // match.
    for (unsigned e = 0; e < 4; ++e) {
        uint8_t o = keyByte(outer, e);
        if (o != kAll && o != keyByte(inner, e)) return false;
    }
    return true;
}

}  // namespace

uint8_t StreamSource::address() const {
    return owner_.address();
}

const Faults& StreamSource::faults() const {
    return owner_.config().faults;
}

std::string StreamSource::tag() const {
    return owner_.tag();
}

StreamSource::StreamSource(SimModule& owner, Runtime& rt) : owner_(owner), rt_(rt) {
    // A period of 0 means the module has no counter.
    if (owner_.config().counter.periodMs != 0)
        counterTimer_ = rt_.after(owner_.config().counter.periodMs, [this] { count(); });
}

StreamSource::~StreamSource() {
    reset();
    if (counterTimer_) rt_.cancel(counterTimer_);
}

void StreamSource::count() {
    const ModuleConfig::Counter& c = owner_.config().counter;
    // Rearmed first, so ticks keep their period even while the module is down. The value counts up
    // only while it is up.
    counterTimer_ = rt_.after(c.periodMs, [this] { count(); });
    if (owner_.up()) changed(c.command, c.option, c.index, -1, c.width, ++counted_);
}

void StreamSource::reset() {
    patterns_.clear();
    for (auto& r : runs_)
        if (r.second.timer) rt_.cancel(r.second.timer);
    runs_.clear();
}

void StreamSource::send(uint64_t channel, const Packet& p) {
    rt_.sendOn(channel, p);
}

void StreamSource::reply(uint64_t channel, std::initializer_list<uint8_t> bytes) {
    send(channel, Packet(address(), bytes));
}

void StreamSource::request(const Packet& p, uint64_t ch) {
    if (p.size < 3) return;
    // Option byte: bit 7 set, bit 6 get, low six bits the option. Only the low five bits of the
    // index byte are used.
    const uint8_t ob = p.data[1], option = ob & 0x3F, index = p.data[2] & 0x1F;
    const bool get = (ob & 0x40) != 0, set = (ob & 0x80) != 0;
    const uint8_t replyOpt = set ? uint8_t(option | 0xC0) : option;
    auto error = [&](uint8_t err) {
        reply(ch, {kCmdStream, replyOpt, uint8_t(index | 0x80), err});
    };
    // Exactly one of get and set must be given.
    if (get == set) return error(aErrParam);
    if (index != 0) return error(aErrIndexRange);
    if (get) {
        if (option != kStreamEnable) return error(aErrInvalidOption);
        if (p.size != 3) return error(aErrSize);
        // Reports 1 while any pattern is enabled, whatever link enabled it.
        reply(ch, {kCmdStream, option, 0, uint8_t(streaming() ? 1 : 0)});
        return;
    }
    if (option != kStreamEnable && option != kStreamDisable) return error(aErrInvalidOption);
    if (p.size != 7) return error(aErrSize);
    const uint32_t key = get32(p.data + 3);
    const uint8_t module = keyByte(key, 0);
    // The key's module element must be this module or 0xFF.
    if (module != address() && module != kAll) return error(aErrParam);
    if (option == kStreamEnable) {
        bool known = false;
        // Enabling a key already present moves it to the new link instead of adding a second
        // entry.
        for (Pattern& pat : patterns_)
            if (pat.key == key) {
                pat.channel = ch;
                known = true;
            }
        if (!known) patterns_.push_back(Pattern{key, ch});
        rt_.log(tag() + ": streaming " + Packet(0, p.data + 3, 4).hex());
    } else {
        size_t kept = 0;
        // Compacts in place, keeping order. A key of 0xFFFFFFFF removes every pattern.
        for (const Pattern& pat : patterns_)
            if (!covers(key, pat.key)) patterns_[kept++] = pat;
        patterns_.resize(kept);
        rt_.log(tag() + ": no longer streaming " + Packet(0, p.data + 3, 4).hex());
    }
    reply(ch, {kCmdStream, replyOpt, 0});
}

Packet StreamSource::sample(uint8_t command, uint8_t option, uint8_t index, int subindex,
                            uint8_t width, uint32_t value) {
    // Any width other than 1 or 2 is sent as 32 bits.
    const uint8_t base = width == 1 ? 1 : width == 2 ? 2 : 3;
    Packet s(address(),
             {command, option, uint8_t(index | 0x40), uint8_t(subindex >= 0 ? base + 4 : base)});
    if (subindex >= 0) s.push(uint8_t(subindex));
    const uint64_t t = monotonicMicros();
    // The 64-bit time stamp goes out high half first.
    s.push32(uint32_t(t >> 32));
    s.push32(uint32_t(t));
    if (width == 1)
        s.push(uint8_t(value));
    else if (width == 2)
        s.push16(uint16_t(value));
    else
        s.push32(value);
    ++samples_;
    // samples_ counts every sample built, across all links, so the Nth sample is counted over the
    // whole run.
    const bool badLength = faults().badSampleLength.hits(uint32_t(samples_));
    const bool seqBits = faults().seqSample.hits(uint32_t(samples_));
    s.push(seqBits ? 0x81 : 0x00);
    if (badLength) s.push(0x00);
    if (badLength || seqBits) rt_.log(tag() + ": malformed sample " + s.hex());
    return s;
}

void StreamSource::changed(uint8_t command, uint8_t option, uint8_t index, int subindex,
                           uint8_t width, uint32_t value) {
    const uint32_t key =
        (uint32_t(address()) << 24) | (uint32_t(command) << 16) | (uint32_t(option) << 8) | index;
    std::vector<uint64_t> sentTo;
    for (const Pattern& pat : patterns_) {
        if (!covers(pat.key, key)) continue;
        bool done = false;
        // Several patterns may cover the same key; sentTo keeps it to one sample per link.
        for (uint64_t c : sentTo) done = done || c == pat.channel;
        if (done) continue;
        sentTo.push_back(pat.channel);
        send(pat.channel, sample(command, option, index, subindex, width, value));
    }
}

void StreamSource::control(const Packet& p, uint64_t ch) {
    if (p.size < 2) return;
    const uint8_t op = p.data[1];
    if (op != kSimControlChange) return reply(ch, {kCmdSimControl, op, uint8_t(aErrInvalidOption)});
    // Layout: [2] command, [3] option, [4] index, [5] subindex (0xFF for none), [6] width, [7..10]
    // first value, [11..12] count, [13..14] pace. Any other length leaves width at 0, which is
    // refused with aErrParam before byte 2 is read.
    const uint8_t width = p.size == kControlLength ? p.data[6] : 0;
    const uint8_t option = p.size == kControlLength ? p.data[3] : 0;
    const uint8_t index = p.size == kControlLength ? p.data[4] : 0;
    if (width != 1 && width != 2 && width != 4) return reply(ch, {kCmdSimControl, op, aErrParam});
    if (option > 0x3F || index > 0x1F) return reply(ch, {kCmdSimControl, op, aErrParam});
    Run r{};
    r.command = p.data[2];
    r.option = option;
    r.index = index;
    r.subindex = p.data[5] == kAll ? -1 : p.data[5];
    r.width = width;
    r.next = get32(p.data + 7);
    r.left = get16(p.data + 11);
    r.pace = get16(p.data + 13);
    r.channel = ch;
    const uint64_t id = nextRun_++;
    runs_[id] = r;
    // The first step runs at once, so a run with pace 0 sends all its samples and is acknowledged
    // before control returns.
    step(id);
}

void StreamSource::step(uint64_t id) {
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    Run& r = it->second;
    r.timer = 0;
    // Example: count 10 with pace 4 sends 4, 4, then 2 on successive ticks, and the
    // acknowledgement follows the third. A count of 0 is acknowledged at once.
    uint32_t n = r.pace == 0 ? r.left : std::min<uint32_t>(r.pace, r.left);
    for (; n > 0; --n, --r.left) {
        changed(r.command, r.option, r.index, r.subindex, r.width, r.next);
        ++r.next;
    }
    if (r.left == 0) {
        reply(r.channel, {kCmdSimControl, kSimControlChange, 0});
        runs_.erase(it);
        return;
    }
    // The timer id is stored so that reset can cancel the pending tick.
    r.timer = rt_.after(1, [this, id] { step(id); });
}

}  // namespace modsim
