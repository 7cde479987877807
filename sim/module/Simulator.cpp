/*
 * Implements LinkSession and Simulator. A LinkSession turns received bytes into packets, through
 * the frame reader when framed or the packet reader otherwise. It handles the link-level addresses
 * 0xAD and 0xAF and heartbeat answers itself, and passes every other packet to its owner module or
 * to a child on the owner's bus. Simulator builds the modules, attaches children by the serial in
 * `behind`, opens their endpoints in start(), and serves as their Runtime. Closed sessions move to
 * a graveyard that a zero-delay timer clears, so a session closed during its own packet stays
 * valid until that call returns.
 */
#include "Simulator.h"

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

#include "ImxEndpoint.h"
#include "ProbeEndpoint.h"
#include "PtyEndpoint.h"
#include "TcpEndpoint.h"
#include "UsbEndpoint.h"
#include "protocol/aProtocol.h"

namespace modsim {

// ---------------------------------------------------------------------------------------------
// LinkSession

LinkSession::LinkSession(Simulator& sim, SimModule& owner, uint64_t id, bool framed,
                         std::string where, Writer writer)
    : sim_(sim),
      owner_(owner),
      id_(id),
      framed_(framed),
      where_(std::move(where)),
      writer_(std::move(writer)) {
    // Arms the first heartbeat at construction, so the link starts probing the host as soon as it
    // opens when heartbeatMs is nonzero.
    restartHeartbeat();
}

LinkSession::~LinkSession() {
    // The timer's callback captures `this`, so a pending one must be cancelled before the session
    // goes away.
    if (hbTimer_) sim_.cancel(hbTimer_);
}

void LinkSession::bytesIn(const uint8_t* bytes, size_t count) {
    uint64_t now = sim_.nowMs();
    // Checking closed_ on each byte discards what follows a packet that made this link drop,
    // instead of delivering it to a closed session.
    for (size_t i = 0; i < count && !closed_; ++i) {
        Packet p;
        if (framed_) {
            FrameReader::Result r = frames_.feed(bytes[i], p);
            // A bad frame is only logged; reading resumes with the next byte.
            if (r == FrameReader::Bad) {
                sim_.log(owner_.tag() + " " + where_ + ": bad frame dropped");
                continue;
            }
            if (r == FrameReader::Good) packetIn(p);
        } else if (reader_.feed(bytes[i], now, p)) {
            packetIn(p);
        }
    }
}

void LinkSession::packetIn(const Packet& p) {
    if (sim_.verbose()) sim_.log(owner_.tag() + " " + where_ + " rx " + p.hex());
    ++received_;
    // The link's first packet, not its opening, triggers linkOpened for the owner and for every
    // child on its bus, all with this session's id.
    if (received_ == 1) {
        owner_.linkOpened(id_);
        for (SimModule* c : owner_.children()) c->linkOpened(id_);
    }
    uint32_t dropAfter = owner_.config().faults.dropAfter;
    // The fault fires on exactly the dropAfter-th packet: with dropAfter 3, the third packet
    // triggers it, and 0 disables it. If the resulting DropLinks closed this session, the packet
    // stops here; otherwise it is still processed.
    if (dropAfter != 0 && received_ == dropAfter) {
        sim_.dropRequested(owner_);
        if (closed_) return;
    }
    // Only an empty 0xAD packet is answered, with an empty packet from the module's address, and
    // only while the module is up; other sizes get no reply.
    if (p.address == 0xAD) {
        if (p.size == 0 && owner_.up()) send(Packet(owner_.address(), {}));
        return;
    }
    if (p.address == 0xAF) {
        // The route packet (1 when a host's link starts, 0 when it stops) routes the traffic of
        // the modules behind this one to this link, as routeToMe does.
        if (p.size == 1) {
            // Any nonzero byte turns routing on for this link, and zero turns it off; route
            // packets of any other size are ignored.
            forceRoute_ = p.data[0] != 0;
            sim_.log(owner_.tag() + " " + where_ + ": route " + std::to_string(p.data[0]));
        }
        return;
    }
    // Checked after 0xAD and 0xAF because those are themselves odd addresses.
    if (p.address == 0 || (p.address & 1)) {
        sim_.log(owner_.tag() + " " + where_ + ": ignored packet to odd address " + p.hex());
        return;
    }
    if (p.address == owner_.address()) {
        // The answer is consumed even when its second byte is wrong, so a malformed answer still
        // clears the pending heartbeat.
        if (p.size == 2 && p.data[0] == 0) {  // the host's answer to a heartbeat
            if (p.data[1] != 2) sim_.log(owner_.tag() + ": wrong heartbeat answer " + p.hex());
            hbAwaiting_ = false;
            return;
        }
        owner_.handle(p, id_);
        return;
    }
    SimModule* c = owner_.child(p.address);
    // A child gets the packet only if one exists at that address, routing is on module-wide or for
    // this link, and the owner is up; the child replies on this link's id.
    if (c && (owner_.routed() || forceRoute_) && owner_.up()) {
        c->handle(p, id_);
        return;
    }
    if (sim_.verbose()) sim_.log(owner_.tag() + " " + where_ + ": nobody at that address");
}

void LinkSession::send(const Packet& p) {
    if (closed_) return;
    // Invalid outgoing packets are logged and never reach the writer.
    if (p.address == 0 || (p.address & 1) || p.size > kMaxData) {
        sim_.log(owner_.tag() + ": refused to send " + p.hex());
        return;
    }
    if (sim_.verbose()) sim_.log(owner_.tag() + " " + where_ + " tx " + p.hex());
    writer_(framed_ ? frameEncode(p) : p.bytes());
}

// Restarting also forgets an answer owed on the old schedule; a zero period leaves no timer.
void LinkSession::restartHeartbeat() {
    if (hbTimer_) sim_.cancel(hbTimer_);
    hbTimer_ = 0;
    hbAwaiting_ = false;
    uint32_t ms = owner_.heartbeatMs();
    if (ms > 0) hbTimer_ = sim_.after(ms, [this] { heartbeatTick(); });
}

void LinkSession::heartbeatTick() {
    // The fired timer is spent, so its id is cleared before anything else.
    hbTimer_ = 0;
    if (closed_) return;
    // While the module is down no heartbeat is sent and no miss is counted, but the timer is
    // re-armed, so heartbeats resume once it is up. hbMissed_ only grows over the link's life.
    if (owner_.up()) {
        if (hbAwaiting_) {
            ++hbMissed_;
            sim_.log(owner_.tag() + " " + where_ + ": heartbeat not answered (" +
                     std::to_string(hbMissed_) + ")");
        }
        hbAwaiting_ = true;
        send(Packet(owner_.address(), {0, 0}));
    }
    uint32_t ms = owner_.heartbeatMs();
    if (ms > 0) hbTimer_ = sim_.after(ms, [this] { heartbeatTick(); });
}

// ---------------------------------------------------------------------------------------------
// Simulator

Simulator::Simulator(const SimConfig& cfg) : cfg_(cfg) {
    // A module with a nonzero `behind` becomes a child of each module whose serial equals it. With
    // no match it stays unattached; with several it joins each bus, and router_ keeps the last.
    for (const ModuleConfig& mc : cfg_.modules)
        modules_.push_back(std::make_unique<SimModule>(mc, *this));
    for (auto& m : modules_) {
        if (m->config().behind == 0) continue;
        for (auto& r : modules_)
            if (r->serial() == m->config().behind) r->addChild(m.get());
    }
}

Simulator::~Simulator() {
    // Explicit order: probe and endpoints first, then live and graveyard sessions, whose
    // destructors cancel timers on loop_ while it still exists, then the USB bus.
    probe_.reset();
    endpoints_.clear();
    sessions_.clear();
    graveyard_.clear();
    usbBus_.reset();
}

uint16_t Simulator::vendorId() const {
    // A configured vendor id of 0 means the default.
    return cfg_.vendorId != 0 ? cfg_.vendorId : HALVORINE_VENDOR_ID;
}

bool Simulator::start(std::string& error) {
    std::string listen = cfg_.listenAddress;
    // The listen address falls back to the probe interface, then to loopback.
    if (listen.empty()) listen = cfg_.probeInterface.empty() ? "127.0.0.1" : cfg_.probeInterface;
    if (inet_pton(AF_INET, listen.c_str(), &listen_) != 1) {
        error = "not an IPv4 address: " + listen;
        return false;
    }
    for (auto& m : modules_) {
        const ModuleConfig& c = m->config();
        // A module gets one endpoint per enabled kind, all under the same multimap key. Any
        // failure returns at once with the factory's error and leaves earlier endpoints open.
        if (c.imx.chip) {
            std::unique_ptr<Endpoint> ep = makeImxEndpoint(*this, *m, error);
            if (!ep) return false;
            endpoints_.emplace(m.get(), std::move(ep));
        }
        if (c.tcp) {
            std::unique_ptr<Endpoint> ep = makeTcpEndpoint(*this, *m, error);
            if (!ep) return false;
            endpoints_.emplace(m.get(), std::move(ep));
        }
        if (c.serialLink) {
            std::unique_ptr<Endpoint> ep = makePtyEndpoint(*this, *m, error);
            if (!ep) return false;
            endpoints_.emplace(m.get(), std::move(ep));
        }
        if (c.usb) {
            std::unique_ptr<Endpoint> ep = makeUsbEndpoint(*this, *m, error);
            if (!ep) return false;
            endpoints_.emplace(m.get(), std::move(ep));
        }
    }
    if (!cfg_.probeInterface.empty()) {
        in_addr iface{};
        if (inet_pton(AF_INET, cfg_.probeInterface.c_str(), &iface) != 1) {
            error = "not an IPv4 address: " + cfg_.probeInterface;
            return false;
        }
        probe_ = makeProbeEndpoint(*this, iface, error);
        if (!probe_) return false;
    }
    return true;
}

std::string Simulator::readyLine() const {
    std::string line = "hvmodsim ready";
    for (const auto& m : modules_) {
        auto range = endpoints_.equal_range(m.get());
        for (auto it = range.first; it != range.second; ++it) line += " " + it->second->describe();
        // With serial 0x1234, behind 0xABCD and address 4 this appends "
        // 00001234:behind=0000ABCD@4", 29 characters, well inside the buffer.
        if (m->config().behind != 0) {
            char b[48];
            std::snprintf(b, sizeof b, " %08X:behind=%08X@%u", m->serial(), m->config().behind,
                          unsigned(m->address()));
            line += b;
        }
    }
    if (probe_) line += " " + probe_->describe();
    if (!usbDir_.empty()) line += " UMOCKDEV_DIR=" + usbDir_;
    return line;
}

bool Simulator::tcpListening(const SimModule& m, uint16_t& port) const {
    auto range = endpoints_.equal_range(&m);
    // Reports the port of the first of the module's endpoints that is a listening TCP one.
    for (auto it = range.first; it != range.second; ++it)
        if (tcpEndpointListening(*it->second, port)) return true;
    return false;
}

void Simulator::dumpAllFlash() {
    for (auto& m : modules_) m->dumpFlash();
}

uint64_t Simulator::after(uint64_t ms, std::function<void()> fn) {
    return loop_.after(ms, std::move(fn));
}

void Simulator::sendOn(uint64_t channel, const Packet& p) {
    // A channel with no session is ignored, so a reply after its link closed sends nothing.
    if (LinkSession* s = session(channel)) s->send(p);
}

void Simulator::log(const std::string& line) {
    // Every log line, fault notices included, is dropped unless verbose is set.
    if (!cfg_.verbose) return;
    std::fprintf(stderr, "hvmodsim: %s\n", line.c_str());
    std::fflush(stderr);
}

void Simulator::event(SimModule& m, ModuleEvent e) {
    // HeartbeatChanged restarts the timer of each session the module owns and never reaches
    // endpoints; all other events go only to the module's endpoints.
    if (e == ModuleEvent::HeartbeatChanged) {
        for (auto& s : sessions_)
            if (&s.second->owner() == &m) s.second->restartHeartbeat();
        return;
    }
    auto range = endpoints_.equal_range(&m);
    for (auto it = range.first; it != range.second; ++it) it->second->onEvent(e);
}

uint64_t Simulator::openSession(SimModule& m, bool framed, const std::string& where,
                                LinkSession::Writer writer) {
    // Ids only increase and are never reused, so a closed session's id finds nothing in session().
    uint64_t id = nextSession_++;
    sessions_[id] = std::make_unique<LinkSession>(*this, m, id, framed, where, std::move(writer));
    return id;
}

void Simulator::closeSession(uint64_t id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second->close();
    // The session may be on the call stack (a packet that made the module drop its link), so it
    // is destroyed from the loop, not here.
    graveyard_.push_back(std::move(it->second));
    sessions_.erase(it);
    // The clear empties the whole graveyard, including sessions closed later in the same turn; the
    // extra clears they schedule find it empty.
    loop_.after(0, [this] { graveyard_.clear(); });
}

LinkSession* Simulator::session(uint64_t id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

void Simulator::dropRequested(SimModule& m) {
    // dropped_ is never cleared, so the drop fault fires at most once per module for the
    // simulator's life, even over new links.
    if (!dropped_.insert(&m).second) return;
    log(m.tag() + ": fault: dropping the link");
    event(m, ModuleEvent::DropLinks);
}

}  // namespace modsim
