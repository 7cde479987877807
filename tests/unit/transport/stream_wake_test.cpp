// The polled streams' wake: aStream_Wake ends a reader's aStream_WaitReadable early, the one in
// progress or, when none is, the next one, so a reader may wait without a time limit. For the TCP
// socket, the serial port and the COBS stream over a serial port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ScriptedPeer.h"
#include "transport/aStream.h"
#include "transport/aStreamSerial.h"
#include "transport/aStreamSocket.h"

namespace {

constexpr uint32_t kForever = UINT32_MAX;

// One stream under test and the far end it talks to; `far` writes bytes the stream can read.
struct Opened {
    aStream* stream = nullptr;
    std::function<void()> farWrites;
    std::function<void()> close;
};

Opened sSocket() {
    Opened o;
    uint16_t port = 0;
    const int listener = linktest::listenLoopback(&port);
    if (listener < 0) return o;
    if (aStream_CreateSocket(linktest::loopbackAddress(), port, &o.stream) != aErrNone) {
        ::close(listener);
        return o;
    }
    const int peer = linktest::acceptWithin(listener, 2000);
    o.farWrites = [peer] { (void)!::write(peer, "\x04\x00", 2); };
    o.close = [peer, listener] {
        ::close(peer);
        ::close(listener);
    };
    return o;
}

Opened sSerial(bool cobs) {
    Opened o;
    std::string path;
    int slave = -1;
    const int master = linktest::openRawPty(&path, &slave);
    if (master < 0) return o;
    const aErr err = cobs ? aStream_CreateSerial_Packetized(path.c_str(), 6, false, 0, 0, &o.stream)
                          : aStream_CreateSerial(path.c_str(), 6, false, 0, 0, &o.stream);
    if (err != aErrNone) {
        ::close(master);
        ::close(slave);
        return o;
    }
    o.farWrites = [master] { (void)!::write(master, "\x04\x00", 2); };
    o.close = [master, slave] {
        ::close(master);
        ::close(slave);
    };
    return o;
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

TEST(StreamWake, AWakeEndsTheReadersWaitAndIsNeverLost) {
    struct Case {
        const char* name;
        std::function<Opened()> open;
    };
    const Case cases[] = {
        {"socket", [] { return sSocket(); }},
        {"serial port", [] { return sSerial(false); }},
        {"COBS over a serial port", [] { return sSerial(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = c.open();
        ASSERT_NE(o.stream, nullptr);
        ASSERT_NE(o.stream->wake, nullptr);

        // Nothing to read and no wake: the wait runs its time.
        EXPECT_EQ(aStream_WaitReadable(o.stream, 20), aErrTimeout);

        // A wake before the wait ends the next wait at once, and only that one.
        aStream_Wake(o.stream);
        auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(aStream_WaitReadable(o.stream, kForever), aErrNone);
        EXPECT_LT(msSince(t), 100);
        EXPECT_EQ(aStream_WaitReadable(o.stream, 20), aErrTimeout);

        // A wake from another thread ends a wait without a time limit.
        std::promise<void> waiting;
        auto reader = std::async(std::launch::async, [&] {
            waiting.set_value();
            return aStream_WaitReadable(o.stream, kForever);
        });
        waiting.get_future().wait();
        aStream_Wake(o.stream);
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_EQ(reader.get(), aErrNone);

        // Bytes still end the wait as before.
        o.farWrites();
        EXPECT_EQ(aStream_WaitReadable(o.stream, 2000), aErrNone);

        aStream_Destroy(&o.stream);
        o.close();
    }
}

}  // namespace
