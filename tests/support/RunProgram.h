// RunProgram: runs a program of the build (the Updater binary, a tool) as a child process for an
// end-to-end test, with its standard output and error captured, and a bound on how long it may
// run. The sanitizer options of the test's own environment are passed on. Test threads only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;  // exit status; -1 when the program did not exit normally in time
    bool timedOut = false;
    std::string out, err;
};

struct ProgramOptions {
    std::vector<std::string> env;  // extra "NAME=value" entries
    std::string workDir;           // where it runs (and where output is captured); must exist
    int timeoutMs = 60000;
    bool passHomeAndTmpdir = true;  // pass on the test's HOME and TMPDIR
    uid_t uid = 0;                  // run as this user id when non-zero (needs root)
    int umask = -1;                 // the program's file mode mask; -1 keeps the test's
};

ProgramResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const ProgramOptions& options);

// Starts `argv` (argv[0] is the path) with `envp`, its standard output and error on pipes whose
// reading ends go to *outFd and *errFd (close-on-exec). The child's pid, or -1 (nothing left open)
// when it could not be started.
pid_t SpawnWithPipes(const std::vector<std::string>& argv, char* const* envp, int* outFd,
                     int* errFd);

// Stops a child with SIGTERM and reaps it, waiting for its exit on a process descriptor for at
// most `limitMs` before killing it outright. The exit status, or -1 when it did not exit by
// itself in time (or was ended by a signal).
int StopChild(pid_t pid, int limitMs);

// build/app/Updater.
std::string UpdaterBinary();

// A fresh directory under /tmp, removed by the destructor.
class TempDirectory {
  public:
    explicit TempDirectory(const char* prefix = "hv_e2e");
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
