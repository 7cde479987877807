// SDPLoader and its two interfaces: the command and data packets on the wire, the answer checks
// of both transports, the results of a loader transfer against a scripted boot loader, and the
// serial line against a ROM on a pseudo terminal (16-byte commands without the report id, stray
// bytes before the first command, a port that stops taking bytes, a path that is no terminal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "firmware/BirdFile.h"
#include "output/UpdaterDisplayInterface.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "update/RecoveryImx.h"

namespace {

constexpr uint32_t kHab = 0x56787856;
constexpr uint32_t kDone = 0x88888888;
constexpr uint32_t kOk = 0xF0F0F0F0;

Bytes sLe32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A complete HID answer as readData gives it: report 3 cut to 5 bytes, report 4 whole.
Bytes sHidAnswer(uint32_t word) {
    Bytes a{3};
    const Bytes hab = sLe32(kHab);
    a.insert(a.end(), hab.begin(), hab.end());
    a.push_back(4);
    const Bytes w = sLe32(word);
    a.insert(a.end(), w.begin(), w.end());
    a.resize(70, 0);
    return a;
}

Bytes sHex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(uint8_t(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

Bytes sImage(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

// A scripted boot loader behind the HID answer form. Every packet written is recorded; `answer`
// gives the bytes it queues for the next read (nothing by default).
struct FakeRom : SDPLoader_Interface {
    std::vector<Bytes>* packets;
    std::function<Bytes(const Bytes&, size_t)> answer;  // packet, its number -> queued bytes
    std::function<ssize_t(size_t)> writeResult;         // packet number -> result (default: all)
    Bytes queued;
    bool opens = true;

    explicit FakeRom(std::vector<Bytes>* record) : packets(record) {}
    bool init() override {
        if (!opens) problem_ = "no device";
        return opens;
    }
    ssize_t writeData(const uint8_t* bytes, size_t length) override {
        const size_t number = packets->size();
        packets->emplace_back(bytes, bytes + length);
        if (writeResult) {
            const ssize_t r = writeResult(number);
            if (r <= 0) return r;
        }
        if (answer) {
            const Bytes a = answer(packets->back(), number);
            queued.insert(queued.end(), a.begin(), a.end());
        }
        return ssize_t(length);
    }
    ssize_t readData(std::vector<uint8_t>& out, int) override {
        out.insert(out.end(), queued.begin(), queued.end());
        const ssize_t n = ssize_t(queued.size());
        queued.clear();
        return n;
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) override {
        return checker.getDataFromBuffer(bytes, offset, value);
    }
    HID_SDPLoader checker{0x1FC9, 0x0130};
};

// A boot loader that answers the status command, takes WRITE_FILE data and answers `final` after
// the last byte, and answers READ_REGISTER with the fuse word of the address.
struct WorkingRom {
    uint32_t final = kDone;
    uint32_t dataLeft = 0;
    Bytes operator()(const Bytes& p, size_t) {
        if (p[0] == 2) {
            dataLeft -= uint32_t(p.size() - 1);
            return dataLeft == 0 ? sHidAnswer(final) : Bytes{};
        }
        const uint16_t type = uint16_t(p[1] << 8 | p[2]);
        const uint32_t address = uint32_t(p[3]) << 24 | p[4] << 16 | p[5] << 8 | p[6];
        const uint32_t count = uint32_t(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
        if (type == 0x0404) {
            dataLeft = count;
            return {};
        }
        if (type == 0x0101) return sHidAnswer(address == 0x401F4410 ? 0x11223344 : 0x55667788);
        if (type == 0x0B0B) return Bytes{3, 0x56, 0x78, 0x78, 0x56};  // the HAB report alone
        return sHidAnswer(kOk);
    }
};

struct Loader {
    std::vector<Bytes> packets;
    FakeRom* rom = nullptr;
    SDPLoader sdp;
    Loader() {
        std::unique_ptr<FakeRom> fake(new FakeRom(&packets));
        rom = fake.get();
        EXPECT_TRUE(sdp.setLoader(std::move(fake)));
    }
};

TEST(SDPLoaderPackets, CommandsOnTheWire) {
    struct Case {
        const char* what;
        std::function<void(SDPLoader&)> run;
        size_t index;  // packet looked at
        const char* hex;
    } cases[] = {
        {"status before a transfer", [](SDPLoader& s) { s.writeLoader(sImage(4100), 0x20000000); },
         0, "01 05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "},
        {"write file for 0x20000000 and 4100 bytes",
         [](SDPLoader& s) { s.writeLoader(sImage(4100), 0x20000000); }, 1,
         "01 04 04 20 00 00 00 20 00 00 10 04 00 00 00 00 00 "},
        {"jump to 0x20000400", [](SDPLoader& s) { s.startLoader(0x20000400); }, 0,
         "01 0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00 "},
        {"read register CFG0",
         [](SDPLoader& s) {
             uint64_t v = 0;
             s.getFingerprint(v);
         },
         1, "01 01 01 40 1F 44 10 20 00 00 00 04 00 00 00 00 00 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loader l;
        l.rom->answer = WorkingRom();
        c.run(l.sdp);
        ASSERT_GT(l.packets.size(), c.index);
        EXPECT_EQ(l.packets[c.index], sHex(c.hex));
    }
}

TEST(SDPLoaderPackets, ImageGoesOutInDataReportsOf1024Bytes) {
    struct Case {
        size_t size;
        std::vector<size_t> reports;  // sizes with the report id
    } cases[] = {
        {2049, {1025, 1025, 2}},
        {1024, {1025}},
        {1, {2}},
        {4100, {1025, 1025, 1025, 1025, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Loader l;
        l.rom->answer = WorkingRom();
        const Bytes image = sImage(c.size);
        EXPECT_EQ(l.sdp.writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
        ASSERT_EQ(l.packets.size(), 2 + c.reports.size());
        Bytes sent;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            const Bytes& p = l.packets[2 + i];
            EXPECT_EQ(p.size(), c.reports[i]);
            EXPECT_EQ(p[0], 2);
            sent.insert(sent.end(), p.begin() + 1, p.end());
        }
        EXPECT_EQ(sent, image);
    }
}

TEST(SDPLoaderAnswers, WellFormedOnlyAtTheTransportsOwnLength) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Serial_SDPLoader serial("/nonexistent");
    struct Case {
        const char* what;
        SDPLoader_Interface* via;
        Bytes answer;
        size_t offset;
        bool ok;
        uint32_t word;
    } cases[] = {
        {"HID 70 bytes", &hid, sHidAnswer(kDone), 0, true, kDone},
        {"HID 69 bytes", &hid,
         [] {
             Bytes b = sHidAnswer(kDone);
             b.pop_back();
             return b;
         }(),
         0, false, 0},
        {"HID 71 bytes", &hid,
         [] {
             Bytes b = sHidAnswer(kDone);
             b.push_back(0);
             return b;
         }(),
         0, false, 0},
        {"HID offset 16", &hid, sHidAnswer(kDone), 16, false, 0},
        {"serial 7 bytes", &serial, Bytes{0x56, 0x78, 0x78, 0x56, 1, 2, 3}, 0, false, 0},
        {"serial 8 bytes", &serial, Bytes{0x56, 0x78, 0x78, 0x56, 0x44, 0x33, 0x22, 0x11}, 0, true,
         0x11223344},
        {"serial 12 bytes read from 4-7", &serial,
         Bytes{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88, 9, 9, 9, 9}, 0, true, kDone},
        {"serial empty", &serial, Bytes{}, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t value = 0;
        EXPECT_EQ(c.via->getDataFromBuffer(c.answer, c.offset, value), c.ok);
        EXPECT_EQ(value, c.word);
    }
}

TEST(SDPLoaderTransfer, ResultsOfALoaderTransfer) {
    struct Case {
        const char* what;
        std::function<void(FakeRom&)> script;
        size_t imageSize;
        int result;
        size_t packets;  // written in all
    } cases[] = {
        {"a working boot loader", [](FakeRom& r) { r.answer = WorkingRom(); }, 2049,
         SDPLoader::SDP_OK, 5},
        {"a silent boot loader: five status commands and nothing else", [](FakeRom&) {}, 2049,
         SDPLoader::SDP_NO_ANSWER, 5},
        {"an answer of the wrong length counts as none",
         [](FakeRom& r) { r.answer = [](const Bytes&, size_t) { return Bytes(69, 0); }; }, 16,
         SDPLoader::SDP_NO_ANSWER, 5},
        {"an early answer after the first data report stops the transfer",
         [](FakeRom& r) {
             r.answer = [rom = WorkingRom()](const Bytes& p, size_t n) mutable {
                 return n == 2 ? sHidAnswer(0x33000004) : rom(p, n);
             };
         },
         4100, SDPLoader::SDP_EARLY_ANSWER, 3},
        {"a final word that is not the success word",
         [](FakeRom& r) {
             WorkingRom rom;
             rom.final = 0x33000005;
             r.answer = rom;
         },
         2049, SDPLoader::SDP_NO_SUCCESS, 5},
        {"a device that stops taking data",
         [](FakeRom& r) {
             r.answer = WorkingRom();
             r.writeResult = [](size_t n) { return n == 3 ? ssize_t(-1) : ssize_t(1025); };
         },
         4100, SDPLoader::SDP_WRITE_FAILED, 4},
        {"an empty image is not sent", [](FakeRom& r) { r.answer = WorkingRom(); }, 0,
         SDPLoader::SDP_NO_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loader l;
        c.script(*l.rom);
        EXPECT_EQ(l.sdp.writeLoader(sImage(c.imageSize), 0x20000000), c.result);
        EXPECT_EQ(l.packets.size(), c.packets);
    }
}

TEST(SDPLoaderTransfer, FingerprintSetupAndJump) {
    {
        Loader l;
        l.rom->answer = WorkingRom();
        uint64_t value = 0;
        EXPECT_EQ(l.sdp.getFingerprint(value), SDPLoader::SDP_OK);
        EXPECT_EQ(value, 0x5566778811223344ull);
        EXPECT_EQ(l.sdp.startLoader(0x20000400), SDPLoader::SDP_OK);
    }
    {
        Loader l;
        l.rom->answer = [](const Bytes& p, size_t) {
            return p[1] == 0x01 ? Bytes(8, 0) : sHidAnswer(kOk);
        };
        uint64_t value = 0;
        EXPECT_EQ(l.sdp.getFingerprint(value), SDPLoader::SDP_MALFORMED);
    }
    {
        Loader l;
        l.rom->writeResult = [](size_t) { return ssize_t(-1); };
        EXPECT_EQ(l.sdp.startLoader(0x20000400), SDPLoader::SDP_WRITE_FAILED);
    }
    SDPLoader none;
    EXPECT_EQ(none.init(), SDPLoader::SDP_NO_INTERFACE);
    EXPECT_FALSE(none.setLoader(nullptr));
    std::vector<Bytes> packets;
    std::unique_ptr<FakeRom> closed(new FakeRom(&packets));
    closed->opens = false;
    EXPECT_TRUE(none.setLoader(std::move(closed)));
    EXPECT_FALSE(none.setLoader(std::unique_ptr<SDPLoader_Interface>(new FakeRom(&packets))));
    EXPECT_EQ(none.init(), SDPLoader::SDP_INIT_FAILED);
    EXPECT_EQ(none.loader()->problem(), "no device");
}

// --- the serial line, against a ROM on the master side of a pseudo terminal

// Collects 16-byte commands from every byte that arrives (stray bytes included), answers each
// with the security-mode word and a status word, takes WRITE_FILE data and answers after its
// last byte. With `reading` false it reads nothing at all.
class PtyRom {
  public:
    explicit PtyRom(bool reading = true) {
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
        if (reading) worker = std::thread([this] { Run(); });
    }
    ~PtyRom() {
        Finish();
        close(master);
        close(slave);
    }
    // Ends the ROM's reading; commands and ram are complete afterwards.
    void Finish() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
    std::string path() const { return name; }
    // Bytes from the host side before the client opens the port, as the LPC probe leaves them.
    // Returns once the ROM has taken them and answered what they completed.
    void Stray(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex);
        const size_t target = processed + text.size();
        EXPECT_EQ(write(slave, text.data(), text.size()), ssize_t(text.size()));
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return processed >= target; }));
    }
    size_t Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return processed;
    }
    std::vector<Bytes> commands;  // every 16-byte frame seen (after the run ends)
    Bytes ram;
    std::atomic<int> answerDelayMs{0};  // set before the client starts

  private:
    void Answer(uint32_t word) {
        // A slow boot loader (or adapter): the answer leaves a while after the command is in.
        if (answerDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs));
        Bytes a = sLe32(kHab);
        const Bytes w = sLe32(word);
        a.insert(a.end(), w.begin(), w.end());
        EXPECT_EQ(write(master, a.data(), a.size()), 8);
    }
    void Run() {
        Bytes frame;
        uint32_t dataLeft = 0;
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t b[512];
            const ssize_t n = read(master, b, sizeof b);
            std::lock_guard<std::mutex> lock(mutex);
            for (ssize_t i = 0; i < n; ++i) {
                if (dataLeft > 0) {
                    ram.push_back(b[i]);
                    if (--dataLeft == 0) Answer(kDone);
                    continue;
                }
                frame.push_back(b[i]);
                if (frame.size() < 16) continue;
                commands.push_back(frame);
                if (frame[0] == 4 && frame[1] == 4) {
                    dataLeft =
                        uint32_t(frame[7]) << 24 | frame[8] << 16 | frame[9] << 8 | frame[10];
                } else if (frame[0] == 0x0B) {
                    const Bytes hab = sLe32(kHab);
                    EXPECT_EQ(write(master, hab.data(), 4), 4);
                } else {
                    Answer(frame[0] == 5 && frame[1] == 5 ? kOk : 0x33000001);
                }
                frame.clear();
            }
            if (n > 0) processed += size_t(n);
            changed.notify_all();
        }
    }

    int master = -1, slave = -1;
    char name[64] = {};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    size_t processed = 0;  // bytes read from the line
    std::thread worker;
};

TEST(SerialSDPLoader, CommandsWithoutReportIdStartOnABoundaryAfterStrayBytes) {
    struct Case {
        const char* what;
        std::string stray;
        int zeros;  // sent to complete the command the ROM was collecting
    } cases[] = {
        {"no stray bytes", "", 16},
        {"the LPC probe's question mark", "?", 15},
        {"more than a command's worth", "?Synchronized\r\n14746\r\n", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = sImage(2049);
        PtyRom rom;
        {
            SDPLoader sdp;
            std::unique_ptr<Serial_SDPLoader> line(new Serial_SDPLoader(rom.path(), 0));
            Serial_SDPLoader* serial = line.get();
            ASSERT_TRUE(sdp.setLoader(std::move(line)));
            rom.Stray(c.stray);
            ASSERT_EQ(sdp.init(), SDPLoader::SDP_OK) << sdp.loader()->problem();
            EXPECT_EQ(serial->alignmentBytes(), c.zeros);
            EXPECT_EQ(sdp.writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
            EXPECT_EQ(sdp.startLoader(0x20000400), SDPLoader::SDP_OK);
        }
        rom.Finish();
        EXPECT_EQ(rom.ram, image);
        // The client's own commands, each a whole 16-byte frame without the report id.
        ASSERT_GE(rom.commands.size(), 3u);
        const size_t n = rom.commands.size();
        EXPECT_EQ(rom.commands[n - 3], sHex("05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "));
        EXPECT_EQ(rom.commands[n - 2], sHex("04 04 20 00 00 00 20 00 00 08 01 00 00 00 00 00 "));
        EXPECT_EQ(rom.commands[n - 1], sHex("0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00 "));
    }
}

// A boot loader whose answers come later than the search for the command boundary waits for each
// byte: the answer to the byte that completed the collected command arrives after the next one
// went out, which then sits in the boot loader as the start of a new command. The client finds
// that out and looks again, so its commands still arrive whole and the loader goes in.
TEST(SerialSDPLoader, ALateAnswerDoesNotLeaveTheCommandsShifted) {
    const Bytes image = sImage(1500);
    PtyRom rom;
    rom.answerDelayMs = Serial_SDPLoader::ALIGN_WAIT_MS + 20;
    {
        SDPLoader sdp;
        ASSERT_TRUE(
            sdp.setLoader(std::unique_ptr<Serial_SDPLoader>(new Serial_SDPLoader(rom.path(), 0))));
        rom.Stray("?");
        ASSERT_EQ(sdp.init(), SDPLoader::SDP_OK) << sdp.loader()->problem();
        EXPECT_EQ(sdp.writeLoader(image, 0x20000000), SDPLoader::SDP_OK);
        EXPECT_EQ(sdp.startLoader(0x20000400), SDPLoader::SDP_OK);
    }
    rom.Finish();
    EXPECT_EQ(rom.ram, image);
    ASSERT_GE(rom.commands.size(), 3u);
    const size_t n = rom.commands.size();
    EXPECT_EQ(rom.commands[n - 3], sHex("05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "));
    EXPECT_EQ(rom.commands[n - 2], sHex("04 04 20 00 00 00 20 00 00 05 DC 00 00 00 00 00 "));
    EXPECT_EQ(rom.commands[n - 1], sHex("0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00 "));
}

size_t sOpenDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

TEST(SerialSDPLoader, RefusesWhatIsNoUsablePort) {
    char path[] = "/tmp/sdploader.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const size_t before = sOpenDescriptors();
    {
        Serial_SDPLoader file(path, 0);
        EXPECT_FALSE(file.init());
        EXPECT_EQ(file.problem(), std::string(path) + " is not a serial port (not a terminal)");
        EXPECT_EQ(sOpenDescriptors(), before) << "the descriptor of a refused path stays open";
    }
    unlink(path);
    Serial_SDPLoader missing("/dev/nonexistent-sdp-port", 0);
    EXPECT_FALSE(missing.init());
    EXPECT_EQ(missing.problem(), "Serial port /dev/nonexistent-sdp-port does not exist");
    // A port another program holds.
    PtyRom rom(false);
    Serial_SDPLoader first(rom.path(), 0), second(rom.path(), 0);
    ASSERT_TRUE(first.init());
    EXPECT_FALSE(second.init());
    EXPECT_EQ(second.problem(), "Serial port " + rom.path() + " is in use by another program");
}

TEST(SerialSDPLoader, APortThatStopsTakingBytesEndsTheWriteWithAnError) {
    PtyRom rom(false);  // nobody reads the line
    Serial_SDPLoader line(rom.path(), 0);
    ASSERT_TRUE(line.init());
    Bytes packet(1025, 0xA5);
    packet[0] = 2;
    ssize_t result = 0;
    int packets = 0;
    while (packets < 4096 && (result = line.writeData(packet.data(), packet.size())) > 0) ++packets;
    EXPECT_EQ(result, -1);
    EXPECT_LT(packets, 4096);
}

// Captures the display's lines.
class Lines : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { lines.push_back(std::string("I ") + text); }
    void error_message(const char* text) override { lines.push_back(std::string("E ") + text); }
    std::vector<std::string> lines;
};

TEST(TransferRecoveryLoader, RefusesAnUnusableImageBeforeWritingAnything) {
    struct Case {
        const char* what;
        BirdWriter bird;
        std::string message;
    } cases[] = {
        {"a loader block shorter than its address",
         BirdWriter().Loader(0x20000000, sImage(64)).Raw(BirdWriter::LOADER, Bytes{1, 2, 3}),
         "E Loader block 1 of %s is 3 bytes long, too short for its load address; nothing was "
         "written"},
        {"no loader block", BirdWriter().Firmware(0x60000000, sImage(64)),
         "E The recovery image %s has no loader blocks; nothing was written"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        char path[] = "/tmp/sdploader-bird.XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string error;
        ASSERT_TRUE(c.bird.WriteFile(path, &error)) << error;
        BirdFile file(path);
        PtyRom rom;
        Lines display;
        EXPECT_EQ(_transfer_recovery_loader(display, file, rom.path()), aErrParam);
        char expected[512];
        snprintf(expected, sizeof expected, c.message.c_str(), path);
        EXPECT_EQ(display.lines, std::vector<std::string>{expected});
        EXPECT_EQ(rom.Received(), 0u);
        unlink(path);
    }
}

}  // namespace
