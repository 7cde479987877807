/*
 * Parses the slot-related configuration keys into a SlotConfig and fills in defaults. Values are
 * colon-separated fields whose numbers are read with strtoull base 0, so decimal, 0x hex and
 * leading-zero octal are all accepted. parseSlotKey returns false for a key it does not know and
 * reports a bad value through `ok`. applySlotDefaults only fills maps left empty, so it must run
 * after every key has been parsed.
 */
#include "SlotConfig.h"

#include <cstdlib>

namespace modsim {

namespace {

constexpr uint8_t kMaxFactoryOption = 15;
constexpr uint8_t kMaxReadChunk = 25;
constexpr uint8_t kMaxHandles = 16;
constexpr uint8_t kDefaultStores = 2;
constexpr uint8_t kDefaultSlots = 8;

bool number(const std::string& text, uint64_t max, uint64_t& out) {
    // A leading '-' is refused because strtoull would wrap a negative value. "0x10" with max 255
    // gives 16; "300" or "12abc" fails.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || n > max) return false;
    out = n;
    return true;
}

bool hexBytes(const std::string& text, std::vector<uint8_t>& out) {
    // Two hex digits per byte: "0aFF" gives {0x0A, 0xFF}, an odd length fails, and "" gives no
    // bytes. The first-character checks reject signs and spaces that strtoul would skip.
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return false;
        out.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

std::vector<std::string> fields(const std::string& text) {
    // Starting with one empty field makes "" one empty field and "a::b" three fields with an empty
    // middle one.
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ':')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// CAPACITY[:HEX] from `f` starting at field `at`; contents no longer than the capacity.
bool area(const std::vector<std::string>& f, size_t at, SlotArea& out) {
    uint64_t capacity = 0;
    // The capacity field must be last or second-to-last: "64" or "64:0102". A capacity above
    // 0xFFFF fails, and so do contents longer than it: "1:0102" has two bytes for a capacity of 1.
    if (f.size() < at + 1 || f.size() > at + 2 || !number(f[at], 0xFFFF, capacity)) return false;
    out.capacity = static_cast<uint16_t>(capacity);
    out.contents.clear();
    if (f.size() == at + 2 && !hexBytes(f[at + 1], out.contents)) return false;
    return out.contents.size() <= out.capacity;
}

bool nth(const std::string& text, Nth& out) {
    std::string n = text;
    // A trailing '+' sets onward: "3+" gives n 3 onward, "3" gives n 3 alone. The digit check
    // refuses a leading space or '+', which strtoull would accept.
    out.onward = !n.empty() && n.back() == '+';
    if (out.onward) n.pop_back();
    uint64_t v = 0;
    if (n.empty() || n[0] < '0' || n[0] > '9' || !number(n, 0xFFFFFFFFu, v)) return false;
    out.n = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool parseSlotKey(const std::string& k, const std::string& v, SlotConfig& c, bool& ok) {
    uint64_t n = 0;
    ok = true;
    if (k == "slot") {
        const std::vector<std::string> f = fields(v);
        uint64_t store = 0, slot = 0;
        SlotArea a;
        // STORE:SLOT:CAPACITY[:HEX]: "1:3:32:AABB" gives store 1, slot 3 a capacity of 32 holding
        // two bytes. A repeated pair overwrites the earlier entry.
        ok = f.size() >= 3 && number(f[0], 255, store) && number(f[1], 255, slot) && area(f, 2, a);
        if (ok) c.slots[{uint8_t(store), uint8_t(slot)}] = a;
    } else if (k == "factory") {
        const std::vector<std::string> f = fields(v);
        uint64_t option = 0;
        SlotArea a;
        ok = f.size() >= 2 && number(f[0], kMaxFactoryOption, option) && area(f, 1, a);
        if (ok) c.factory[uint8_t(option)] = a;
    } else if (k == "slot_handles") {
        // Handles range from 1 to 16 and the read chunk from 1 to 25; zero is refused.
        ok = number(v, kMaxHandles, n) && n != 0;
        if (ok) c.handles = uint8_t(n);
    } else if (k == "slot_chunk") {
        ok = number(v, kMaxReadChunk, n) && n != 0;
        if (ok) c.readChunk = uint8_t(n);
    } else if (k == "slot_state") {
        ok = !v.empty();
        // An empty path is still stored, with ok false.
        c.statePath = v;
    } else if (k == "fault-slotsum") {
        ok = nth(v, c.badChecksum);
    } else if (k == "fault-slotopen") {
        ok = nth(v, c.openFails);
    } else if (k == "fault-slotlost") {
        ok = nth(v, c.slotLost);
    } else if (k == "fault-factorylost") {
        ok = nth(v, c.factoryLost);
    } else {
        // An unknown key leaves both `c` and ok untouched.
        return false;
    }
    return true;
}

void applySlotDefaults(SlotConfig& c) {
    // Defaults apply only when no slot key was given: 2 stores of 8 slots make 16 entries, so one
    // configured slot suppresses them all. Factory options 0 to 15 work the same way.
    if (c.slots.empty()) {
        for (uint8_t store = 0; store < kDefaultStores; ++store)
            for (uint8_t slot = 0; slot < kDefaultSlots; ++slot)
                c.slots[{store, slot}].capacity = kDefaultSlotCapacity;
    }
    if (c.factory.empty()) {
        for (uint8_t option = 0; option <= kMaxFactoryOption; ++option)
            c.factory[option].capacity = kDefaultFactoryCapacity;
    }
}

}  // namespace modsim
