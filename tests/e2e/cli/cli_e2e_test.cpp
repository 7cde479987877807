// The real Updater binary on its command line: usage, rejected options and the checks each command
// makes before it needs a module or a server. Each run gets its own temporary directory as HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"

namespace {

namespace fs = std::filesystem;

// The exact first line of standard output on every run; when a command prints nothing else, tests
// compare the whole output to it, and otherwise only its prefix.
const char kBanner[] = "Updater (Version: 2.12.1 Feb 11 2026)\n";

// Reads the file as raw bytes; a missing file gives an empty string rather than an error, so a
// missing golden file shows up as a mismatch in the comparison.
std::string sReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Expected usage texts are read from tests/unit/cli/golden in the source tree, found through
// HV_SOURCE_DIR, which the build defines.
std::string sGolden(const char* name) {
    return sReadFile(fs::path(HV_SOURCE_DIR) / "tests/unit/cli/golden" / name);
}

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally in time
    std::string out, err;
};

// Options for one run; with withHome false the child gets no HOME at all, because run() turns off
// passing the test's own HOME and TMPDIR.
struct RunOptions {
    bool withHome = true;
    uid_t uid = 0;  // run as this user id when non-zero (needs root)
};

class CliTest : public ::testing::Test {
  protected:
    // Each test gets a fresh directory from mkdtemp, and ASSERT stops the test if it cannot be
    // made; both it and home are made mode 0777 so a run under an unknown user id can create the
    // store there.
    void SetUp() override {
        char pattern[] = "/tmp/updater_cli_e2e_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        chmod(dir_.c_str(), 0777);  // also usable by a run under another user id
        home_ = dir_ / "home";
        fs::create_directory(home_);
        chmod(home_.c_str(), 0777);
    }
    void TearDown() override {
        // The error_code overload does not throw, so a failed cleanup never turns a passing test
        // into a failing one.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The root given with -i; the Updater creates "updater" below it, and tests that need it
    // absent remove it first.
    std::string store() const { return (dir_ / "store").string(); }

    // The child's environment holds only what is listed here, so HOME is present only with
    // withHome. The working directory is the test directory, so relative names resolve there. The
    // 022 umask fixes the mode of what the Updater creates, which the home-directory test checks
    // as 0755. A timeout is recorded as a failure, but the result is still returned.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
        ProgramOptions program;
        program.passHomeAndTmpdir = false;
        if (options.withHome) program.env.push_back("HOME=" + home_.string());
        program.workDir = dir_.string();
        program.timeoutMs = 20000;
        program.uid = options.uid;
        program.umask = 022;
        ProgramResult ran = RunProgram(UpdaterBinary(), args, program);
        EXPECT_FALSE(ran.timedOut) << "Updater did not finish in time";
        RunResult result;
        result.status = ran.status;
        result.out = ran.out;
        result.err = ran.err;
        return result;
    }

    // A user id without an entry in the user database, for runs that take the home directory from
    // HOME; 0 when the test cannot switch users.
    static uid_t sUnknownUser() {
        // A test cannot switch user ids without root, so it returns 0, which callers treat as
        // "skip". It then takes the first of the 79 ids from 54321 to 54399 that getpwuid does not
        // know, and returns 0 if every one is taken.
        if (geteuid() != 0) return 0;
        for (uid_t uid = 54321; uid < 54400; ++uid)
            if (!getpwuid(uid)) return uid;
        return 0;
    }

    // dir_ holds everything a test creates; home_ is dir_/home and is passed as HOME.
    fs::path dir_, home_;
};

// A server address on loopback that refuses connections, so failed downloads end at once.
const char kDeadServer[] = "http://127.0.0.1:1/cgi/u";

const std::string kCopyrightPrefix = "Copyright";

// Banner and copyright on standard output.
void sExpectBannerAndCopyright(const std::string& out) {
    // rfind(x, 0) == 0 checks for a prefix. ASSERT returns before substr, which would throw if the
    // output were shorter than the banner.
    ASSERT_EQ(0u, out.rfind(kBanner, 0)) << out;
    std::string rest = out.substr(strlen(kBanner));
    EXPECT_EQ(0u, rest.rfind(kCopyrightPrefix, 0)) << out;
    EXPECT_NE(std::string::npos, rest.find("Kestrova")) << out;
    EXPECT_EQ(rest.size() - 1, rest.find('\n')) << "exactly one copyright line: " << out;
}

// Without arguments, the short usage goes to standard error with status 0, and no store directory
// appears under HOME, so usage is handled before any store is resolved.
TEST_F(CliTest, NoArgumentsShowsShortUsage) {
    RunResult r = run({});
    EXPECT_EQ(0, r.status);
    sExpectBannerAndCopyright(r.out);
    EXPECT_EQ(sGolden("usage_short.txt"), r.err);
    EXPECT_FALSE(fs::exists(home_ / ".kestrova"));  // nothing is created for the usage
}

TEST_F(CliTest, HelpOptionsShowFullUsage) {
    const std::string full = sGolden("usage_full.txt");
    // "--he" shows that a shortened long option is accepted as --help.
    for (const char* help : {"-h", "-H", "--help", "--he"}) {
        RunResult r = run({help});
        EXPECT_EQ(0, r.status) << help;
        sExpectBannerAndCopyright(r.out);
        EXPECT_EQ(full, r.err) << help;
    }
    // A help option ends the parse: what follows is not read, so -X after it changes nothing.
    RunResult r = run({"-h", "-X", "0x10000", "-d", "zz"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(full, r.err);
}

// -X 0x10000 placed before -h first echoes every parameter, including the binary's path under
// HV_BINARY_DIR, and then selects the extended usage; placed after -h, it is not read.
TEST_F(CliTest, DebugMaskBeforeHelpShowsExtendedUsage) {
    RunResult r = run({"-X", "0x10000", "-h"});
    EXPECT_EQ(0, r.status);
    sExpectBannerAndCopyright(r.out);
    const std::string log = "\nApplication parameters:[Updater]\n\t[" + std::string(HV_BINARY_DIR) +
                            "/app/Updater]\n\t[-X]\n\t[0x10000]\n\t[-h]\n";
    EXPECT_EQ(log + sGolden("usage_full_extended.txt"), r.err);
}

// The invalid -d value is reported, but the help that follows still gives status 0 and the full
// usage.
TEST_F(CliTest, RejectionBeforeHelpIsShownButHelpWins) {
    RunResult r = run({"-d", "zz", "-h"});
    EXPECT_EQ(0, r.status);
    sExpectBannerAndCopyright(r.out);
    EXPECT_EQ("Invalid serial number obtained from argument [zz]\n" + sGolden("usage_full.txt"),
              r.err);
}

// Each rejected case must exit 1, print its message followed by the short usage, and create no
// store under HOME. The message reports "0x12G4" as [12G4], so a 0x or 0X prefix is removed before
// it is shown. -D does not prevent the rejection.
TEST_F(CliTest, RejectedOptionsFailWithShortUsage) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-d", "0"}, "Invalid serial number obtained from argument [0]"},
        {{"-d", "12G4"}, "Invalid serial number obtained from argument [12G4]"},
        {{"-d", "0x12G4"}, "Invalid serial number obtained from argument [12G4]"},
        {{"-D", "-d=0X0"}, "Invalid serial number obtained from argument [0]"},
        {{"-r", "0"}, "Invalid router serial number obtained from argument [0]"},
        {{"-r", "0xZZ"}, "Invalid router serial number obtained from argument [ZZ]"},
        {{"-r", "D2720"}, nullptr},  // valid: for contrast, nothing is rejected
        {{"-t", "usb"},
         "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, "
         "RECOVER"},
        {{"-Y"}, "Unhandled command: [-Y]"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        sExpectBannerAndCopyright(r.out);
        // A null message marks the valid case: status 0 and the short usage alone, with no message
        // line before it.
        if (!c.message) {
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(sGolden("usage_short.txt"), r.err);
            continue;
        }
        EXPECT_EQ(1, r.status) << c.message;
        EXPECT_EQ(std::string(c.message) + "\n" + sGolden("usage_short.txt"), r.err);
        EXPECT_FALSE(fs::exists(home_ / ".kestrova"));
    }
}

// -OVER is accepted without error, yet it names no command, so the short usage is shown with
// status 0.
TEST_F(CliTest, OverridePrefixIsAcceptedAndNamesNoCommand) {
    RunResult r = run({"-OVER"});
    EXPECT_EQ(0, r.status);
    sExpectBannerAndCopyright(r.out);
    EXPECT_EQ(sGolden("usage_short.txt"), r.err);
}

TEST_F(CliTest, CommandsThatDoNothingPrintOnlyTheBanner) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-I"}, {"-C"}, {"-Z", "x"}}) {
        fs::remove_all(store());
        std::vector<std::string> withStore = args;
        withStore.insert(withStore.end(), {"-i", store()});
        RunResult r = run(withStore);
        EXPECT_EQ(0, r.status) << args[0];
        EXPECT_EQ(kBanner, r.out) << args[0];
        EXPECT_EQ("", r.err) << args[0];
        EXPECT_TRUE(fs::is_directory(fs::path(store()) / "updater")) << args[0];
    }
}

// Each case exits 1 with only the banner on standard output. Only -B and -L add the short usage
// after their message. -i store is added to every case.
TEST_F(CliTest, CommandsMissingWhatTheyNeed) {
    const std::string shortUsage = sGolden("usage_short.txt");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-U"}, "Must specify the specific device to be updated\n"},
        {{"-U", "-t", "USB"}, "Must specify the specific device to be updated\n"},
        {{"-B"}, "Error must supply a serial number for the List Builds command\n" + shortUsage},
        {{"-L"},
         "Error must supply a serial number for the List Local Builds command\n" + shortUsage},
        {{"-N"}, "Must specify the serial port used for connecting\n"},
        // "-N" fails first and nothing further runs.
        {{"-N", "-G", "-d", "40F5849A"}, "Must specify the serial port used for connecting\n"},
        // "-d" followed by an option is dropped, so "-B" has no device (a read-only command
        // runs with what was understood).
        {{"-B", "-d", "-L"},
         "Error must supply a serial number for the List Builds command\n" + shortUsage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-i", store()});
        RunResult r = run(args);
        EXPECT_EQ(1, r.status) << c.args[0];
        EXPECT_EQ(kBanner, r.out) << c.args[0];
        EXPECT_EQ(c.err, r.err) << c.args[0];
    }
}

// The serial given as lowercase hex with 0x is echoed as uppercase hex without the prefix, and
// build "0099" as 99. The dead server makes the download fail at once, so only the opening of
// standard output is checked.
TEST_F(CliTest, DownloadAnnouncesDeviceAndBuild) {
    RunResult r = run({"-G", "-d", "0x40f5849a", "-u", kDeadServer, "-i", store()});
    EXPECT_EQ(0u, r.out.rfind(std::string(kBanner) +
                                  "Retrieving firmware for device with serial number 40F5849A\n"
                                  "No build specified\nUsing Latest build\n",
                              0))
        << r.out;
    r = run({"-G", "-d", "1", "-b", "0099", "-u", kDeadServer, "-i", store()});
    EXPECT_NE(std::string::npos, r.out.find("Retrieving firmware build 99\n")) << r.out;
}

TEST_F(CliTest, FailedDownloadDecidesTheStatusOnlyWithoutALaterCommand) {
    // -G on its own takes its status from the failed download.
    RunResult r = run({"-G", "-d", "40F5849A", "-u", kDeadServer, "-i", store()});
    EXPECT_EQ(1, r.status);
    // Discovery ends the run with 0 whatever happened to the download.
    r = run({"-G", "-D", "-d", "40F5849A", "-u", kDeadServer, "-i", store()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Searching for Halvorine devices\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Discovered Devices: (USB)\n")) << r.out;
}

// A port path that does not exist makes -N report a silent chip. Because the message comes before
// the -B error on standard error, that failure does not stop later commands, unlike the missing -s
// case earlier.
TEST_F(CliTest, SilentChipLetsLaterCommandsRun) {
    const std::string port = (dir_ / "no-such-port").string();
    RunResult r = run({"-N", "-s", port, "-B", "-u", kDeadServer, "-i", store()});
    EXPECT_EQ(1, r.status);
    size_t silent = r.err.find("Got no response from chip\n");
    size_t later = r.err.find("Error must supply a serial number for the List Builds command\n");
    ASSERT_NE(std::string::npos, silent) << r.err;
    ASSERT_NE(std::string::npos, later) << r.err;
    EXPECT_LT(silent, later);
}

TEST_F(CliTest, StoreRootThatCannotBeCreated) {
    // A regular file as the -i root leaves no place to create "updater" beneath it, and the
    // message names root/updater.
    const fs::path blocker = dir_ / "file";
    std::ofstream(blocker) << "not a directory";
    RunResult r = run({"-D", "-i", blocker.string()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ("Could not find updater directory at " + blocker.string() + "/updater\n", r.err);
}

TEST_F(CliTest, DefaultStoreRootIsUnderTheHomeDirectory) {
    // The unknown user has no user-database entry, so the store root can come only from HOME. The
    // checks expect mode 0755 (from the 022 umask) and ownership by that user id.
    uid_t uid = sUnknownUser();
    if (uid == 0) GTEST_SKIP() << "needs root to run as a user without a user-database entry";
    RunResult r = run({"-I"}, {true, uid});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ("", r.err);
    const fs::path root = home_ / ".kestrova" / "updater";
    ASSERT_TRUE(fs::is_directory(root));
    struct stat st;
    ASSERT_EQ(0, stat(root.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    EXPECT_EQ(uid, st.st_uid);
}

TEST_F(CliTest, UnreadableHomeDirectoryFailsWithItsMessage) {
    uid_t uid = sUnknownUser();
    if (uid == 0) GTEST_SKIP() << "needs root to run as a user without a user-database entry";
    const std::string message =
        "Could not find the home directory for the store (set HOME, or name the store with -i)\n";
    // With neither HOME nor a user-database entry, -D fails with the message alone.
    RunResult r = run({"-D"}, {false, uid});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    EXPECT_EQ(message, r.err);
    // The debug mask adds a line before the message. The remainder after the prefix must not start
    // with "0\n". Example: code = "5\n" + message gives find('\n') = 1 = size - message.size() -
    // 1, so exactly one code line is followed by the message, and nothing follows it.
    r = run({"-X", "0x10000", "-D"}, {false, uid});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kBanner, r.out);
    const std::string line = "Updater: FailedaDirectory_GetHomeDirectory()==> ";
    size_t at = r.err.find(line);
    ASSERT_NE(std::string::npos, at) << r.err;
    std::string code = r.err.substr(at + line.size());
    EXPECT_NE(0u, code.find("0\n"));
    EXPECT_EQ(code.size() - message.size() - 1, code.find('\n')) << "then the message";
    EXPECT_EQ(message, code.substr(code.find('\n') + 1));
}

// "-U" and "-G" never run on a command line with anything the parser could not use, and a build
// that is not a decimal number of 32 bits is refused like a bad serial number: a mistyped build
// or file must not install the latest download instead.
TEST_F(CliTest, WritingCommandsRefuseWhatWasNotUnderstood) {
    const std::string shortUsage = sGolden("usage_short.txt");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-U", "-d", "40F5849A", "-b", "41OO"},
         "Invalid build number obtained from argument [41OO]\n"},
        {{"-U", "-d", "40F5849A", "-b", "4100x"},
         "Invalid build number obtained from argument [4100x]\n"},
        {{"-U", "-d", "40F5849A", "-b", "99999999999"},
         "Invalid build number obtained from argument [99999999999]\n"},
        {{"-G", "-d", "40F5849A", "-b="}, "Invalid build number obtained from argument []\n"},
        {{"-L", "-d", "40F5849A", "-b", "x"}, "Invalid build number obtained from argument [x]\n"},
        {{"-U", "-d", "40F5849A", "-b", "-4100"},
         "Option [-b] needs a value\nArgument [-4100] was not understood\n"},
        {{"-U", "-d", "40F5849A", "-f"}, "Option [-f] needs a value\n"},
        {{"-G", "-d", "-U"}, "Option [-d] needs a value\n"},
        {{"-U", "-d", "40F5849A", "-F", "x.bird"},
         "Argument [-F] was not understood\nArgument [x.bird] was not understood\n"},
        {{"-U", "-d", "40F5849A", "--file=x.bird"},
         "Argument [--file=x.bird] was not understood\n"},
        {{"-U", "-d", "40F5849A", "x.bird"}, "Argument [x.bird] was not understood\n"},
        {{"-G", "-d", "40F5849A", "-D=1"}, "Argument [-D=1] was not understood\n"},
        {{"-G", "-U", "-d", "40F5849A", "-bu", "4100"},
         "Argument [-bu] was not understood\nArgument [4100] was not understood\n"},
    };
    // -u and -i are appended to every case, and the store must not exist afterwards, so each
    // refusal happens before the store is touched. "-4100" is not taken as the value of -b because
    // it starts with a dash, so both errors appear.
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-u", kDeadServer, "-i", store()});
        RunResult r = run(args);
        EXPECT_EQ(1, r.status) << c.err;
        sExpectBannerAndCopyright(r.out);
        EXPECT_EQ(c.err + shortUsage, r.err);
        EXPECT_FALSE(fs::exists(store())) << c.err;
    }

    // The read-only commands still drop what they do not understand without a word.
    RunResult r = run({"-L", "-d", "40F5849A", "x.bird", "-F", "--file=x", "-i", store()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find("No builds found for device [40F5849A]\n")) << r.out;
    // A valid build goes through as typed.
    r = run({"-G", "-d", "40F5849A", "-b", "0099", "-u", kDeadServer, "-i", store()});
    EXPECT_NE(std::string::npos, r.out.find("Retrieving firmware build 99\n")) << r.out;
}

// A download that fails stops "-U": the store's older build is not installed in its place.
TEST_F(CliTest, FailedDownloadIsNotFollowedByTheUpdate) {
    // This seeds a device directory whose .settings names a previous download, so an -U that ran
    // after the failed -G would have an older build to install.
    const fs::path device = fs::path(store()) / "updater" / "40F5849A";
    fs::create_directories(device);
    std::ofstream(device / ".settings") << "LATEST_DOWNLOAD=4100.bird\n";
    RunResult r = run({"-G", "-U", "-d", "40F5849A", "-u", kDeadServer, "-i", store()});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("Server request failed for " + std::string(kDeadServer)))
        << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("The update was not started because the download failed\n"))
        << r.err;
    // "Updating" missing from standard output shows that -U never started.
    EXPECT_EQ(std::string::npos, r.out.find("Updating")) << r.out;
}

}  // namespace
