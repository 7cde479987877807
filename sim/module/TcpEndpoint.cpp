/*
 * Serves a module's link over TCP: a listener bound to the configured port and at most one
 * accepted connection at a time. Bytes read from the connection go to the LinkSession the
 * simulator opened for it. Bytes the session produces are queued in out_ and sent as the socket
 * accepts them, with POLLOUT watched only while bytes are waiting. Module events drop the
 * connection, close the listener when the module goes down and reopen it when it comes up,
 * retrying every 100 ms until the bind succeeds.
 */
#include "TcpEndpoint.h"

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

// A module's TCP port: one link at a time; more connections are closed at once.
class TcpEndpoint : public Endpoint {
  public:
    TcpEndpoint(Simulator& sim, SimModule& m) : sim_(sim), m_(m), port_(m.config().tcpPort) {}
    ~TcpEndpoint() override {
        dropConn();
        closeListener();
    }

    bool open(std::string& error) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd_ < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        // SO_REUSEADDR lets the listener bind the same port again after a Down, while old
        // connections to it still linger.
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = sim_.listenAddress();
        a.sin_port = htons(port_);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error = "bind to TCP port " + std::to_string(port_) + ": " + std::strerror(errno);
            closeListener();
            return false;
        }
        socklen_t len = sizeof a;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
        // With a configured port of 0 the kernel picks one. The port actually bound is stored, so
        // a later reopen binds that same port again.
        port_ = ntohs(a.sin_port);
        // A busy module keeps its port but never listens, so connections are refused.
        if (m_.config().faults.busy) return true;
        if (::listen(listenFd_, 4) != 0) {
            error = std::string("listen: ") + std::strerror(errno);
            closeListener();
            return false;
        }
        sim_.loop().watch(listenFd_, POLLIN, [this](short) { onAccept(); });
        return true;
    }

    // Other events need nothing from the TCP side.
    void onEvent(ModuleEvent e) override {
        switch (e) {
            case ModuleEvent::DropLinks:
                sim_.log(m_.tag() + " tcp: dropping the connection");
                dropConn();
                break;
            case ModuleEvent::Down:
                // Listener first: a host that sees the link drop and reconnects at once must be
                // refused, not let into the backlog of a port that is about to close.
                closeListener();
                dropConn();
                break;
            case ModuleEvent::Up:
                if (listenFd_ < 0) reopen();
                break;
            default:
                break;
        }
    }

    std::string describe() const override {
        char b[64];
        in_addr a = sim_.listenAddress();
        inet_ntop(AF_INET, &a, b, sizeof b);
        return m_.tag() + ":tcp=" + b + ":" + std::to_string(port_);
    }

    bool listening(uint16_t& port) const {
        port = port_;
        return listenFd_ >= 0;
    }

  private:
    void reopen() {
        std::string err;
        if (!open(err)) {
            sim_.log(m_.tag() + " tcp: " + err + "; retrying");
            // Retried every 100 ms until open succeeds. closeListener cancels a pending retry.
            reopenTimer_ = sim_.after(100, [this] {
                reopenTimer_ = 0;
                reopen();
            });
        }
    }

    void closeListener() {
        if (reopenTimer_) sim_.cancel(reopenTimer_);
        reopenTimer_ = 0;
        if (listenFd_ < 0) return;
        sim_.loop().unwatch(listenFd_);
        ::close(listenFd_);
        listenFd_ = -1;
    }

    void onAccept() {
        // Accept errors are ignored; the listener stays watched.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // A host that reconnects closes its old connection just before; take in what is left
        // of it first so its end is seen before the new one is judged busy.
        while (connFd_ >= 0) {
            pollfd p{connFd_, POLLIN, 0};
            // Poll timeout 0: only data already waiting is drained, and the loop also ends once
            // onConn drops the connection.
            if (::poll(&p, 1, 0) <= 0) break;
            onConn(p.revents);
        }
        // A connection is also refused while the module is down.
        if (connFd_ >= 0 || !m_.up()) {
            sim_.log(m_.tag() + " tcp: connection closed (busy)");
            ::close(fd);
            return;
        }
        int one = 1;
        // TCP_NODELAY sends small packets without waiting to merge them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connFd_ = fd;
        out_.clear();
        sim_.loop().watch(fd, POLLIN, [this](short ev) { onConn(ev); });
        // The session's output goes through write, which queues it and flushes.
        session_ =
            sim_.openSession(m_, false, "tcp", [this](const std::vector<uint8_t>& b) { write(b); });
        sim_.log(m_.tag() + " tcp: connected");
    }

    void onConn(short ev) {
        if (ev & POLLOUT) flush();
        if (connFd_ < 0) return;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[4096];
            // Hang-ups and errors also lead to a read, whose result of 0 or error drops the
            // connection.
            ssize_t n = ::read(connFd_, buf, sizeof buf);
            if (n > 0) {
                if (LinkSession* s = sim_.session(session_)) s->bytesIn(buf, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                sim_.log(m_.tag() + " tcp: host closed the connection");
                dropConn();
            }
        }
    }

    void write(const std::vector<uint8_t>& bytes) {
        if (connFd_ < 0) return;
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        // More than 1 MiB queued means the host has stopped reading.
        if (out_.size() > (1u << 20)) {
            sim_.log(m_.tag() + " tcp: host not reading; dropping the connection");
            dropConn();
            return;
        }
        flush();
    }

    void flush() {
        while (connFd_ >= 0 && !out_.empty()) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
            // SIGPIPE.
            ssize_t n = ::send(connFd_, out_.data(), out_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                // A partial send removes only the bytes sent, and the loop tries the rest.
                out_.erase(out_.begin(), out_.begin() + n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            dropConn();
            return;
        }
        if (connFd_ >= 0)
            sim_.loop().setEvents(connFd_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)));
    }

    // Does nothing when no connection is open. Otherwise it stops the watch, discards queued
    // output and closes the session.
    void dropConn() {
        if (connFd_ < 0) return;
        sim_.loop().unwatch(connFd_);
        ::close(connFd_);
        connFd_ = -1;
        out_.clear();
        sim_.closeSession(session_);
        session_ = 0;
    }

    Simulator& sim_;
    SimModule& m_;
    uint16_t port_;
    int listenFd_ = -1;
    int connFd_ = -1;
    uint64_t session_ = 0;
    uint64_t reopenTimer_ = 0;
    std::vector<uint8_t> out_;
};

}  // namespace

// Returns null with `error` filled when the port cannot be opened.
std::unique_ptr<Endpoint> makeTcpEndpoint(Simulator& sim, SimModule& m, std::string& error) {
    auto ep = std::make_unique<TcpEndpoint>(sim, m);
    if (!ep->open(error)) return nullptr;
    return ep;
}

// False for an endpoint that is not a TCP one, and for one whose listener is closed.
bool tcpEndpointListening(const Endpoint& e, uint16_t& port) {
    auto* t = dynamic_cast<const TcpEndpoint*>(&e);
    return t != nullptr && t->listening(port);
}

}  // namespace modsim
