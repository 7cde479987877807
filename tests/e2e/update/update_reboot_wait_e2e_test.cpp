// The wait after REBOOT ends within a few milliseconds of the module dropping its link, over the
// virtual USB bus and over TCP/IP: the real Updater against hvmodsim. The drop is stamped when the
// simulator's log says it rebooted (it drops the link in the same step), the end of the wait when
// the tool's debug log says it saw the link down; both lines are read as they are written. Runs
// in a private network namespace (tests/netns/run-in-netns): connecting by serial number searches
// TCP/IP with a multicast probe.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "ChildEnvironment.h"
#include "PrivateNetwork.h"
#include "UpdateFixture.h"

using namespace updatetest;
using modsimtest::SimProcess;

namespace {

using Clock = std::chrono::steady_clock;

// The link sees the drop as soon as its transport reports it: a USB transfer fails at once, a TCP
// stream tries the connection again at once and is refused. The wait wakes on the link's status
// change (a pass of the old wait took 250 ms); the bounds below leave room for a busy machine and
// for the stamping of the simulator's log.
constexpr int kRunLimitMs = 60000;

struct StampedRun {
    int status = -1;
    std::string out, err;
    Clock::time_point waitEnded{};  // when the line after the wait arrived; epoch if it did not
};

// Runs the Updater with `args`, reading its output as it comes and stamping the arrival of the
// debug line that follows the reboot wait.
StampedRun sRunStamped(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    StampedRun run;
    std::vector<std::string> argv{UpdaterBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildEnvironment environment(env);
    int outFd = -1, errFd = -1;
    const pid_t pid = SpawnWithPipes(argv, environment.envp(), &outFd, &errFd);
    if (pid < 0) return run;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kRunLimitMs);
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || poll(fds, 2, int(left)) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            texts[i]->append(buffer, size_t(n));
            if (i == 1 && run.waitEnded == Clock::time_point{} &&
                run.err.find("Waiting for link to drop.") != std::string::npos)
                run.waitEnded = Clock::now();
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    if (open > 0) {
        StopChild(pid, 1000);
        return run;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

class UpdateRebootWait : public ::testing::Test {
  protected:
    void SetUp() override { HV_REQUIRE_PRIVATE_NETWORK(); }

    // One update of a module on `link` ("usb" or "tcp"); how many microseconds after the drop the
    // reboot wait ended, or -1 (with a failure recorded) when the run went wrong.
    int64_t measure(const std::string& link) {
        SimProcess sim;
        std::vector<std::string> simArgs{"-v"};
        if (link == "tcp") simArgs.insert(simArgs.end(), {"--probe", "192.0.2.1"});
        simArgs.insert(simArgs.end(), {"--module", std::string("serial=") + kSerialText +
                                                       ",model=19,version=2.15.0,build=1000,"
                                                       "loader_delay=200,reboot_delay=500,link=" +
                                                       link});
        if (!sim.start(simArgs)) {
            ADD_FAILURE() << "the simulator did not start: " << sim.errors();
            return -1;
        }
        std::vector<std::string> env;
        if (link == "usb")
            env = {"UMOCKDEV_DIR=" + sim.value("UMOCKDEV_DIR"),
                   "LD_PRELOAD=libumockdev-preload.so.0"};
        // The simulator's log is read (and stamped) by a thread of its own while the update runs.
        std::atomic<bool> rebooted{false};
        Clock::time_point dropped{};
        std::thread watcher([&] {
            rebooted = sim.awaitErrors(std::string(kSerialText) + ": reboot\n", 1, kRunLimitMs);
            dropped = Clock::now();
        });
        const StampedRun run =
            sRunStamped({"-U", "-d", kSerialText, "-f", updater.path("test.bird"), "-i",
                         updater.work.path(), "-u", "http://127.0.0.1:9/", "-X", "0x400"},
                        env);
        watcher.join();
        EXPECT_EQ(sim.stop(), 0);
        // A link seen down at the wait's first look (a busy machine may hold the tool between its
        // REBOOT and that look for longer than the link takes to notice the drop) ends the wait
        // before its first pass, which prints nothing: no wait at all.
        if (run.status == 0 && rebooted && run.waitEnded == Clock::time_point{} &&
            run.err.find("LoaderReboot") != std::string::npos)
            return 0;
        if (run.status != 0 || !rebooted || run.waitEnded == Clock::time_point{}) {
            ADD_FAILURE() << "status " << run.status << (rebooted ? "" : ", no REBOOT") << "\n"
                          << run.out << run.err;
            return -1;
        }
        return std::chrono::duration_cast<std::chrono::microseconds>(run.waitEnded - dropped)
            .count();
    }

    UpdaterRun updater;
};

// A run that a busy machine delays says nothing about the wait, so each link gets up to three
// runs; the quickest must be within the bound (a wait that sleeps through a pass never is).
TEST_F(UpdateRebootWait, EndsWithinMillisecondsOfTheDrop) {
    struct Case {
        const char* link;
        int64_t afterDropMs;  // how long after the drop the wait may end
    } cases[] = {{"usb", 10}, {"tcp", 25}};
    ASSERT_TRUE(sWriteBird(updater.path("test.bird"), BirdSpec{}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        int64_t best = -1;
        for (int attempt = 0; attempt < 3 && (best < 0 || best > c.afterDropMs * 1000); ++attempt) {
            const int64_t us = measure(c.link);
            if (us < 0) return;
            std::cout << c.link << ": the reboot wait ended " << us / 1000.0
                      << " ms after the drop\n";
            if (best < 0 || us < best) best = us;
        }
        EXPECT_LE(best, c.afterDropMs * 1000);
    }
}

}  // namespace
