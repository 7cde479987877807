// The client link's stream: the client stream, cut into one frame per packet, with a watch on the
// connection to the server.
#include "sharing/aClientLinkStream.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/aDebug.h"
#include "protocol/aPacket.h"
#include "sharing/aStreamClient.h"

namespace {

constexpr uint16_t kClientLinkCheck = 0x5EC1;

// The record behind the stream. The reader owns `watchEvents`, `connected` and `lost`; the writer
// uses only `inner`'s write side.
struct ClientLink {
    uint16_t check;
    aStream* inner;   // the client stream
    zsock_t* watch;   // DEALER connected to the server's endpoint; never sends
    zsock_t* events;  // PAIR receiving the watch's connection events
    bool connected;   // the server has been reached
    bool lost;        // ... and then went away
};

// Reads the watch's pending connection events without waiting.
void sTakeEvents(ClientLink* c) {
    void* pair = zsock_resolve(c->events);
    while (!c->lost) {
        zmq_msg_t head;
        zmq_msg_init(&head);
        if (zmq_msg_recv(&head, pair, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&head);
            return;
        }
        uint16_t event = 0;
        if (zmq_msg_size(&head) >= sizeof event)
            std::memcpy(&event, zmq_msg_data(&head), sizeof event);
        const bool more = zmq_msg_more(&head);
        zmq_msg_close(&head);
        if (more) {
            // The second part names the endpoint; not needed.
            zmq_msg_t tail;
            zmq_msg_init(&tail);
            zmq_msg_recv(&tail, pair, 0);
            zmq_msg_close(&tail);
        }
        if (event == ZMQ_EVENT_CONNECTED) {
            c->connected = true;
        } else if (event == ZMQ_EVENT_DISCONNECTED && c->connected) {
            c->lost = true;
            aDebug_Trace(aDEBUG_CLIENT, "client link: the server went away");
        }
    }
}

ClientLink* sValid(void* ref) {
    ClientLink* c = static_cast<ClientLink*>(ref);
    return (c && c->check == kClientLinkCheck) ? c : nullptr;
}

aErr sGet(uint8_t* byte, void* ref) {
    ClientLink* c = sValid(ref);
    if (!c) return aErrParam;
    if (c->lost) return aErrConnection;
    aErr err = aStream_Read(c->inner, byte, 1);
    if (err == aErrNotReady) {
        // Nothing came for a while: a good moment to look at the connection.
        sTakeEvents(c);
        if (c->lost) return aErrConnection;
    }
    return err;
}

// One frame per packet: the run is cut at the packets' own lengths. Bytes that do not form a
// whole packet go out as one frame, which the server drops.
aErr sWrite(const uint8_t* bytes, size_t count, void* ref) {
    ClientLink* c = sValid(ref);
    if (!c) return aErrParam;
    size_t at = 0;
    while (at < count) {
        size_t length = count - at;
        if (length >= aPACKET_HEADERBYTES) {
            const size_t packet = aPACKET_HEADERBYTES + size_t(bytes[at + 1]);
            if (packet <= aPACKET_MAXBYTES && packet <= length) length = packet;
        }
        aErr err = aStream_Write(c->inner, bytes + at, length);
        if (err != aErrNone) return err;
        at += length;
    }
    return aErrNone;
}

aErr sWait(uint32_t milliseconds, void* ref) {
    ClientLink* c = sValid(ref);
    if (!c) return aErrParam;
    if (c->lost) return aErrNone;  // the next get reports it
    aErr err = aStream_WaitReadable(c->inner, milliseconds);
    if (err == aErrUnimplemented) return aErrNone;  // the get itself waits
    return err;
}

void sWake(void* ref) {
    if (ClientLink* c = sValid(ref)) aStream_Wake(c->inner);
}

void sRelease(ClientLink* c) {
    if (c->watch) zmq_socket_monitor(zsock_resolve(c->watch), nullptr, 0);
    zsock_destroy(&c->events);
    zsock_destroy(&c->watch);
    aStream_Destroy(&c->inner);
    c->check = 0;
    delete c;
}

aErr sDelete(void* ref) {
    ClientLink* c = sValid(ref);
    if (!c) return aErrIO;
    sRelease(c);
    return aErrNone;
}

// The watch: a DEALER that only connects, and the PAIR its monitor reports to.
aErr sMakeWatch(ClientLink* c, uint32_t address, uint16_t port) {
    static std::atomic<uint32_t> counter{0};
    char monitor[64];
    std::snprintf(monitor, sizeof monitor, "inproc://hv-client-link-watch-%u",
                  counter.fetch_add(1));
    c->watch = zsock_new(ZMQ_DEALER);
    if (!c->watch) return aErrMemory;
    if (zmq_socket_monitor(zsock_resolve(c->watch), monitor,
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0)
        return aErrResource;
    c->events = zsock_new(ZMQ_PAIR);
    if (!c->events) return aErrMemory;
    if (zsock_connect(c->events, "%s", monitor) != 0) return aErrResource;
    in_addr a{};
    a.s_addr = address;
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, host, sizeof host);
    if (zsock_connect(c->watch, "tcp://%s:%u", host, unsigned(port)) != 0) return aErrConnection;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateClientLink(uint32_t address, uint16_t port, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    ClientLink* c = new (std::nothrow) ClientLink{};
    if (!c) return aErrMemory;
    c->check = kClientLinkCheck;
    aErr err = sMakeWatch(c, address, port);
    if (err == aErrNone) err = aStream_CreateClient(address, port, &c->inner);
    aStream* stream = nullptr;
    if (err == aErrNone) {
        stream = aStream_Create(sGet, nullptr, sWrite, sDelete, c);
        if (!stream) err = aErrResource;
    }
    if (err != aErrNone) {
        sRelease(c);
        return err;
    }
    aStream_SetWait(stream, sWait);
    aStream_SetWake(stream, sWake);
    *out = stream;
    return aErrNone;
}
