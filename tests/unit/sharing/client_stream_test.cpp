// The client stream against a raw CZMQ ROUTER on 127.0.0.1 standing in for a link sharing
// server: frames become one byte stream, writes become frames, idle reads and waits are bounded,
// a wake ends a waiting read, an interrupt CZMQ caught reaches the program, and a link over the
// stream idles without a flood of magic packets.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "SharingTestSupport.h"
#include "StreamRead.h"
#include "discovery/zBeaconInterface.h"
#include "engine/aLink.h"
#include "sharing/aStreamClient.h"

namespace {

using namespace sharingtest;
using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::set<std::string> TaskIds() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

class ClientStream : public ::testing::Test {
  protected:
    void SetUp() override {
        aCZMQ_Prepare();
        router_ = zsock_new(ZMQ_ROUTER);
        ASSERT_NE(router_, nullptr);
        port_ = BindRouter(router_);
        ASSERT_GT(port_, 0);
        ASSERT_EQ(aStream_CreateClient(kLoopback, port_, &stream_), aErrNone);
        ASSERT_NE(stream_, nullptr);
    }
    void TearDown() override {
        if (stream_) aStream_Destroy(&stream_);
        zsock_destroy(&router_);
    }

    // The stream's identity at the router, learnt from one packet it writes.
    const std::string& Identity() {
        if (identity_.empty()) {
            const uint8_t hello[] = {0x04, 0x00};
            EXPECT_EQ(aStream_Write(stream_, hello, sizeof hello), aErrNone);
            Message m;
            EXPECT_TRUE(Receive(router_, 2000, &m));
            identity_ = m.identity;
        }
        return identity_;
    }

    zsock_t* router_ = nullptr;
    uint16_t port_ = 0;
    aStream* stream_ = nullptr;
    std::string identity_;
};

TEST_F(ClientStream, FramesFromTheServerAreReadAsOneByteStream) {
    const struct {
        const char* name;
        std::vector<Bytes> frames;
    } cases[] = {
        {"4 and 6 bytes", {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}},
        {"an empty frame first", {{}, {11, 12, 13}}},
        {"empty frames between", {{21}, {}, {}, {22, 23}}},
        {"a batch of 4095 bytes", {Bytes(4095, 0x5A)}},
    };
    const std::string& to = Identity();
    for (const auto& c : cases) {
        Bytes expected;
        for (const Bytes& f : c.frames) {
            SendTo(router_, to, f);
            expected.insert(expected.end(), f.begin(), f.end());
        }
        EXPECT_EQ(readBytes(stream_, expected.size()), expected) << c.name;
    }
}

TEST_F(ClientStream, EachPacketWrittenIsOneFrame) {
    Identity();
    Bytes full(30, 0x33);
    full[0] = 0x04;
    full[1] = 28;
    const Bytes empty{0x04, 0x00};
    auto join = [](std::vector<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char* name;
        Bytes write;
        std::vector<Bytes> frames;
    } cases[] = {
        {"a packet without data", empty, {empty}},
        {"a 30-byte packet", full, {full}},
        {"a pooled run of three packets", join({full, empty, full}), {full, empty, full}},
        {"a run ending in a broken packet", join({empty, {0x04, 9, 1}}), {empty, {0x04, 9, 1}}},
        {"a length beyond 28", {0x04, 29, 1, 2}, {{0x04, 29, 1, 2}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(aStream_Write(stream_, c.write.data(), c.write.size()), aErrNone) << c.name;
        for (const Bytes& frame : c.frames) {
            Message m;
            ASSERT_TRUE(Receive(router_, 2000, &m)) << c.name;
            ASSERT_EQ(m.frames.size(), 1u) << c.name;
            EXPECT_EQ(m.frames[0], frame) << c.name;
        }
    }
    Message extra;
    EXPECT_FALSE(Receive(router_, 50, &extra));
    // A single byte cannot be put: every packet is at least two.
    const uint8_t one = 0x04;
    EXPECT_EQ(aStream_Write(stream_, &one, 1), aErrUnimplemented);
}

TEST_F(ClientStream, AnIdleReadAnswersNotReadyAfterOnePollPeriod) {
    const std::string& to = Identity();
    const auto start = Clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrNotReady);
    const int64_t took = MsSince(start);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1500);
    // Nothing was held back: the next frame is read from its first byte.
    SendTo(router_, to, {7, 8});
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{7, 8}));
}

TEST_F(ClientStream, WaitingIsBoundedAndAWakeEndsIt) {
    const std::string& to = Identity();
    auto start = Clock::now();
    EXPECT_EQ(aStream_WaitReadable(stream_, 50), aErrTimeout);
    EXPECT_LT(MsSince(start), 500);

    SendTo(router_, to, {1, 2, 3});
    EXPECT_EQ(aStream_WaitReadable(stream_, 2000), aErrNone);
    uint8_t byte = 0;
    ASSERT_EQ(aStream_Read(stream_, &byte, 1), aErrNone);
    // The rest of the frame is held: readable at once.
    EXPECT_EQ(aStream_WaitReadable(stream_, 0), aErrNone);
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{2, 3}));

    // A reader blocked in a get returns soon when woken (whether the wake comes first or not).
    start = Clock::now();
    std::thread reader([&] { EXPECT_EQ(aStream_Read(stream_, &byte, 1), aErrNotReady); });
    aStream_Wake(stream_);
    reader.join();
    EXPECT_LT(MsSince(start), 500);
}

// Reads until something other than "nothing yet" comes, for at most `ms`.
aErr FirstAnswer(aStream* stream, int ms) {
    const auto start = Clock::now();
    uint8_t byte = 0;
    aErr err = aErrNotReady;
    while (err == aErrNotReady && MsSince(start) < ms) err = aStream_Read(stream, &byte, 1);
    return err;
}

TEST_F(ClientStream, ALostServerIsReportedAndItsReturnNoticed) {
    const std::string& to = Identity();
    SendTo(router_, to, {1, 2});
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{1, 2}));
    const auto start = Clock::now();
    zsock_destroy(&router_);
    EXPECT_EQ(FirstAnswer(stream_, 3000), aErrConnection);
    EXPECT_LT(MsSince(start), 1500);
    EXPECT_EQ(aStream_WaitReadable(stream_, 1000), aErrNone) << "the next get has news";

    // The server comes back on its port (once the old socket has let it go).
    router_ = zsock_new(ZMQ_ROUTER);
    const auto rebind = Clock::now();
    while (zsock_bind(router_, "tcp://127.0.0.1:%u", unsigned(port_)) < 0)
        ASSERT_LT(MsSince(rebind), 3000) << "port " << port_ << " stays taken";
    const uint8_t hello[] = {0x04, 0x00};
    ASSERT_EQ(aStream_Write(stream_, hello, sizeof hello), aErrNone);
    Message m;
    ASSERT_TRUE(Receive(router_, 3000, &m));
    SendTo(router_, m.identity, {3});
    // The news that the connection is back may come a moment after the data.
    uint8_t byte = 0;
    aErr err = aErrConnection;
    const auto back = Clock::now();
    while (err != aErrNone && MsSince(back) < 3000) err = aStream_Read(stream_, &byte, 1);
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(byte, 3);
}

TEST(ClientStreamCreation, FailuresLeaveNothingBehind) {
    aCZMQ_Prepare();
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
    // Warm up CZMQ's own threads, which live as long as the process.
    aStream* warm = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, 1, &warm), aErrNone);
    aStream_Destroy(&warm);
    ASSERT_TRUE(SettlesTo(Threads, Threads()));
    const size_t fds = OpenDescriptors(), threads = Threads();

    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateClient(kLoopback, 0, &stream), aErrConnection);  // port 0
    EXPECT_EQ(stream, nullptr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(aStream_CreateClient(kLoopback, 1, &stream), aErrNone);
        EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    }
    EXPECT_TRUE(SettlesTo(OpenDescriptors, fds)) << OpenDescriptors() << " > " << fds;
    EXPECT_TRUE(SettlesTo(Threads, threads)) << Threads() << " > " << threads;
}

TEST(ClientStreamCreation, AServerThatComesLaterIsReached) {
    aCZMQ_Prepare();
    // A port the system had free a moment ago, closed again at once.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(probe);
    const int port = ntohs(a.sin_port);

    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, uint16_t(port), &stream), aErrNone);
    const uint8_t packet[] = {0x04, 0x01, 0x42};
    ASSERT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);

    zsock_t* later = zsock_new(ZMQ_ROUTER);
    ASSERT_EQ(zsock_bind(later, "tcp://127.0.0.1:%d", port), port);
    Message m;
    ASSERT_TRUE(Receive(later, 3000, &m));
    EXPECT_EQ(m.frames.at(0), (Bytes{0x04, 0x01, 0x42}));
    aStream_Destroy(&stream);
    zsock_destroy(&later);
}

// ---------------------------------------------------------------------------------------------
// Interrupts

int gSignalPipe[2] = {-1, -1};

void sOnSigint(int) {
    const char c = 'i';
    if (write(gSignalPipe[1], &c, 1) < 0) {
    }
}

// Installs a SIGINT handler that notes each signal in a pipe; the old one comes back afterwards.
class Interrupts : public ClientStream {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK), 0);
        struct sigaction action {};
        action.sa_handler = sOnSigint;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &action, &previous_), 0);
        ClientStream::SetUp();
    }
    void TearDown() override {
        ClientStream::TearDown();
        sigaction(SIGINT, &previous_, nullptr);
        close(gSignalPipe[0]);
        close(gSignalPipe[1]);
    }
    // The number of SIGINTs noted within `ms` (after the first, only those already there).
    int Noted(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int left = int(std::max<int64_t>(0, -MsSince(end)));
            pollfd p{gSignalPipe[0], POLLIN, 0};
            const int ready = poll(&p, 1, left);
            if (ready < 0 && errno == EINTR) continue;  // the signal itself may land here
            if (ready <= 0) return 0;
            char buffer[16];
            const ssize_t n = read(gSignalPipe[0], buffer, sizeof buffer);
            return n > 0 ? int(n) : 0;
        }
    }
    struct sigaction previous_ {};
};

TEST_F(Interrupts, AnInterruptCZMQCaughtReachesTheProgramOnce) {
    aStream* second = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, port_, &second), aErrNone);
    const auto start = Clock::now();
    __atomic_store_n(&zsys_interrupted, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(Noted(1500), 1);
    EXPECT_LE(MsSince(start), 1100);
    EXPECT_EQ(__atomic_load_n(&zsys_interrupted, __ATOMIC_ACQUIRE), 0);
    // Two brokers, one interrupt: it is passed on once.
    EXPECT_EQ(Noted(1100), 0);
    aStream_Destroy(&second);
}

TEST_F(Interrupts, SignalsReachTheProgramAndLeaveTheStreamWorking) {
    Identity();
    aStream_Destroy(&stream_);
    const std::set<std::string> before = TaskIds();
    ASSERT_EQ(aStream_CreateClient(kLoopback, port_, &stream_), aErrNone);
    identity_.clear();
    const std::string& to = Identity();
    // The stream's own threads do not take the program's signals: one sent to the process is
    // handled by a thread of the program; one sent to a thread of the stream waits there.
    for (int i = 0; i < 5; ++i) kill(getpid(), SIGINT);
    EXPECT_EQ(Noted(1000), 5);
    int threads = 0;
    for (const std::string& id : TaskIds())
        if (!before.count(id)) {
            syscall(SYS_tgkill, getpid(), std::stoi(id), SIGINT);
            ++threads;
        }
    EXPECT_GE(threads, 1);
    EXPECT_EQ(Noted(100), 0);
    SendTo(router_, to, {9, 8, 7});
    EXPECT_EQ(readBytes(stream_, 3), (Bytes{9, 8, 7}));
}

// ---------------------------------------------------------------------------------------------
// A link over the stream

TEST_F(ClientStream, AnIdleLinkSendsNoFloodOfMagicPackets) {
    aStream* stream = stream_;
    stream_ = nullptr;  // the link owns it now
    uint32_t id = aLink_Create(stream);
    ASSERT_NE(id, 0u);
    // A module that never answers: the handshake is retried, at the pace of the stream's reads.
    const auto start = Clock::now();
    EXPECT_EQ(aLink_Sync(id), aErrNotReady);
    const int64_t took = MsSince(start);
    int magic = 0, other = 0;
    Message m;
    while (Receive(router_, 0, &m))
        for (const Bytes& f : m.frames) (f == Bytes{0xAD, 0x00} ? magic : other)++;
    EXPECT_GE(magic, 6);
    EXPECT_LE(magic, 6 * (took / 500 + 2)) << "in " << took << " ms";
    aLink_Destroy(&id);
}

}  // namespace
