// recovery_bench: how close an LPC recovery comes to the time its bytes need on the line.
//
// For each rate (115200, 230400) it starts the simulated LPC17xx loader (sim/lpcisp, paced at its
// line rate in both directions), recovers a 64 KiB image into it with the real Updater
// ("-U -t RECOVER -f"), and times the programming phase from the chip's events: from the moment
// it took "U 23130" to the moment it took "G 0 T" (the events log is watched with inotify). The
// bound is the time the bytes of that phase need at the rate, in both directions, at 10 bits a
// byte; they are counted from a second run with the tool's byte log (-X 0x4000). The ratio
// bound / measured is printed last. Debian's lpc21isp is timed the same way on the same chip and
// image when it is installed.
//
//     build/bench/recovery/recovery_bench [--updater PATH] [--sim PATH]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BirdWriter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kId[4] = {0x1768C0DE, 0x00A5F00D, 0x5EED1234, 0x0BADCAFE};
constexpr char kIdArg[] = "1768C0DE,00A5F00D,5EED1234,0BADCAFE";
constexpr size_t kImageSize = 64 * 1024;

std::string gUpdater = std::string(HV_BINARY_DIR) + "/app/Updater";
std::string gSim = std::string(HV_BINARY_DIR) + "/sim/lpcisp/lpcisp_sim";

pid_t sSpawn(const std::vector<std::string>& args, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// One simulated chip for one run.
struct Chip {
    std::string state;
    std::string pty;
    pid_t pid = -1;

    bool Start(const std::string& dir) {
        state = dir;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid = sSpawn({gSim, "--state", state, "--id", kIdArg}, out[1], -1);
        close(out[1]);
        std::string text;
        while (pid > 0 && text.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        close(out[0]);
        const size_t at = text.find("PTY=");
        if (at == std::string::npos) return false;
        pty = text.substr(at + 4, text.find('\n', at) - at - 4);
        return true;
    }
    ~Chip() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a program while watching the chip's events log; returns the seconds from the first event
// starting with `from` to the first starting with `to` (negative when either is missing).
struct Timed {
    int status = -1;
    double phase = -1;
    double total = 0;
    std::string err;
};

Timed sRunWatched(const std::vector<std::string>& args, const std::string& eventsPath,
                  const char* from, const char* to, bool captureErr) {
    Timed t;
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, eventsPath.c_str(), IN_MODIFY);
    int fd = open(eventsPath.c_str(), O_RDONLY | O_CLOEXEC);
    lseek(fd, 0, SEEK_END);
    int errPipe[2] = {-1, -1};
    if (captureErr && pipe2(errPipe, O_CLOEXEC) != 0) return t;
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = Clock::now();
    const pid_t pid = sSpawn(args, devnull, captureErr ? errPipe[1] : devnull);
    if (captureErr) close(errPipe[1]);
    // The child's end wakes the loop too (a pidfd), so nothing is polled on a timer.
    const int exitFd = int(syscall(SYS_pidfd_open, pid, 0));
    std::string pending;
    Clock::time_point fromAt{}, toAt{};
    bool exited = false;
    int status = 0;
    while (!exited) {
        pollfd p[3] = {
            {watch, POLLIN, 0}, {captureErr ? errPipe[0] : -1, POLLIN, 0}, {exitFd, POLLIN, 0}};
        poll(p, 3, exitFd >= 0 ? -1 : 50);
        const auto now = Clock::now();
        char buf[65536];
        while (read(watch, buf, sizeof buf) > 0) {
        }
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (fromAt == Clock::time_point{} && line.rfind(from, 0) == 0) fromAt = now;
                if (toAt == Clock::time_point{} && line.rfind(to, 0) == 0) toAt = now;
            }
        }
        if (captureErr && (p[1].revents & (POLLIN | POLLHUP))) {
            while ((n = read(errPipe[0], buf, sizeof buf)) > 0) t.err.append(buf, size_t(n));
        }
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    t.total = std::chrono::duration<double>(Clock::now() - start).count();
    if (captureErr) {
        ssize_t n;
        char buf[65536];
        while ((n = read(errPipe[0], buf, sizeof buf)) > 0) t.err.append(buf, size_t(n));
        close(errPipe[0]);
    }
    close(devnull);
    if (exitFd >= 0) close(exitFd);
    close(fd);
    close(watch);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (fromAt != Clock::time_point{} && toAt != Clock::time_point{})
        t.phase = std::chrono::duration<double>(toAt - fromAt).count();
    return t;
}

// The bytes of the programming phase, both directions, from the tool's byte log: what it sent
// from "U 23130" to "G 0 T", what the chip echoed while its echo was on, and the chip's answers
// ("0\r\n" to a command, "OK\r\n" to a checksum).
uint64_t sPhaseBytes(const std::string& log) {
    uint64_t bytes = 0;
    bool inPhase = false, echo = true;
    size_t at = 0;
    while ((at = log.find("Sending:[", at)) != std::string::npos) {
        const size_t close = log.find(']', at);
        const std::string hex = log.substr(at + 9, close - at - 9);
        at = close;
        std::string text;
        for (size_t i = 0; i + 1 < hex.size(); i += 3)
            text += char(strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
        if (!inPhase && text.rfind("U 23130", 0) == 0) inPhase = true;
        if (!inPhase) continue;
        bytes += text.size();
        if (echo) bytes += text.size();
        const bool command = text.size() > 2 && isupper(uint8_t(text[0])) && text[1] == ' ';
        const bool checksum = !text.empty() && isdigit(uint8_t(text[0]));
        if (command) bytes += 3;
        if (checksum) bytes += 4;
        if (text.rfind("A 0", 0) == 0) echo = false;
        if (text.rfind("A 1", 0) == 0) echo = true;
        if (text.rfind("G ", 0) == 0) break;
    }
    return bytes;
}

Bytes sPlainImage() {
    Bytes image = PseudoRandomBytes(kImageSize, 7);
    uint32_t sum = 0;
    for (int w = 0; w < 7; ++w) {
        uint32_t word = 0;
        for (int b = 0; b < 4; ++b) word |= uint32_t(image[size_t(4 * w + b)]) << (8 * b);
        sum += word;
    }
    const uint32_t check = 0u - sum;
    for (int b = 0; b < 4; ++b) image[size_t(28 + b)] = uint8_t(check >> (8 * b));
    return image;
}

Bytes sScramble(const Bytes& plain) {
    Bytes out = plain;
    ScrambleFirmwareImage(out.data(), out.size(), kId);
    return out;
}

bool sFlashHolds(const std::string& state, const Bytes& image) {
    std::ifstream in(state + "/flash.bin", std::ios::binary);
    Bytes flash((std::istreambuf_iterator<char>(in)), {});
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--updater")) gUpdater = argv[i + 1];
        if (!strcmp(argv[i], "--sim")) gSim = argv[i + 1];
    }
    char tmpl[] = "/tmp/hv_recovery_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const Bytes plain = sPlainImage();
    {
        std::ofstream(dir / "image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    }
    BirdWriter writer;
    writer.Firmware(0, sScramble(plain))
        .Firmware(0x7FF00, Bytes{0, 0, 0, 0})
        .Info(1, "1.0.0", 0x2A6B01C4, "LPC bench");
    std::string error;
    if (!writer.WriteFile((dir / "image.bird").string(), &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    printf("LPC recovery of a %zu KiB image against lpcisp_sim (programming phase: unlock to G)\n",
           kImageSize / 1024);
    printf("%-10s %-9s %10s %12s %10s %9s\n", "client", "rate", "bytes", "bound s", "phase s",
           "total s");
    std::vector<double> ratios;
    int failures = 0;
    int run = 0;
    for (uint32_t rate : {115200u, 230400u}) {
        // One run with the byte log to count the bytes, one without it to time.
        uint64_t bytes = 0;
        Timed timed;
        for (bool counting : {true, false}) {
            Chip chip;
            const std::string state = (dir / ("chip" + std::to_string(run++))).string();
            if (!chip.Start(state)) {
                fprintf(stderr, "lpcisp_sim did not start\n");
                return 1;
            }
            std::vector<std::string> args{gUpdater, "-U",
                                          "-t",     "RECOVER",
                                          "-s",     chip.pty,
                                          "-f",     (dir / "image.bird").string(),
                                          "-d",     "2A6B01C4",
                                          "-o",     std::to_string(rate),
                                          "-i",     (dir / "store").string()};
            if (counting) args.insert(args.end(), {"-X", "0x4000"});
            Timed t = sRunWatched(args, state + "/events.log", "unlock", "go ", counting);
            if (t.status != 0 || !sFlashHolds(state, plain)) {
                fprintf(stderr, "recovery at %u failed (status %d)\n", rate, t.status);
                ++failures;
            }
            if (counting)
                bytes = sPhaseBytes(t.err);
            else
                timed = t;
        }
        const double bound = double(bytes) * 10.0 / rate;
        printf("%-10s %-9u %10llu %12.3f %10.3f %9.3f\n", "Updater", rate,
               (unsigned long long)bytes, bound, timed.phase, timed.total);
        ratios.push_back(timed.phase > 0 ? bound / timed.phase : 0);
    }

    if (system("command -v lpc21isp >/dev/null 2>&1") != 0) {
        printf("lpc21isp: not installed, skipped (apt-get install lpc21isp)\n");
    } else {
        for (uint32_t rate : {115200u, 230400u}) {
            Chip chip;
            const std::string state = (dir / ("lpc21isp" + std::to_string(rate))).string();
            if (!chip.Start(state)) return 1;
            Timed t = sRunWatched({"lpc21isp", "-bin", (dir / "image.bin").string(), chip.pty,
                                   std::to_string(rate), "14746"},
                                  state + "/events.log", "unlock", "go ", false);
            const bool ok = t.status == 0 && sFlashHolds(state, plain);
            printf("%-10s %-9u %10s %12s %10.3f %9.3f%s\n", "lpc21isp", rate, "-", "-", t.phase,
                   t.total, ok ? "" : "  (failed)");
        }
    }
    fs::remove_all(dir);
    for (size_t i = 0; i < ratios.size(); ++i)
        printf("ratio bound/phase at %s: %.1f %%\n", i == 0 ? "115200" : "230400",
               100.0 * ratios[i]);
    return failures ? 1 : 0;
}
