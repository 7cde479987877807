// "-G" and "-L" of the real Updater against the simulated update server, with a store that is
// damaged, shared or hostile: BIRD files whose block area is damaged, a store that cannot take
// the build or its record, concurrent downloads of one build, temporaries left by a killed run,
// FIFOs and directories where builds should be. Nothing here talks to a module.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "RunProgram.h"
#include "UpdateServerSim.h"

namespace {

namespace fs = std::filesystem;

const char kSerial[] = "0012ABCD";

std::string sRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

BirdWriter sWriter(uint32_t build, size_t imageSize = 512) {
    BirdWriter w;
    w.Firmware(0x10000, MakeTestFirmwareImage(0x020A0A00u, build, imageSize))
        .Info(build, "2.10.10", 0x0012ABCD, "HV-Hub4");
    return w;
}

// Every name below `root`, as relative paths, sorted.
std::vector<std::string> sTree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(entry.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
}

class StoreFaults : public ::testing::Test {
  protected:
    void serve(const std::string& bird, const std::vector<std::string>& args = {}) {
        sim.WriteFile(std::string(kSerial) + "/120.bird", bird);
        sim.WriteFile(std::string(kSerial) + "/builds.json",
                      R"({"latest": "120", "firmware": "HV-1", "versions": {"120": "2.10.10"}})");
        ASSERT_TRUE(sim.Start(args)) << sim.Error();
    }

    fs::path device() const { return fs::path(work.path()) / "updater" / kSerial; }

    ProgramOptions options(int timeoutMs = 60000) const {
        ProgramOptions o;
        o.workDir = work.path();
        o.timeoutMs = timeoutMs;
        return o;
    }

    std::vector<std::string> args(std::vector<std::string> more) const {
        more.insert(more.end(), {"-i", work.path(), "-u", sim.Url()});
        return more;
    }

    ProgramResult run(const std::vector<std::string>& more, int timeoutMs = 60000) {
        return RunProgram(UpdaterBinary(), args(more), options(timeoutMs));
    }

    TempDirectory work{"hv_storefault"};
    UpdateServerSim sim;
};

// A BIRD file whose block area does not match its header is refused by "-G": a message saying
// what is wrong, exit 1, nothing stored, nothing recorded.
TEST_F(StoreFaults, DamagedBuildFromTheServerIsNotStored) {
    const struct {
        const char* name;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"fewer blocks than announced", sWriter(120).ReportedCount(3).FileBytes(),
         "the header announces 3 blocks but the block area holds 2"},
        {"truncated block",
         BirdWriter()
             .Info(120, "2.10.10", 0x0012ABCD, "HV-Hub4")
             .Raw(BirdWriter::FIRMWARE, Bytes(300, 0x11), 516)
             .OmitChecksum()
             .FileBytes(),
         "block 2 declares 516 bytes but only 300 follow it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServerSim server;
        server.WriteFile(std::string(kSerial) + "/120.bird", sText(c.bytes));
        server.WriteFile(std::string(kSerial) + "/builds.json",
                         R"({"latest": "120", "firmware": "HV-1"})");
        ASSERT_TRUE(server.Start()) << server.Error();
        std::vector<std::string> a{"-G", "-d",        kSerial, "-OVERRIDE",
                                   "-i", work.path(), "-u",    server.Url()};
        ProgramResult r = RunProgram(UpdaterBinary(), a, options());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Build 120 from the server is not a valid BIRD file"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(device() / "120.bird"));
        EXPECT_EQ(sRead(device() / ".settings").find("LATEST_DOWNLOAD"), std::string::npos);
    }
}

// "-L" still lists a damaged file that is already in the store, marked so in place of its version.
TEST_F(StoreFaults, LocalListMarksADamagedBuild) {
    serve(sText(sWriter(120).FileBytes()));
    fs::create_directories(device());
    std::ofstream(device() / "121.bird", std::ios::binary)
        << sText(sWriter(121).ReportedCount(7).FileBytes());
    std::ofstream(device() / "120.bird", std::ios::binary) << sText(sWriter(120).FileBytes());
    ProgramResult r = run({"-L", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("120            \t2.10.10        \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("121            \tdamaged        \n"), std::string::npos) << r.out;
}

// A store that cannot take the download's record: the build may be stored, but "-G" says the
// download was not recorded, with the system's reason, and fails.
TEST_F(StoreFaults, DownloadThatCannotBeRecordedIsAnError) {
    serve(sText(sWriter(120).FileBytes()));
    fs::create_directories(device() / ".settings");  // no file can take its place
    ProgramResult r = run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Build 120 was stored, but the download could not be recorded in " +
                         (device() / ".settings").string() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

// A full or read-only store: the build cannot be written, and the message gives the system's
// reason in words. Each run has a mount namespace of its own, where the module's folder is a tiny
// tmpfs or the store is mounted read-only.
TEST_F(StoreFaults, FullOrReadOnlyStoreGivesTheSystemsReason) {
    serve(sText(sWriter(120, 64 * 1024).FileBytes()));
    const std::string store = (fs::path(work.path()) / "updater").string();
    const std::string module = device().string();
    const struct {
        const char* name;
        bool moduleKnown;
        std::string mount;
        std::string message;
    } cases[] = {
        {"full", true, "mount -t tmpfs -o size=8k tmpfs '" + module + "'",
         "Failed to store build 120 in " + module + ": No space left on device\n"},
        {"read-only", true,
         "mount --bind '" + store + "' '" + store + "' && mount -o remount,bind,ro '" + store + "'",
         "Failed to store build 120 in " + module + ": Read-only file system\n"},
        {"read-only, new module", false,
         "mount --bind '" + store + "' '" + store + "' && mount -o remount,bind,ro '" + store + "'",
         "Could not create directory for storing BIRD file: UpdaterStore: Could not create "
         "directory " +
             module + " error 12 (Read-only file system)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(device());
        fs::create_directories(c.moduleKnown ? device() : fs::path(store));
        if (c.moduleKnown) std::ofstream(device() / ".settings") << "CREATED_TIME=then\n";
        std::string command = c.mount + " && exec";
        for (const std::string& a : args({UpdaterBinary(), "-G", "-d", kSerial}))
            command += " '" + a + "'";
        ProgramResult r = RunProgram("/usr/bin/unshare", {"-Urm", "sh", "-c", command}, options());
        if (r.err.find("unshare:") != std::string::npos ||
            r.err.find("mount:") != std::string::npos)
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Several "-G" of one build at once: each writes a temporary file of its own, so every run
// succeeds and the stored build is whole. A directory squatting on the name an older version
// used for its temporary file changes nothing.
TEST_F(StoreFaults, ConcurrentDownloadsOfOneBuildAllSucceed) {
    const std::string bird = sText(sWriter(120, 32 * 1024).FileBytes());
    serve(bird);
    fs::create_directories(device() / ".120.bird.partial");
    for (int round = 0; round < 4; ++round) {
        std::vector<std::future<ProgramResult>> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(std::async(std::launch::async, [this] {
                return run({"-G", "-d", kSerial});
            }));
        for (auto& future : runs) {
            ProgramResult r = future.get();
            EXPECT_EQ(r.status, 0) << "round " << round << "\n" << r.out << r.err;
        }
        EXPECT_EQ(sRead(device() / "120.bird"), bird) << "round " << round;
    }
    for (const auto& entry : fs::directory_iterator(device()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// Temporaries of a run that was killed are removed by the next run that writes there; one of a
// process that still runs is left alone.
TEST_F(StoreFaults, NextRunRemovesTheTemporariesOfAKilledRun) {
    serve(sText(sWriter(120).FileBytes()));
    fs::create_directories(device());
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string stale = ".120.bird." + std::to_string(gone) + ".00112233aabbccdd.tmp";
    const std::string running = ".120.bird." + std::to_string(getpid()) + ".00112233aabbccdd.tmp";
    std::ofstream(device() / stale) << "half a build";
    std::ofstream(device() / running) << "being written";
    ProgramResult r = run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(device() / stale));
    EXPECT_TRUE(fs::exists(device() / running));
}

// A FIFO among the builds and a directory named like a build: "-L" neither blocks nor writes.
TEST_F(StoreFaults, LocalListOfAHostileStoreReturnsAndWritesNothing) {
    serve(sText(sWriter(120).FileBytes()));
    fs::create_directories(device() / "903.bird");
    ASSERT_EQ(mkfifo((device() / "5.bird").c_str(), 0600), 0);
    std::ofstream(device() / "120.bird", std::ios::binary) << sText(sWriter(120).FileBytes());
    const std::vector<std::string> before = sTree(fs::path(work.path()) / "updater");
    ProgramResult r = run({"-L", "-d", kSerial}, 15000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("5              \t               \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("120            \t2.10.10        \n"), std::string::npos) << r.out;
    EXPECT_EQ(sTree(fs::path(work.path()) / "updater"), before);
}

}  // namespace
