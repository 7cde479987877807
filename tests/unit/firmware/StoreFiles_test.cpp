// Files of the store written and read under hostile conditions: concurrent writers of one name,
// temporaries left by a killed run, BIRD bytes that are not fit to be stored, listings that must
// not write.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "FirmwareTestSupport.h"
#include "firmware/ReplaceFile.h"
#include "firmware/UpdaterStore.h"

namespace {

std::vector<std::string> Names(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The id of a process that has ended.
pid_t DeadPid() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

std::string TemporaryName(const std::string& target, pid_t pid) {
    return "." + target + "." + std::to_string(pid) + ".0123456789abcdef.tmp";
}

Bytes GoodBird(uint32_t build) {
    return BirdWriter()
        .Firmware(0x10000, MakeTestFirmwareImage(0x020F0300u, build, 256))
        .Info(build, "2.15.3", 0x12AB, "HV-Hub19")
        .FileBytes();
}

}  // namespace

// Several writers of one name at once: each gets a temporary file of its own, every commit
// succeeds, the file is one writer's whole content, and no temporary is left.
TEST(ReplaceFile, ConcurrentWritersOfOneNameAllSucceed) {
    TempDir dir;
    const std::string target = dir / "120.bird";
    constexpr int kWriters = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(4096, char('a' + i)));
    std::vector<aErr> results(kWriters, aErrUnknown);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            ReplaceFile out(target);
            aErr err = out.Write(contents[size_t(i)].data(), contents[size_t(i)].size());
            results[size_t(i)] = err == aErrNone ? out.Commit() : err;
        });
    }
    for (std::thread& t : threads) t.join();
    for (aErr err : results) EXPECT_EQ(err, aErrNone);
    const std::string text = ReadText(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), text), contents.end());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"120.bird"});
}

TEST(ReplaceFile, TemporaryNameIsFreshAndNeverFollowsALink) {
    TempDir dir;
    WriteText(dir / "victim", "keep");
    ReplaceFile a(dir / "x");
    ReplaceFile b(dir / "x");
    ASSERT_TRUE(a.isOpen());
    ASSERT_TRUE(b.isOpen());
    EXPECT_NE(a.temporaryPath(), b.temporaryPath());
    EXPECT_EQ(a.temporaryPath().rfind(dir / ".x." + std::to_string(getpid()) + ".", 0), 0u);
    // Whatever sits at the target's name is replaced, never written through.
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "x").c_str()), 0);
    ASSERT_EQ(a.Write("new", 3), aErrNone);
    ASSERT_EQ(a.Commit(), aErrNone);
    EXPECT_EQ(ReadText(dir / "victim"), "keep");
    EXPECT_EQ(ReadText(dir / "x"), "new");
}

// Leftovers of a killed run go at the next write into the same directory; temporaries of a
// process that still runs, or that someone holds locked, and every other name stay.
TEST(ReplaceFile, NextWriteRemovesOnlyStaleTemporaries) {
    TempDir dir;
    const std::string stale = TemporaryName("120.bird", DeadPid());
    const std::string staleLocked = TemporaryName(".settings", DeadPid());
    const std::string running = TemporaryName("121.bird", getppid());
    for (const std::string& name : {stale, staleLocked, running, std::string(".settings"),
                                    std::string("5.bird.tmp"), std::string(".120.bird.partial")})
        WriteText(dir / name, "x");
    const int held = open((dir / staleLocked).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    ReplaceFile out(dir / "7.bird");
    ASSERT_EQ(out.Write("7", 1), aErrNone);
    ASSERT_EQ(out.Commit(), aErrNone);
    close(held);
    std::vector<std::string> expected{
        ".120.bird.partial", ".settings", "5.bird.tmp", "7.bird", running, staleLocked};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path()), expected);
    EXPECT_EQ(ReplaceFile::RemoveStaleTemporaries(dir.path()), 1u) << "the lock is gone now";
}

TEST(UpdaterStoreItem, StoreBirdFileKeepsOnlyFitFiles) {
    TempDir dir;
    UpdaterStore store(dir.path());
    UpdaterStoreItem device = store.AddDevice(0x12ABu);
    const Bytes good = GoodBird(120);
    std::string reason;
    ASSERT_EQ(device.StoreBirdFile("120.bird", good.data(), good.size(), &reason), aErrNone)
        << reason;

    const Bytes damaged = BirdWriter()
                              .Firmware(0x10000, MakeTestFirmwareImage(0x020F0300u, 120, 256))
                              .ReportedCount(3)
                              .FileBytes();
    const Bytes text{'n', 'o', 't', ' ', 'b', 'i', 'r', 'd'};
    const struct {
        const Bytes* bytes;
        const char* reason;
    } cases[] = {{&damaged, "announces 3 blocks"}, {&text, "does not begin with a BIRD header"}};
    for (const auto& c : cases) {
        EXPECT_EQ(device.StoreBirdFile("120.bird", c.bytes->data(), c.bytes->size(), &reason),
                  aErrParse);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    const std::string stored = ReadText(dir / "000012AB/120.bird");
    EXPECT_EQ(stored, std::string(good.begin(), good.end()));
    EXPECT_EQ(Names(dir / "000012AB"), (std::vector<std::string>{".settings", "120.bird"}));
}

TEST(UpdaterStoreItem, WriteFileGivesTheSystemsReason) {
    TempDir dir;
    UpdaterStoreItem item;
    item.basePath = dir.path();
    item.name = "gone";
    std::string reason;
    const uint8_t byte = 1;
    EXPECT_NE(item.WriteFile("1.bird", &byte, 1, &reason), aErrNone);
    EXPECT_EQ(reason, "No such file or directory");
}

// Listing reads: no attribute file appears, neither the module's nor one inside a directory
// entry, and a FIFO among the builds does not stop it.
TEST(UpdaterStore, FindLocalBuildsWritesNothing) {
    TempDir dir;
    UpdaterStore store(dir.path());
    ASSERT_EQ(mkdir((dir / "000012AB").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "000012AB/903.bird").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "000012AB/5.bird").c_str(), 0600), 0);
    WriteText(dir / "000012AB/7.bird", "x");
    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x12ABu, items));
    EXPECT_EQ(items.size(), 3u);
    EXPECT_EQ(Names(dir / "000012AB"), (std::vector<std::string>{"5.bird", "7.bird", "903.bird"}));
    EXPECT_TRUE(Names(dir / "000012AB/903.bird").empty());
}
