// NXPSerialClass: rate choice, copy lengths, sectors, uuencoding, status lines, refusals that send
// nothing, and the exchanges of sync, write, read and the identity against a scripted chip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ScriptedChip.h"
#include "recovery/NXPSerial.h"

namespace {

std::vector<std::string> sLines(const std::string& wire) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = wire.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(wire.substr(start, at - start));
    return lines;
}

// A chip in command mode that answers every command with the status in `status` (default 0),
// switches its echo on "A", and takes the data of "W" with a checksum after every 20 lines and at
// the end, answering each checksum with the next entry of `checksumReplies` (then "OK").
struct CommandChip {
    ScriptedChip chip;
    std::string status = "0";
    std::vector<std::string> checksumReplies;
    std::vector<std::string> checksums;  // as received
    std::vector<uint8_t> ram;            // bytes of the last W, as decoded
    long dataLeft = 0;
    int linesInGroup = 0;
    uint32_t groupSum = 0;
    size_t groupStart = 0;

    explicit CommandChip(bool echo = true) {
        chip.echo = echo;
        chip.onLine = [this](const std::string& line) { return Answer(line); };
    }

    std::string Answer(const std::string& line) {
        if (dataLeft > 0 || linesInGroup > 0) return Data(line);
        static const std::string kCommands = "AWUPECBGNJKR";
        if (kCommands.find(line[0]) == std::string::npos || (line.size() > 1 && line[1] != ' '))
            return "1\r\n";  // INVALID_COMMAND
        if (status != "0") return status + "\r\n";
        if (line.rfind("A ", 0) == 0) {
            chip.echo = line == "A 1";
            return "0\r\n";
        }
        if (line.rfind("W ", 0) == 0) {
            dataLeft = strtol(line.c_str() + line.find(' ', 2), nullptr, 10);
            ram.clear();
            groupStart = 0;
            return "0\r\n";
        }
        return "0\r\n";
    }

    std::string Data(const std::string& line) {
        if (dataLeft > 0 && linesInGroup < 20) {
            // As the loader decodes: the line's count, characters missing at its end as zeros,
            // no more than the transfer still needs.
            uint8_t bytes[64] = {};
            NXPSerialClass::uudecode(bytes, sizeof bytes, line.c_str());
            long n = (line[0] - 32) & 0x3F;
            if (n > dataLeft) n = dataLeft;
            ram.insert(ram.end(), bytes, bytes + n);
            dataLeft -= n;
            ++linesInGroup;
            return "";
        }
        // The checksum line of the group.
        checksums.push_back(line);
        linesInGroup = 0;
        uint32_t sum = 0;
        for (size_t i = groupStart; i < ram.size(); ++i) sum += ram[i];
        const bool numeric =
            !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        std::string reply = numeric && strtoul(line.c_str(), nullptr, 10) == sum ? "OK" : "RESEND";
        if (!checksumReplies.empty()) {
            reply = checksumReplies.front();
            checksumReplies.erase(checksumReplies.begin());
        }
        if (reply == "RESEND") {
            dataLeft += long(ram.size() - groupStart);
            ram.resize(groupStart);
        } else {
            groupStart = ram.size();
        }
        return reply + "\r\n";
    }
};

// With echo on, the echo of a command's LF follows its answer; the next read drops it.
bool sOnlyLineFeedLeft(const ScriptedChip& chip) {
    return chip.toHost.empty() || (chip.toHost.size() == 1 && chip.toHost.front() == '\n');
}

NXPSerialClass* sAttach(NXPSerialClass& client, ScriptedChip& chip, bool echo) {
    EXPECT_EQ(aErrNone, client.Attach(chip.Stream(), 115200));
    client.echo = echo;
    return &client;
}

TEST(NXPSerialHelpers, RateChoice) {
    const struct {
        uint32_t requested, rate;
        int index;
    } cases[] = {{100000, 115200, 6}, {1, 2400, 0},      {0, 2400, 0},    {115200, 115200, 6},
                 {230400, 230400, 7}, {230401, 9600, 2}, {9601, 19200, 3}};
    for (const auto& c : cases) {
        int index = -1;
        EXPECT_EQ(c.rate, NXPSerialClass::ChooseRate(c.requested, &index)) << c.requested;
        EXPECT_EQ(c.index, index) << c.requested;
    }
}

TEST(NXPSerialHelpers, CopyLengthAndSectors) {
    const struct {
        uint32_t n, copy;
    } copies[] = {{1, 256},    {256, 256},   {257, 512},   {512, 512},
                  {513, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (const auto& c : copies) EXPECT_EQ(c.copy, NXPSerialClass::CopyLength(c.n)) << c.n;

    const struct {
        uint32_t address;
        int sector;
    } sectors[] = {{0, 0},        {0xFFF, 0},    {0x1000, 1},   {0x0FFFF, 15}, {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (const auto& c : sectors)
        EXPECT_EQ(c.sector, NXPSerialClass::SectorFromAddress(c.address)) << std::hex << c.address;
}

TEST(NXPSerialHelpers, Uuencoding) {
    const struct {
        std::vector<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {{0x00, 0x00, 0x00}, "#````"},
        {{0xFF}, "!_P``"},
        {{'C', 'a', 't'}, "#0V%T"},
        {{0x12, 0x34, 0x56, 0x78}, "$$C16>```"},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_EQ(c.bytes.size(), NXPSerialClass::uuencode(out, c.bytes.data(), c.bytes.size()));
        EXPECT_STREQ(c.line, out);
        uint8_t back[64];
        ASSERT_EQ(c.bytes.size(), NXPSerialClass::uudecode(back, sizeof back, out));
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(back, back + c.bytes.size()));
    }
    // A full line: 45 bytes in 60 characters after the length character "M".
    std::vector<uint8_t> full(45);
    for (size_t i = 0; i < full.size(); ++i) full[i] = uint8_t(i * 37);
    char out[64];
    NXPSerialClass::uuencode(out, full.data(), full.size());
    EXPECT_EQ('M', out[0]);
    EXPECT_EQ(61u, strlen(out));
    uint8_t back[45];
    EXPECT_EQ(45u,
              NXPSerialClass::uudecode(back, sizeof back, (std::string(out) + "\r\n").c_str()));
    EXPECT_EQ(full, std::vector<uint8_t>(back, back + 45));
    // No room for the line's count, or a line too short for it: nothing, or what there is.
    EXPECT_EQ(0u, NXPSerialClass::uudecode(back, 2, "#````"));
    EXPECT_EQ(3u, NXPSerialClass::uudecode(back, sizeof back, "&````\r\n"));
}

TEST(NXPSerialHelpers, StatusLines) {
    const struct {
        bool echo;
        const char* line;
        size_t index;
        long status;
    } cases[] = {
        {false, "0\r\n", 0, 0},
        {true, "0\r\n", 0, 0},
        {true, "19\r\n", 1, 19},  // judged at its 9, read as the whole number
        {false, "19\r\n", 0, 19},
        {true, "10\r\n", 1, 10},  // a code ending in 0 is not success
        {true, "U 23130\r0\r\n", 8, 0},
        {true, "", 0, -1},
        {false, "OK\r\n", 0, -1},
        {true, "0", 0, 0},
    };
    for (const auto& c : cases) {
        NXPSerialClass client;
        client.echo = c.echo;
        const size_t length = strlen(c.line);
        if (length) {
            EXPECT_EQ(c.index, client.GetErrorIndex(length)) << c.line;
        }
        EXPECT_EQ(c.status, client.StatusOf(c.line, length)) << c.line << " echo " << c.echo;
    }
}

TEST(NXPSerialHelpers, ErrorTexts) {
    const struct {
        const char* line;
        const char* text;
    } cases[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
                 {"20\r\n", "Unknown error"},
                 {"25\r\n", "Unknown error"},
                 {"-1\r\n", "Unknown error"}};
    for (const auto& c : cases) EXPECT_STREQ(c.text, NXPSerialClass::GetErrorText(c.line));
}

TEST(NXPSerialCommands, RefusalsSendNothing) {
    const struct {
        const char* what;
        std::function<aErr(NXPSerialClass&)> call;
    } cases[] = {
        {"copy to an unaligned address",
         [](NXPSerialClass& c) { return c.CopyToFlash(0x1080, 0x10001000, 256); }},
        {"copy of 300 bytes", [](NXPSerialClass& c) { return c.CopyToFlash(0x1000, 0, 300); }},
        {"prepare 5 to 3", [](NXPSerialClass& c) { return c.Prepare(5, 3); }},
        {"erase 5 to 3", [](NXPSerialClass& c) { return c.Erase(5, 3); }},
        {"write of 6 bytes",
         [](NXPSerialClass& c) {
             uint8_t b[8] = {};
             return c.Write(0x10001000, 6, b);
         }},
        {"write of 0 bytes",
         [](NXPSerialClass& c) {
             uint8_t b[4] = {};
             return c.Write(0x10001000, 0, b);
         }},
        {"read of 6 bytes",
         [](NXPSerialClass& c) {
             uint8_t b[8];
             return c.Read(0, 6, b);
         }},
    };
    for (const auto& c : cases) {
        CommandChip chip;
        NXPSerialClass client;
        sAttach(client, chip.chip, true);
        EXPECT_EQ(aErrParam, c.call(client)) << c.what;
        EXPECT_EQ("", chip.chip.wire) << c.what;
    }
}

TEST(NXPSerialCommands, StatusJudgedWithEchoOnAndOff) {
    const struct {
        bool echo;
        const char* status;
        aErr result;
    } cases[] = {{true, "0", aErrNone},    {false, "0", aErrNone},  {true, "15", aErrParam},
                 {false, "15", aErrParam}, {true, "10", aErrParam}, {false, "1", aErrParam}};
    for (const auto& c : cases) {
        CommandChip chip(c.echo);
        chip.status = c.status;
        NXPSerialClass client;
        sAttach(client, chip.chip, c.echo);
        EXPECT_EQ(c.result, client.Unlock()) << c.status << " echo " << c.echo;
        EXPECT_EQ("U 23130\r\n", chip.chip.wire);
        EXPECT_TRUE(sOnlyLineFeedLeft(chip.chip)) << "reply left unread";
    }
}

TEST(NXPSerialCommands, CommandTexts) {
    const struct {
        std::function<aErr(NXPSerialClass&)> call;
        const char* wire;
    } cases[] = {
        {[](NXPSerialClass& c) { return c.Prepare(0, 29); }, "P 0 29\r\n"},
        {[](NXPSerialClass& c) { return c.Erase(3, 4); }, "E 3 4\r\n"},
        {[](NXPSerialClass& c) { return c.CopyToFlash(0x8000, 0x10001000, 4096); },
         "C 32768 268439552 4096\r\n"},
        {[](NXPSerialClass& c) { return c.SetBaudRate(230400); }, "B 230400 1\r\n"},
        {[](NXPSerialClass& c) { return c.SetEcho(false); }, "A 0\r\n"},
        {[](NXPSerialClass& c) { return c.ExecuteFrom(0); }, "G 0 T\r\n"},
    };
    for (const auto& c : cases) {
        for (bool echo : {true, false}) {
            CommandChip chip(echo);
            NXPSerialClass client;
            sAttach(client, chip.chip, echo);
            EXPECT_EQ(aErrNone, c.call(client)) << c.wire;
            EXPECT_EQ(c.wire, chip.chip.wire);
        }
    }
}

TEST(NXPSerialCommands, SetEchoFollowsOnlyASuccessfulSwitch) {
    CommandChip chip(true);
    NXPSerialClass client;
    sAttach(client, chip.chip, true);
    ASSERT_EQ(aErrNone, client.SetEcho(false));
    EXPECT_FALSE(client.echo);
    chip.status = "1";
    EXPECT_EQ(aErrParam, client.SetEcho(true));
    EXPECT_FALSE(client.echo);
}

TEST(NXPSerialWrite, LinesAndChecksums) {
    const struct {
        uint32_t length;
        std::vector<size_t> lineBytes;      // data bytes per line
        std::vector<size_t> checksumAfter;  // line counts after which a checksum goes
    } cases[] = {
        {948, std::vector<size_t>(21, 45), {20, 22}},
        {4, {4}, {1}},
        {900, std::vector<size_t>(20, 45), {20}},
        {4096, std::vector<size_t>(91, 45), {20, 40, 60, 80, 92}},
    };
    for (auto c : cases) {
        if (c.length == 948) c.lineBytes.push_back(3);
        if (c.length == 4096) c.lineBytes.push_back(1);
        for (bool echo : {false, true}) {
            CommandChip chip(echo);
            NXPSerialClass client;
            sAttach(client, chip.chip, echo);
            std::vector<uint8_t> data(c.length);
            for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
            ASSERT_EQ(aErrNone, client.Write(0x10001000, c.length, data.data())) << c.length;
            EXPECT_EQ(data, chip.ram);
            const std::vector<std::string> lines = sLines(chip.chip.wire);
            ASSERT_EQ(1 + c.lineBytes.size() + c.checksumAfter.size(), lines.size());
            EXPECT_EQ("W 268439552 " + std::to_string(c.length), lines[0]);
            // Walk the lines: data lines of the expected sizes, checksums where expected.
            size_t at = 1, dataLines = 0, offset = 0, groupStart = 0, check = 0;
            while (at < lines.size()) {
                if (check < c.checksumAfter.size() && dataLines == c.checksumAfter[check]) {
                    uint32_t sum = 0;
                    for (size_t i = groupStart; i < offset; ++i) sum += data[i];
                    EXPECT_EQ(std::to_string(sum), lines[at]) << "checksum " << check;
                    groupStart = offset;
                    ++check;
                } else {
                    const size_t n = c.lineBytes[dataLines];
                    EXPECT_EQ(NXPSerialClass::uuchar(unsigned(n)), lines[at][0]);
                    EXPECT_EQ(1 + (n + 2) / 3 * 4, lines[at].size());
                    offset += n;
                    ++dataLines;
                }
                ++at;
            }
            EXPECT_EQ(c.checksumAfter.size(), check);
        }
    }
}

TEST(NXPSerialWrite, ChecksumReplies) {
    const struct {
        std::vector<std::string> replies;
        aErr result;
        size_t checksums;  // checksum lines sent
    } cases[] = {
        {{"RESEND"}, aErrNone, 3},                  // the first group again, then the rest
        {{"OK", "RESEND", "RESEND"}, aErrNone, 4},  // two resends are within the budget
        {{"RESEND", "OK", "RESEND", "RESEND"}, aErrTimeout, 4},  // the third ends the call
        {{"ERROR"}, aErrIO, 1},
        {{"OK", ""}, aErrIO, 2},
    };
    for (const auto& c : cases) {
        CommandChip chip(false);
        chip.checksumReplies = c.replies;
        NXPSerialClass client;
        sAttach(client, chip.chip, false);
        std::vector<uint8_t> data(948, 0x5A);
        EXPECT_EQ(c.result, client.Write(0x10001000, 948, data.data())) << c.replies.size();
        EXPECT_EQ(c.checksums, chip.checksums.size());
        if (c.result == aErrNone) {
            EXPECT_EQ(data, chip.ram);
        }
    }
}

TEST(NXPSerialSync, FreshChipHandshake) {
    ScriptedChip chip;
    chip.autobaud = true;
    chip.echo = true;
    chip.onLine = [](const std::string&) { return std::string("OK\r\n"); };
    NXPSerialClass client;
    sAttach(client, chip, true);
    EXPECT_EQ(aErrNone, client.Sync());
    EXPECT_EQ("?Synchronized\r\n14746\r\n", chip.wire);
    EXPECT_TRUE(sOnlyLineFeedLeft(chip));
}

TEST(NXPSerialSync, ChipAlreadyInCommandMode) {
    // An earlier run left the chip synchronised, with its echo on or (mid-recovery) off, or
    // with half a command in its line buffer.
    const struct {
        bool echo;
        std::string pending;
    } cases[] = {{true, ""}, {false, ""}, {true, "W 2684"}, {false, "P 0 2"}};
    for (const auto& c : cases) {
        CommandChip chip(c.echo);
        chip.chip.partial = c.pending;
        chip.chip.onLine = [&chip](const std::string& line) {
            if (line.rfind("A ", 0) != 0) return std::string("1\r\n");  // INVALID_COMMAND
            return chip.Answer(line);
        };
        NXPSerialClass client;
        sAttach(client, chip.chip, true);
        EXPECT_EQ(aErrNone, client.Sync()) << c.pending;
        EXPECT_TRUE(client.echo);
        EXPECT_TRUE(chip.chip.echo);
        EXPECT_TRUE(sOnlyLineFeedLeft(chip.chip));
        // Now it takes commands like a freshly synchronised chip.
        chip.chip.onLine = [&chip](const std::string& line) { return chip.Answer(line); };
        chip.chip.wire.clear();
        EXPECT_EQ(aErrNone, client.Unlock());
        EXPECT_EQ("U 23130\r\n", chip.chip.wire);
    }
}

TEST(NXPSerialSync, SilentChip) {
    ScriptedChip chip;
    NXPSerialClass client;
    sAttach(client, chip, true);
    EXPECT_EQ(aErrNotReady, client.Sync());
    // The handshake, the command-mode probe, one run of lines that would end a transfer left
    // open, and the handshake once more; nothing answered, so no more.
    std::string zeros;
    for (int i = 0; i < 40; ++i) zeros += "0\r\n";
    EXPECT_EQ("?\r\nA 1\r\n" + zeros + "?", chip.wire);
}

TEST(NXPSerialSync, InterruptedWriteIsCompleted) {
    // An earlier run stopped inside "W": 7 lines of a group in, 2000 bytes still to come.
    for (bool echo : {false, true}) {
        CommandChip chip(echo);
        chip.ram.assign(7 * 45, 0x5A);
        chip.groupStart = 0;
        chip.linesInGroup = 7;
        chip.dataLeft = 2000;
        NXPSerialClass client;
        sAttach(client, chip.chip, true);
        EXPECT_EQ(aErrNone, client.Sync()) << echo;
        EXPECT_EQ(0, chip.dataLeft);
        EXPECT_EQ(0, chip.linesInGroup);
        EXPECT_TRUE(client.echo);
        chip.chip.wire.clear();
        EXPECT_EQ(aErrNone, client.Unlock());
        EXPECT_EQ("U 23130\r\n", chip.chip.wire);
    }
}

TEST(NXPSerialIdentity, DeviceId) {
    const struct {
        std::string answer;
        aErr result;
    } cases[] = {
        {"0\r\n1234\r\n0x10\r\n4294967295\r\n7\r\n", aErrNone},
        {"0\r\n1234\r\n16\r\n", aErrNotReady},  // two words missing
        {"0\r\n1234\r\nxyz\r\n1\r\n2\r\n", aErrParse},
        {"19\r\n", aErrParam},
    };
    for (const auto& c : cases) {
        for (bool echo : {true, false}) {
            ScriptedChip chip;
            chip.echo = echo;
            chip.onLine = [&c](const std::string&) { return c.answer; };
            NXPSerialClass client;
            sAttach(client, chip, echo);
            EXPECT_EQ(c.result, client.GetDeviceID()) << c.answer;
            if (c.result == aErrNone) {
                EXPECT_EQ(1234u, client.deviceId[0]);
                EXPECT_EQ(16u, client.deviceId[1]);
                EXPECT_EQ(0xFFFFFFFFu, client.deviceId[2]);
                EXPECT_EQ(7u, client.deviceId[3]);
            }
        }
    }
}

TEST(NXPSerialIdentity, BootCodeVersionAndPartNumber) {
    for (bool echo : {true, false}) {
        ScriptedChip chip;
        chip.echo = echo;
        chip.onLine = [](const std::string& line) {
            if (line == "K") return std::string("0\r\n4\r\n1\r\n");
            if (line == "J") return std::string("0\r\n637615927\r\n");
            return std::string("1\r\n");
        };
        NXPSerialClass client;
        sAttach(client, chip, echo);
        int major = 0, minor = 0;
        EXPECT_EQ(aErrNone, client.GetBootLoaderVersion(major, minor));
        EXPECT_EQ(4, major);
        EXPECT_EQ(1, minor);
        long long part = 0;
        EXPECT_EQ(aErrNone, client.GetPartNumber(part));
        EXPECT_EQ(0x26013F37, part);
        EXPECT_EQ("K\r\nJ\r\n", chip.wire);
    }
}

TEST(NXPSerialRead, LinesChecksumsAndResend) {
    std::vector<uint8_t> flash(948);
    for (size_t i = 0; i < flash.size(); ++i) flash[i] = uint8_t(i ^ 0xA5);
    for (int badSums : {0, 1, 3}) {
        ScriptedChip chip;
        int bad = badSums;
        std::string pendingReply;
        // The chip sends groups of up to 20 lines and a checksum, resending after "RESEND".
        size_t acked = 0;
        auto group = [&](size_t from) {
            std::string text;
            size_t at = from;
            uint32_t sum = 0;
            for (int line = 0; line < 20 && at < flash.size(); ++line) {
                const size_t n = std::min<size_t>(45, flash.size() - at);
                char out[64];
                NXPSerialClass::uuencode(out, flash.data() + at, n);
                text += std::string(out) + "\r\n";
                for (size_t i = at; i < at + n; ++i) sum += flash[i];
                at += n;
            }
            if (bad > 0) {
                --bad;
                ++sum;
            }
            return std::make_pair(text + std::to_string(sum) + "\r\n", at);
        };
        size_t next = 0;
        chip.onLine = [&](const std::string& line) {
            if (line.rfind("R ", 0) == 0 || line == "RESEND") {
                auto g = group(acked);
                next = g.second;
                return (line == "RESEND" ? std::string() : "0\r\n") + g.first;
            }
            if (line == "OK") {
                acked = next;
                if (acked >= flash.size()) return std::string();
                auto g = group(acked);
                next = g.second;
                return g.first;
            }
            return std::string("1\r\n");
        };
        NXPSerialClass client;
        sAttach(client, chip, false);
        std::vector<uint8_t> got(948);
        const aErr err = client.Read(0, 948, got.data());
        if (badSums < 3) {
            EXPECT_EQ(aErrNone, err) << badSums;
            EXPECT_EQ(flash, got);
        } else {
            EXPECT_EQ(aErrTimeout, err);
        }
    }
}

}  // namespace
