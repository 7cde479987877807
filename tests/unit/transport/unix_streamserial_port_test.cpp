// The raw serial stream as a port for one program: held exclusively, only a terminal, a hung-up
// line noticed, a write that cannot go on ended, and the speed changed in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "transport/aStreamSerial.h"

namespace {

struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    int master = -1;
    std::string path;
};

TEST(SerialPort, HeldByOneStreamAtATime) {
    Pty pty;
    aStream* first = nullptr;
    aStream* second = reinterpret_cast<aStream*>(1);
    ASSERT_EQ(aErrNone,
              aStream_CreateSerial(pty.path.c_str(), aSERIAL_115200, false, 0, 0, &first));
    EXPECT_EQ(aErrBusy,
              aStream_CreateSerial(pty.path.c_str(), aSERIAL_115200, false, 0, 0, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(aErrBusy, aStream_CreateSerial_Packetized(pty.path.c_str(), aSERIAL_115200, false, 0,
                                                        0, &second));
    ASSERT_EQ(aErrNone, aStream_Destroy(&first));
    ASSERT_EQ(aErrNone,
              aStream_CreateSerial(pty.path.c_str(), aSERIAL_115200, false, 0, 0, &second));
    aStream_Destroy(&second);
}

TEST(SerialPort, OnlyATerminal) {
    char file[] = "/tmp/hv_not_a_port_XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    aStream* s = nullptr;
    for (const char* path : {static_cast<const char*>(file), "/dev/null"}) {
        EXPECT_EQ(aErrMode, aStream_CreateSerial(path, aSERIAL_9600, false, 0, 0, &s)) << path;
        EXPECT_EQ(nullptr, s);
    }
    unlink(file);
}

TEST(SerialPort, HungUpLineIsNotReadable) {
    Pty pty;
    aStream* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.path.c_str(), aSERIAL_115200, false, 0, 0, &s));
    // What arrived before the hang-up is still read.
    ASSERT_EQ(2, write(pty.master, "0\n", 2));
    EXPECT_EQ(aErrNone, aStream_WaitReadable(s, 2000));
    uint8_t got[2];
    EXPECT_EQ(aErrNone, aStream_Read(s, got, 2));
    close(pty.master);
    pty.master = -1;
    // A get finds nothing, as on an idle line; the wait tells the line is gone, at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aErrConnection, aStream_WaitReadable(s, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    const uint8_t bytes[] = {'?', '\r', '\n'};
    EXPECT_EQ(aErrIO, aStream_Write(s, bytes, sizeof bytes));
    aStream_Destroy(&s);
}

// The slow path: nobody reads the other end, so the queue fills and the write gives up.
TEST(SerialPort, WriteThatCannotGoOnEnds) {
    Pty pty;
    aStream* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.path.c_str(), aSERIAL_115200, false, 0, 0, &s));
    const std::vector<uint8_t> chunk(4096, 'M');
    const auto start = std::chrono::steady_clock::now();
    aErr err = aErrNone;
    for (int i = 0; i < 4096 && err == aErrNone; ++i)
        err = aStream_Write(s, chunk.data(), chunk.size());
    EXPECT_EQ(aErrIO, err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    aStream_Destroy(&s);
}

TEST(SerialPort, SpeedChangesInPlace) {
    Pty pty;
    aStream* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(pty.path.c_str(), aSERIAL_115200, false, 0, 0, &s));
    ASSERT_EQ(aErrNone, aStream_SerialSetSpeed(s, aSERIAL_230400));
    termios t{};
    ASSERT_EQ(0, tcgetattr(pty.master, &t));
    EXPECT_EQ(B230400, cfgetospeed(&t));
    EXPECT_EQ(aErrParam, aStream_SerialSetSpeed(s, 8));
    aStream* cobs = nullptr;
    aStream_Destroy(&s);
    ASSERT_EQ(aErrNone, aStream_CreateSerial_Packetized(pty.path.c_str(), aSERIAL_115200, false, 0,
                                                        0, &cobs));
    EXPECT_EQ(aErrParam, aStream_SerialSetSpeed(cobs, aSERIAL_230400));
    aStream_Destroy(&cobs);
}

}  // namespace
