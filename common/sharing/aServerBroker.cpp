// The link sharing server's broker thread: it owns the clients' endpoint and the broker's ends of
// the two internal pairs, routes replies to the clients that asked, fans stream batches out to
// the subscribers, pools byte-string writes and (in beacon mode) answers discovery beacons.
#include <czmq.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "discovery/aNexusDiscovery.h"
#include "platform/aDebug.h"
#include "platform/aTime.h"
#include "protocol/aProtocol.h"
#include "sharing/aServerPools.h"
#include "sharing/aServerRecord.h"
#include "sharing/aSharePackets.h"

namespace {

constexpr int kFlushSignal = 5;
constexpr size_t kMaxSubscribers = 256;
constexpr uint64_t kBeaconSilenceMs = 2000;

// The broker's own state; only the broker thread touches it.
struct Broker {
    aServer* server;
    std::vector<std::string> subscribers;  // clients that enabled streaming
    std::deque<std::string> routing;       // one client per request awaiting its reply
    ServerPools pools;
    uint16_t expectedPackets = 0;
    bool beaconActive = false;
    uint64_t lastBeaconTime = 0;
};

std::string sIdentity(zframe_t* frame) {
    return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

// Sends [identity, bytes] to a client through the ROUTER, which drops it for a client gone.
void sToClient(Broker& b, const std::string& identity, const void* bytes, size_t size) {
    zmsg_t* msg = zmsg_new();
    if (!msg) return;
    zmsg_addmem(msg, identity.data(), identity.size());
    zmsg_addmem(msg, bytes, size);
    if (zmsg_send(&msg, b.server->frontend) != 0) zmsg_destroy(&msg);
}

void sForward(Broker& b, const aPacket& packet) {
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(&packet, bytes, sizeof bytes, &count) != aErrNone) return;
    if (!aServer_SendBytes(b.server->syncBound, bytes, count))
        aDebug_Trace(aDEBUG_SERVER, "server: request to 0x%02X lost", packet.address);
}

// One more request awaits its reply; false (nothing recorded) when the list is full.
bool sAddRoute(Broker& b, const std::string& identity) {
    if (b.routing.size() >= aSERVER_MAX_PENDING_REQUESTS) {
        aDebug_Trace(aDEBUG_SERVER, "server: %zu requests pending, one more dropped",
                     b.routing.size());
        return false;
    }
    b.routing.push_back(identity);
    return true;
}

void _handleStreamEnable(Broker& b, const std::string& identity, const aPacket& packet) {
    if (!aShare_IsStreamEnable(packet)) return;
    if (std::find(b.subscribers.begin(), b.subscribers.end(), identity) != b.subscribers.end())
        return;
    if (b.subscribers.size() >= kMaxSubscribers) return;
    b.subscribers.push_back(identity);
}

void _serverWorker_broker_streaming(Broker& b) {
    zframe_t* frame = zframe_recv(b.server->streamingBound);
    if (!frame) return;
    for (const std::string& subscriber : b.subscribers)
        sToClient(b, subscriber, zframe_data(frame), zframe_size(frame));
    zframe_destroy(&frame);
}

bool sIsServerCommand(zframe_t* frame) {
    return zframe_size(frame) == aSERVER_CMD_SIZE &&
           (zframe_data(frame)[0] == SERVER_CMD_DROPPED_PACKET ||
            zframe_data(frame)[0] == SERVER_CMD_INCOMING_PACKETS);
}

void _serverWorker_broker_sync(Broker& b) {
    zframe_t* frame = zframe_recv(b.server->syncBound);
    if (!frame) return;
    if (b.routing.empty()) {
        // Flushed, or a reply nobody is waiting for any more.
        zframe_destroy(&frame);
        return;
    }
    std::string identity = std::move(b.routing.front());
    b.routing.pop_front();
    if (sIsServerCommand(frame)) {
        const uint8_t* c = zframe_data(frame);
        if (c[0] == SERVER_CMD_INCOMING_PACKETS) {
            const uint16_t n = static_cast<uint16_t>((c[1] << 8) | c[2]);
            for (uint16_t i = 0; i < n; ++i) b.routing.push_front(identity);
            b.expectedPackets = n;
        }
    } else {
        sToClient(b, identity, zframe_data(frame), zframe_size(frame));
        if (b.expectedPackets) --b.expectedPackets;
    }
    zframe_destroy(&frame);
}

// A client's pooled write is complete: one route for the module's answer, then every chunk.
void sForwardPool(Broker& b, const std::string& identity, const std::vector<aPacket>& packets) {
    if (!sAddRoute(b, identity)) return;
    for (const aPacket& p : packets) sForward(b, p);
}

void _serverWorker_broker_frontend(Broker& b) {
    zmsg_t* msg = zmsg_recv(b.server->frontend);
    if (!msg) return;
    zframe_t* identityFrame = zmsg_first(msg);
    zframe_t* packetFrame = zmsg_next(msg);
    aPacket packet;
    if (zmsg_size(msg) != 2 ||
        !aShare_FrameToPacket(zframe_data(packetFrame), zframe_size(packetFrame), &packet)) {
        aDebug_Trace(aDEBUG_SERVER, "server: malformed client frame dropped");
        zmsg_destroy(&msg);
        return;
    }
    const std::string identity = sIdentity(identityFrame);
    zmsg_destroy(&msg);

    _handleStreamEnable(b, identity, packet);
    std::vector<aPacket> complete;
    switch (b.pools.offer(identity, packet, &complete)) {
        case ServerPools::Outcome::Taken:
            return;
        case ServerPools::Outcome::Complete:
            sForwardPool(b, identity, complete);
            return;
        case ServerPools::Outcome::NotPooled:
            break;
    }
    // A route for each request the request thread answers (or reports as dropped), and for no
    // other: a stray chunk that continues gets no answer, and a route left for it would send the
    // next client's reply there.
    if (aShare_ResponseRequired(packet) && !sAddRoute(b, identity)) return;
    // Routing belongs to the server's own client: a remote client may not switch it.
    if (packet.address == cmdFORCEROUTE && packet.dataSize == 1) return;
    sForward(b, packet);
}

// Beacon mode: a searcher's beacon makes the server announce itself for a while.
void _serverWorker_broker_beacon(Broker& b) {
    char* sender = zstr_recv(b.server->discovery.get());
    if (!sender) return;
    zstr_free(&sender);
    zframe_t* content = zframe_recv(b.server->discovery.get());
    if (!content) return;
    const bool asked =
        zframe_size(content) >= aNEXUS_BEACON_CONTENT_SIZE &&
        std::equal(aNEXUS_BEACON_CONTENT, aNEXUS_BEACON_CONTENT + aNEXUS_BEACON_CONTENT_SIZE,
                   reinterpret_cast<const char*>(zframe_data(content)));
    zframe_destroy(&content);
    if (!asked || b.server->model == 0 || b.beaconActive) return;
    uint8_t spec[aLINKSPEC_SIZE];
    aLinkSpec_ToBytes(aServer_NetworkSpec(b.server), spec);
    zsock_send(b.server->discovery.get(), "sbi", "PUBLISH", spec, sizeof spec,
               aNEXUS_BEACON_INTERVAL_MS);
    b.lastBeaconTime = aTime_GetMSTicks();
    b.beaconActive = true;
}

// The pipe: a flush signal empties the routing list; anything else ends the thread.
bool sPipeSaysGo(Broker& b, zsock_t* pipe) {
    zmsg_t* msg = zmsg_recv(pipe);
    if (!msg) return false;
    const int signal = zmsg_signal(msg);
    zmsg_destroy(&msg);
    if (signal != kFlushSignal) return false;
    b.routing.clear();
    b.expectedPackets = 0;
    return true;
}

}  // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
    Broker b;
    b.server = static_cast<aServer*>(args);
    aServer* server = b.server;
    // Stream batches before new requests: a batch the module sent before a client enabled
    // streaming does not reach that client.
    zpoller_t* poller =
        zpoller_new(pipe, server->syncBound, server->streamingBound, server->frontend, nullptr);
    if (poller && server->beaconMode) zpoller_add(poller, server->discovery.get());
    zsock_signal(pipe, 0);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, aSERVER_POLL_MS);
        if (which == pipe) {
            if (!sPipeSaysGo(b, pipe)) break;
        } else if (which == server->streamingBound) {
            _serverWorker_broker_streaming(b);
        } else if (which == server->syncBound) {
            _serverWorker_broker_sync(b);
        } else if (which == server->frontend) {
            _serverWorker_broker_frontend(b);
        } else if (which && which == server->discovery.get()) {
            _serverWorker_broker_beacon(b);
        } else if (aServer_PollerEnded(poller)) {
            break;
        }
        if (b.beaconActive && aTime_GetMSTicks() - b.lastBeaconTime > kBeaconSilenceMs) {
            zstr_sendx(server->discovery.get(), "SILENCE", nullptr);
            b.beaconActive = false;
        }
    }
    zpoller_destroy(&poller);
}
