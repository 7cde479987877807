/*
 * Gives a module a serial line on a pty. Bytes the host writes are read from the master and fed to
 * a link session opened for the module, and the session's output is written back to the master.
 * The watch and the session last as long as the endpoint. The destructor closes the session before
 * the descriptors.
 */
#include "PtyEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace modsim {

namespace {

// Keeps the descriptor's other status flags; returns false if either fcntl call fails.
bool setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A module's serial line: the slave side of a pty, COBS frames with CRC-8. The simulator keeps
// a slave descriptor of its own so the line survives the host closing and reopening it.
class PtyEndpoint : public Endpoint {
  public:
    PtyEndpoint(Simulator& sim, SimModule& m) : sim_(sim), m_(m) {}
    ~PtyEndpoint() override {
        if (session_) sim_.closeSession(session_);
        if (master_ >= 0) {
            sim_.loop().unwatch(master_);
            ::close(master_);
        }
        if (slave_ >= 0) ::close(slave_);
    }

    bool open(std::string& error) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            error = std::string("pty: ") + std::strerror(errno);
            return false;
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            error = std::string("ptsname: ") + std::strerror(errno);
            return false;
        }
        path_ = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            error = path_ + ": " + std::strerror(errno);
            return false;
        }
        termios t{};
        if (tcgetattr(slave_, &t) == 0) {
            // Raw mode stops the terminal layer from changing frame bytes, for example by echoing
            // them or turning CR into LF.
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
        setNonBlocking(master_);
        sim_.loop().watch(master_, POLLIN, [this](short) { onRead(); });
        // The session's output callback writes to the master, which is already open and watched at
        // this point.
        session_ = sim_.openSession(m_, true, "serial",
                                    [this](const std::vector<uint8_t>& b) { write(b); });
        return true;
    }

    void onEvent(ModuleEvent e) override {
        // A drop request is logged and otherwise ignored; the line stays open.
        if (e == ModuleEvent::DropLinks)
            sim_.log(m_.tag() + " serial: a serial line cannot be dropped");
    }

    std::string describe() const override { return m_.tag() + ":pty=" + path_; }

  private:
    // Reads at most 1024 bytes per wake-up. The session is looked up by ID each time, so bytes are
    // dropped if it no longer exists.
    void onRead() {
        uint8_t buf[1024];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            if (LinkSession* s = sim_.session(session_)) s->bytesIn(buf, size_t(n));
        }
    }

    // Writes until every byte is out, retrying on EINTR. A zero write or any other error drops the
    // rest of this output. full_ limits the warning to once per stall and is cleared by the next
    // complete write.
    void write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (!full_) sim_.log(m_.tag() + " serial: nobody reads the line; frames dropped");
                full_ = true;
                return;
            }
        }
        full_ = false;
    }

    Simulator& sim_;
    SimModule& m_;
    int master_ = -1, slave_ = -1;
    bool full_ = false;
    std::string path_;
    uint64_t session_ = 0;
};

}  // namespace

std::unique_ptr<Endpoint> makePtyEndpoint(Simulator& sim, SimModule& m, std::string& error) {
    auto ep = std::make_unique<PtyEndpoint>(sim, m);
    // The endpoint is returned only when the pty and its session are set up; otherwise the
    // destructor releases what was opened.
    if (!ep->open(error)) return nullptr;
    return ep;
}

}  // namespace modsim
