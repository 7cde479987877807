// lpcisp_sim: a simulated LPC1768 in ISP mode on a pseudo-terminal, for trying the recovery
// client (and other ISP clients) without hardware. See README.md.
//
// Prints "lpcisp_sim ready PTY=<path>" when the line is up, runs until SIGTERM or SIGINT and
// exits 0; a bad command line exits 2, a failure to start exits 1.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Options.h"
#include "Simulator.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    lpcsim::Options options;
    std::string error;
    if (!lpcsim::ParseOptions(args, options, error)) {
        std::fprintf(stderr, "lpcisp_sim: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(lpcsim::kUsage, stdout);
        return 0;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGUSR1);
    signal(SIGPIPE, SIG_IGN);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) {
        std::fprintf(stderr, "lpcisp_sim: cannot block signals: %s\n", std::strerror(errno));
        return 1;
    }
    const int signalFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        std::fprintf(stderr, "lpcisp_sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
    {
        lpcsim::Simulator sim(options);
        if (!sim.Start(error)) {
            std::fprintf(stderr, "lpcisp_sim: %s\n", error.c_str());
            status = 1;
        } else {
            std::printf("lpcisp_sim ready PTY=%s\n", sim.Path().c_str());
            std::fflush(stdout);
            if (!sim.Run(signalFd, error)) {
                std::fprintf(stderr, "lpcisp_sim: %s\n", error.c_str());
                status = 1;
            }
        }
    }
    ::close(signalFd);
    return status;
}
