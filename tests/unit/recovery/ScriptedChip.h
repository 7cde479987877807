// ScriptedChip: the chip side of an in-memory line for the ISP client's tests.
//
// The client writes through an aStream whose bytes land here; each line goes to `onLine`, whose
// answer is queued for the client to read, and with `echo` on every byte is echoed first, as the
// boot loader does. With `autobaud` set, a lone "?" is answered with "Synchronized". Silence costs
// no time: the stream's wait answers at once that nothing came. Single-threaded; the chip must
// outlive the stream.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "transport/aStream.h"

struct ScriptedChip {
    bool echo = false;
    bool autobaud = false;
    std::function<std::string(const std::string&)> onLine;  // line without CR LF -> answer
    std::string wire;                                       // everything the client wrote
    std::deque<uint8_t> toHost;
    std::string partial;

    // A new stream over this chip; the client that attaches it owns it.
    aStream* Stream() {
        aStream* s = aStream_Create(get, nullptr, write, del, this);
        aStream_SetWait(s, wait);
        return s;
    }
    void Queue(const std::string& text) { toHost.insert(toHost.end(), text.begin(), text.end()); }

    static aErr get(uint8_t* byte, void* ref) {
        auto* c = static_cast<ScriptedChip*>(ref);
        if (c->toHost.empty()) return aErrNotReady;
        *byte = c->toHost.front();
        c->toHost.pop_front();
        return aErrNone;
    }
    static aErr write(const uint8_t* bytes, size_t count, void* ref) {
        auto* c = static_cast<ScriptedChip*>(ref);
        for (size_t i = 0; i < count; ++i) c->Receive(char(bytes[i]));
        return aErrNone;
    }
    static aErr wait(uint32_t, void* ref) {
        return static_cast<ScriptedChip*>(ref)->toHost.empty() ? aErrTimeout : aErrNone;
    }
    static aErr del(void*) { return aErrNone; }

    void Receive(char b) {
        wire += b;
        if (autobaud) {
            if (b == '?') {
                autobaud = false;
                Queue("Synchronized\r\n");
            }
            return;
        }
        // As the boot loader does: a line ends at CR or LF (empty lines are ignored), and the
        // answer goes out at once, after the echo of the CR and before the echo of the LF.
        if (echo) toHost.push_back(uint8_t(b));
        if (b != '\r' && b != '\n') {
            partial += b;
            return;
        }
        if (partial.empty()) return;
        std::string line = partial;
        partial.clear();
        if (onLine) Queue(onLine(line));
    }
};
