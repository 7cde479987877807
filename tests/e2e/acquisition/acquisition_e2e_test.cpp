// "-G", "-B" and "-L" end to end: the real Updater binary against the simulated update server,
// with a store of its own per test. Checks what the user sees, what lands in the store, and the
// query strings the server received.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "RunProgram.h"
#include "UpdateServerSim.h"

namespace {

namespace fs = std::filesystem;

const char kSerial[] = "0012ABCD";

// Reads the whole file as bytes. A missing file reads as an empty string, so the `find` checks on
// `.settings` below hold even when nothing was ever recorded.
std::string sRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a BIRD file with a firmware image at 0x10000 and an info block for `build` and `version`.
// Tests compare stored files with a fresh call, so they rely on equal arguments giving equal
// bytes.
std::string sBird(uint32_t build, const std::string& version) {
    Bytes bytes = BirdWriter()
                      .Firmware(0x10000, MakeTestFirmwareImage(0x020A0400u, build, 512))
                      .Info(build, version, 0x0012ABCD, "HV-Hub4")
                      .FileBytes();
    return std::string(bytes.begin(), bytes.end());
}

// Each test gets its own directory and simulated server. SetUp puts the files in place, but tests
// call start() themselves, so they can add files or pick a misbehaviour first.
class AcquisitionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every path below is built on this directory, so the test stops here if it could not be
        // made.
        ASSERT_FALSE(work.path().empty());
        sim.WriteFile(std::string(kSerial) + "/101.bird", sBird(101, "2.10.4"));
        sim.WriteFile(std::string(kSerial) + "/99.bird", sBird(99, "2.9.12"));
        sim.WriteFile(std::string(kSerial) + "/120.bird", sBird(120, "2.10.10"));
        // The versions are listed out of order on purpose. "HV-1" is what later shows up as
        // `fw=HV-1` in the BIRD query.
        sim.WriteFile(std::string(kSerial) + "/builds.json",
                      R"({"latest": "120", "firmware": "HV-1",)"
                      R"( "versions": {"101": "2.10.4", "99": "2.9.12", "120": "2.10.10"}})");
    }

    // The store lives under the test's own directory, with one folder per device named by its
    // serial.
    fs::path store() const { return fs::path(work.path()) / "updater"; }
    fs::path device() const { return store() / kSerial; }

    // Appends the store root and the server URL to the arguments; an empty `url` means the
    // simulator's.
    ProgramResult run(std::vector<std::string> args, const std::string& url = "") {
        args.insert(args.end(), {"-i", work.path(), "-u", url.empty() ? sim.Url() : url});
        ProgramOptions options;
        options.workDir = work.path();
        return RunProgram(UpdaterBinary(), args, options);
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. The
    // result is returned so callers can ASSERT on it.
    bool start(const std::vector<std::string>& extra = {}) {
        bool ok = sim.Start(extra);
        EXPECT_TRUE(ok) << sim.Error();
        return ok;
    }

    // `work` is declared before `sim`, so it is constructed first and destroyed last.
    TempDirectory work{"hv_acq"};
    UpdateServerSim sim;
};

TEST_F(AcquisitionTest, BuildListIsSortedNewestFirst) {
    ASSERT_TRUE(start());
    ProgramResult r = run({"-B", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The order is numeric: 120, 101, 99. Sorting as text would put "99" first. Each column is
    // padded to 15 characters and then ends with a tab.
    EXPECT_NE(r.out.find("Build List for device [0012ABCD]:\n\n"
                         "Build          \tVersion        \n"
                         "120            \t2.10.10        \n"
                         "101            \t2.10.4         \n"
                         "99             \t2.9.12         \n"),
              std::string::npos)
        << r.out;
    std::vector<std::string> queries = sim.Queries();
    ASSERT_EQ(queries.size(), 2u);
    // "-B" makes exactly two requests, a ping and then the build list. Each query string ends with
    // '&'.
    EXPECT_EQ(queries[0], "op=hi&rv=2&");
    EXPECT_EQ(queries[1], "op=builds&sn=0012ABCD&");
}

TEST_F(AcquisitionTest, GetStoresTheLatestBuildAndRecordsIt) {
    ASSERT_TRUE(start());
    ProgramResult r = run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line :
         {"Retrieving build 120\n", "Validating build 120 with server\n", "Build 120 is valid\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // The build that builds.json names as latest is stored unchanged.
    EXPECT_EQ(sRead(device() / "120.bird"), sBird(120, "2.10.10")) << "stored byte for byte";
    std::string settings = sRead(device() / ".settings");
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=120.bird"), std::string::npos) << settings;
    EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos) << settings;
    // RunProgram's output is not a terminal, so no spinner text appears.
    EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << "no spinner when not a terminal";
    // No temporary file is left beside the stored build.
    for (const auto& entry : fs::directory_iterator(device()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);

    // The local list now shows it, with the version read from the file; other names have none.
    std::ofstream(device() / "notes.txt") << "not a build";
    // Files in the folder are listed even when they are not builds; notes.txt gets an empty
    // version column. ".settings" itself is never listed.
    r = run({"-L", "-d", kSerial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("120            \t2.10.10        \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("notes.txt      \t               \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".settings"), std::string::npos) << r.out;
}

// Build 7 is on the server but missing from the versions in builds.json, so a plain "-G" must
// refuse it.
TEST_F(AcquisitionTest, RequestedBuildMustBeListedUnlessOverridden) {
    sim.WriteFile(std::string(kSerial) + "/7.bird", sBird(7, "1.0.0"));
    ASSERT_TRUE(start());
    ProgramResult r = run({"-G", "-d", kSerial, "-b", "7"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("No valid build 7\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(device() / "7.bird"));

    r = run({"-G", "-d", kSerial, "-b", "7", "-OVERRIDE"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Override specified, skipping validation of build 7\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(sRead(device() / "7.bird"), sBird(7, "1.0.0"));
    std::vector<std::string> queries = sim.Queries();
    ASSERT_FALSE(queries.empty());
    // The last request is the BIRD fetch itself. Its keys appear in sorted order, with `fw` taken
    // from builds.json.
    EXPECT_EQ(queries.back(), "bld=7&fw=HV-1&no_cal=false&op=bird&sn=0012ABCD&");
}

TEST_F(AcquisitionTest, UnreachableServer) {
    ASSERT_TRUE(start());
    // The URL points at a loopback port from UnusedLoopbackPort, so the request is expected to
    // fail to connect.
    const std::string dead = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/cgi/u";
    ProgramResult r = run({"-B", "-d", kSerial}, dead);
    EXPECT_EQ(r.status, 1) << "a server that could not be asked is no empty list";
    EXPECT_NE(r.err.find("Server request failed for " + dead + "\nReason: "), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;

    r = run({"-G", "-d", kSerial}, dead);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Server request failed for " + dead + "\n"), std::string::npos) << r.err;
}

// Each misbehaviour of the server's BIRD answer: a clear message, exit 1, and the build already in
// the store and the attributes left exactly as they were.
TEST_F(AcquisitionTest, BadDownloadsLeaveTheStoreAlone) {
    // `mode` goes to the server as "--misbehave bird=<mode>"; `message` must appear on stderr.
    struct Case {
        const char* mode;
        const char* message;
    } cases[] = {
        {"badbase64", "is not valid base64"},
        {"truncate", "Download failed"},
        {"status:500", "Download failed"},
        {"notok", "Download failed"},
    };
    // A good download comes first, so every bad case has a stored build and a settings file to
    // leave untouched.
    ASSERT_TRUE(start());
    ProgramResult first = run({"-G", "-d", kSerial});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string stored = sRead(device() / "120.bird");
    const std::string settings = sRead(device() / ".settings");
    // The good server is stopped. Each case then gets a fresh server, because the misbehaviour is
    // chosen when a server starts.
    ASSERT_TRUE(sim.Stop());

    for (const Case& c : cases) {
        // Copies the builds and build list out of the first server's data directory, so only the
        // misbehaviour differs.
        UpdateServerSim bad;
        for (const char* build : {"101", "99", "120"})
            bad.WriteFile(
                std::string(kSerial) + "/" + build + ".bird",
                sRead(fs::path(sim.DataDir()) / kSerial / (std::string(build) + ".bird")));
        bad.WriteFile(std::string(kSerial) + "/builds.json",
                      sRead(fs::path(sim.DataDir()) / kSerial / "builds.json"));
        ASSERT_TRUE(bad.Start({"--misbehave", std::string("bird=") + c.mode})) << bad.Error();
        ProgramResult r = run({"-G", "-d", kSerial}, bad.Url());
        EXPECT_EQ(r.status, 1) << c.mode << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.mode << "\n" << r.err;
        // Byte equality shows the failed download neither replaced the stored build nor rewrote
        // the record.
        EXPECT_EQ(sRead(device() / "120.bird"), stored) << c.mode;
        EXPECT_EQ(sRead(device() / ".settings"), settings) << c.mode;
        for (const auto& entry : fs::directory_iterator(device()))
            EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
                << c.mode;
    }
}

// Bytes that decode as base64 but are no BIRD file are refused before they reach the store.
TEST_F(AcquisitionTest, NonBirdPayloadIsNotStored) {
    // Replaces the latest build before the server starts, so the BIRD answer carries bytes that
    // are not a BIRD file.
    sim.WriteFile(std::string(kSerial) + "/120.bird", "this is not a BIRD file at all");
    ASSERT_TRUE(start());
    ProgramResult r = run({"-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is not a valid BIRD file"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(device() / "120.bird"));
    // A refused build must also leave no LATEST_DOWNLOAD entry behind.
    EXPECT_EQ(sRead(device() / ".settings").find("LATEST_DOWNLOAD"), std::string::npos);
}

}  // namespace

namespace {

// A server that accepts the BIRD request and never answers: the transfer is abandoned once it has
// made no progress for 30 s, and the run ends with a clear failure instead of hanging.
TEST_F(AcquisitionTest, ServerThatNeverAnswersIsAbandoned) {
    ASSERT_TRUE(start({"--misbehave", "bird=hang"}));
    ProgramResult r = run({"-G", "-d", kSerial});
    // `timedOut` being false means the program ended on its own, not by RunProgram's limit.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Download failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(device() / "120.bird"));
}

}  // namespace

namespace {

// "-B" against a server that does not give a list: a failure with its reason, never "No builds
// found"; an empty list from a server that answered is still a listing.
TEST_F(AcquisitionTest, BuildListFromAFailingServerIsAnError) {
    // `misbehave` holds the server's misbehaviour flags, and `said` is the text stderr must
    // contain. An empty `said` tail means any reason is accepted.
    const struct {
        std::vector<std::string> misbehave;
        std::string url;  // empty: the simulator's
        std::string said;
    } cases[] = {
        {{"*=status:500"}, "", "Reason: the server answered with HTTP status 500\n"},
        {{"builds=status:503"}, "", "Reason: the server answered with HTTP status 503\n"},
        {{"*=notok:busy"}, "", "Reason: the server answered [busy]\n"},
        {{"builds=notok:error \x1b[2Jgone"}, "", "Reason: the server answered [error ?[2Jgone]\n"},
        {{"*=close"}, "", "Reason: "},
        {{}, "http://127.0.0.1:99999/cgi/u", "Reason: "},
        {{}, "no-such-scheme://127.0.0.1/", "Reason: "},
    };
    for (const auto& c : cases) {
        // Each case is labelled by its misbehaviour, or by its URL when it has none.
        SCOPED_TRACE(c.misbehave.empty() ? c.url : c.misbehave[0]);
        UpdateServerSim server;
        // Every server has a one-entry list, so a run that wrongly ignored the failure would print
        // a listing rather than "No builds found".
        server.WriteFile(std::string(kSerial) + "/builds.json", R"({"versions": {"1": "1.0.0"}})");
        std::vector<std::string> extra;
        for (const std::string& m : c.misbehave) extra.insert(extra.end(), {"--misbehave", m});
        ASSERT_TRUE(server.Start(extra)) << server.Error();
        ProgramResult r = run({"-B", "-d", kSerial}, c.url.empty() ? server.Url() : c.url);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The server's message includes an escape byte, which the expected text shows replaced by
        // '?'. No escape byte may reach stderr.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("No builds found"), std::string::npos) << r.out;
    }

    // A server that answers with an empty list is a success: exit 0, nothing on stderr, and "No
    // builds found".
    UpdateServerSim empty;
    empty.WriteFile(std::string(kSerial) + "/builds.json", R"({"versions": {}})");
    ASSERT_TRUE(empty.Start()) << empty.Error();
    ProgramResult r = run({"-B", "-d", kSerial}, empty.Url());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("No builds found for device [0012ABCD]\n"), std::string::npos) << r.out;
}

// A failed "-N" is not turned into success by a download that works after it.
TEST_F(AcquisitionTest, FailedFingerprintBeforeAGoodDownloadStillFails) {
    ASSERT_TRUE(start());
    // The serial port path names a file that does not exist, so "-N" fails while "-G" in the same
    // run still downloads.
    ProgramResult r =
        run({"-N", "-s", (fs::path(work.path()) / "no-such-port").string(), "-G", "-d", kSerial});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
    // The run still exits 1 even though the download that followed the failure completed.
    EXPECT_EQ(sRead(device() / "120.bird"), sBird(120, "2.10.10")) << "the download still ran";
}

}  // namespace
