/*
 * Runs programs of the build as child processes for tests and cleans up after them. RunProgram
 * forks, gives the child /dev/null as input and two temporary files under /tmp as output and
 * error, execs it with a small fixed environment, waits on a process descriptor for at most the
 * time-out, then reads both files back and removes them. SpawnWithPipes starts a child with
 * posix_spawn and its output on pipes, and StopChild ends such a child and reaps it. TempDirectory
 * makes a scratch directory and removes it with its contents.
 */
#include "RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
// A file that cannot be opened gives an empty string.
std::string sReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

std::string UpdaterBinary() {
    return std::string(HV_BINARY_DIR) + "/app/Updater";
}

TempDirectory::TempDirectory(const char* prefix) {
    // mkdtemp fills in the six X's in place; when it fails, path_ stays empty and the destructor
    // removes nothing.
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(&pattern[0])) path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

ProgramResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const ProgramOptions& options) {
    // The child gets only this PATH, the sanitizer options, HOME and TMPDIR when asked for, then
    // options.env in that order.
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    std::vector<const char*> passed{"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                    "LSAN_OPTIONS"};
    if (options.passHomeAndTmpdir) passed.insert(passed.end(), {"HOME", "TMPDIR"});
    for (const char* name : passed)
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    for (const std::string& e : options.env) env.push_back(e);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp points into env's strings, so env must not change after this.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    const std::string dir = options.workDir.empty() ? "/tmp" : options.workDir;
    char outPattern[] = "/tmp/hv_run_out_XXXXXX", errPattern[] = "/tmp/hv_run_err_XXXXXX";
    int outFd = mkstemp(outPattern), errFd = mkstemp(errPattern);
    ProgramResult result;
    // When a capture file cannot be made, nothing runs and status stays -1.
    if (outFd < 0 || errFd < 0) return result;

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // Exit code 126 marks a failure before exec and 127 a failed execve.
        if (in < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (options.umask >= 0) umask(mode_t(options.umask));
        // The group is set before the user because a process that has given up root can no longer
        // change its group; the same id is used for both.
        if (options.uid != 0 && (setgid(options.uid) != 0 || setuid(options.uid) != 0)) _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outFd);
    close(errFd);
    if (pid > 0) {
        int status = 0;
        bool exited = false;
        // The descriptor becomes readable when the child exits; if it cannot be opened, the child
        // is killed at once and reported as timed out.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            exited = poll(&p, 1, options.timeoutMs) == 1;
            close(pidfd);
        }
        if (!exited) kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.timedOut = !exited;
        // Exit code 3 gives status 3; a child killed or ended by a signal keeps -1.
        if (exited && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    result.out = sReadFile(outPattern);
    result.err = sReadFile(errPattern);
    unlink(outPattern);
    unlink(errPattern);
    return result;
}

int StopChild(pid_t pid, int limitMs) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, limitMs);
        close(pidfd);
    }
    int status = 0;
    // WNOHANG only collects a child that has already exited; otherwise it is killed, reaped and -1
    // returned.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

pid_t SpawnWithPipes(const std::vector<std::string>& argv, char* const* envp, int* outFd,
                     int* errFd) {
    *outFd = *errFd = -1;
    int out[2], err[2];
    // Close-on-exec keeps the pipes out of the child except through the dup2 actions, which give
    // descriptors 1 and 2 without the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's writing ends are closed so that the reader sees end of file once the child
    // closes its own.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return -1;
    }
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}
