/*
 * Answers the TCP/IP discovery probe on behalf of all simulated modules. One non-blocking socket
 * joins the probe's multicast group on UDP port 9888 and is watched by the event loop. A second
 * socket, bound to the probe interface, sends the replies. Each valid probe yields one 16-byte
 * answer per module that is up and has a TCP port listening.
 */
#include "ProbeEndpoint.h"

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

// Answers the TCP/IP probe (16 bytes to 232.2.2.2:9888) for every module with a TCP port that is
// up, with a 16-byte answer to the prober's port 9889.
class ProbeEndpoint : public Endpoint {
  public:
    ProbeEndpoint(Simulator& sim, in_addr iface) : sim_(sim), iface_(iface) {}
    ~ProbeEndpoint() override {
        if (fd_ >= 0) {
            sim_.loop().unwatch(fd_);
            ::close(fd_);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool open(std::string& error) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The sending socket is blocking and not watched. Binding it to the interface address
        // makes replies leave from that address.
        out_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || out_ < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        // SO_REUSEADDR lets other sockets on the same host bind port 9888 as well.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9888);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error = std::string("bind to UDP port 9888: ") + std::strerror(errno);
            return false;
        }
        ip_mreq mr{};
        inet_pton(AF_INET, "232.2.2.2", &mr.imr_multiaddr);
        mr.imr_interface = iface_;
        if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
            error = std::string("joining 232.2.2.2: ") + std::strerror(errno);
            return false;
        }
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr = iface_;
        if (::bind(out_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            error = std::string("bind to the probe interface: ") + std::strerror(errno);
            return false;
        }
        sim_.loop().watch(fd_, POLLIN, [this](short) { onProbe(); });
        return true;
    }

    void onEvent(ModuleEvent) override {}
    std::string describe() const override {
        char b[32];
        inet_ntop(AF_INET, &iface_, b, sizeof b);
        return std::string("probe=") + b;
    }

  private:
    void onProbe() {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only 16-byte datagrams whose first byte is 1 count as probes; anything else is ignored
        // without a log line.
        if (n != 16 || buf[0] != 1) return;
        char who[32];
        inet_ntop(AF_INET, &from.sin_addr, who, sizeof who);
        sim_.log(std::string("probe from ") + who);
        // Replies go to the prober's address but always to port 9889, whatever port the probe came
        // from.
        from.sin_port = htons(9889);
        for (const auto& m : sim_.modules()) {
            uint16_t port = 0;
            if (!m->up() || !sim_.tcpListening(*m, port)) continue;
            uint8_t ans[16] = {};
            ans[0] = 1;
            // Layout: byte 0 is 1, byte 1 is the address, bytes 2-3 are the port, little-endian
            // (port 0x1234 gives 34 12), bytes 4-7 are the serial, little-endian, bytes 8-11 are
            // the interface address in network order, and byte 12 is the model. The remaining
            // bytes are zero.
            ans[1] = m->address();
            ans[2] = uint8_t(port);
            ans[3] = uint8_t(port >> 8);
            uint32_t s = m->serial();
            for (int i = 0; i < 4; ++i) ans[4 + i] = uint8_t(s >> (8 * i));
            std::memcpy(ans + 8, &iface_.s_addr, 4);
            ans[12] = m->config().model;
            ::sendto(out_, ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    Simulator& sim_;
    in_addr iface_;
    int fd_ = -1, out_ = -1;
};

}  // namespace

std::unique_ptr<Endpoint> makeProbeEndpoint(Simulator& sim, in_addr iface, std::string& error) {
    auto ep = std::make_unique<ProbeEndpoint>(sim, iface);
    if (!ep->open(error)) return nullptr;
    return ep;
}

}  // namespace modsim
