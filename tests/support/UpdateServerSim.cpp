/*
 * Runs the update-server simulator as a forked child inside a temporary directory that the object
 * owns. The constructor builds the directory tree, and tests write data files into it. Start()
 * execs the server with its standard output on a pipe and parses the first line for the port and
 * URL. Stop(), which the destructor also runs, ends the child before the tree is removed, and
 * Queries() rereads the server's log file on each call.
 */
#include "UpdateServerSim.h"

#include "RunProgram.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

UpdateServerSim::UpdateServerSim() {
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable buffer; when it fails,
    // root stays empty and the destructor removes nothing.
    std::string pattern = (fs::temp_directory_path() / "hv-update-sim-XXXXXX").string();
    if (mkdtemp(&pattern[0])) root = pattern;
    dataDir = root + "/data";
    logPath = root + "/queries.log";
    fs::create_directories(dataDir);
}

UpdateServerSim::~UpdateServerSim() {
    Stop();
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
}

void UpdateServerSim::WriteFile(const std::string& relative, const std::string& bytes) const {
    const fs::path path = fs::path(dataDir) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

bool UpdateServerSim::Start(const std::vector<std::string>& extraArgs) {
    const std::string program = std::string(HV_BINARY_DIR) + "/sim/update_server/update_server";
    // Port 0 leaves the choice of port to the server, which reports the port it took on its ready
    // line.
    std::vector<std::string> args = {program, "--port", "0", "--dir", dataDir, "--log", logPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    // Taken before fork so the child can tell whether its parent had already died before prctl
    // took effect, in which case no death signal would ever arrive.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        error = "fork failed";
        return false;
    }
    if (child == 0) {
        // The simulator must not outlive a test that crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        // After fork these strings belong to the child alone, so their buffers can serve as the
        // mutable argv that execv takes; the list ends with nullptr.
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child exits instead of waiting
    // out the deadline.
    close(out[1]);
    pid = child;

    // Read the ready line: "READY <port> <url>".
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    std::istringstream words(line);
    std::string ready;
    // A line "READY 40123 <url>" gives port 40123; a missing or non-numeric word leaves port at 0
    // or url empty, and the check below rejects either.
    words >> ready >> port >> url;
    if (ready != "READY" || port <= 0 || url.empty()) {
        error = "the simulator did not get ready: [" + line + "]";
        Stop();
        return false;
    }
    return true;
}

bool UpdateServerSim::Stop() {
    if (pid <= 0) return true;
    const bool clean = StopChild(pid, 5000) == 0;
    // Later calls, including the destructor's, then return true at once without signalling.
    pid = -1;
    return clean;
}

std::vector<std::string> UpdateServerSim::Queries() const {
    std::vector<std::string> queries;
    std::ifstream in(logPath, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) queries.push_back(line);
    return queries;
}

int UnusedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes bind pick a free ephemeral port, which getsockname reads back; the function
    // returns 0 when either call fails.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}
