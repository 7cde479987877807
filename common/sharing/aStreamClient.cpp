// The client stream: a byte stream to a link sharing server, with a broker thread that moves
// frames between the server socket and two in-process pairs (one per direction), so that the
// stream's reader and writer never touch the server socket.
#include "sharing/aStreamClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "discovery/discover.h"
#include "discovery/zBeaconInterface.h"
#include "platform/aDebug.h"
#include "platform/aTime.h"
#include "protocol/aPacket.h"
#include "sharing/aShareActor.h"

namespace {

constexpr int kPollMs = 1000;         // longest wait of a get and of the broker
constexpr int kSendTries = 100;       // a frame that cannot be handed on is tried this often,
constexpr uint32_t kSendPauseMs = 1;  // this far apart, then dropped
constexpr size_t kEndpointText = 64;

std::atomic<uint32_t> gPairCounter{0};

// The stream's reference value. The reader owns incomingBound, poller, wakeFd's reading side and
// the held frame; the writer owns outgoingBound; the broker owns server, outgoingConnected and
// incomingConnected.
struct ClientRecord {
    zsock_t* server = nullptr;  // DEALER connected to the server's endpoint
    zsock_t* outgoingBound = nullptr;
    zsock_t* outgoingConnected = nullptr;
    zsock_t* incomingBound = nullptr;
    zsock_t* incomingConnected = nullptr;
    aShareActor broker;
    aShareActor monitor;            // connection events of `server`, read by the broker
    std::atomic<bool> lost{false};  // the connection to the server dropped and is not back
    zpoller_t* poller = nullptr;    // incomingBound and the wake descriptor
    int wakeFd = -1;                // written by aStream_Wake, read by the reader
    zframe_t* frame = nullptr;      // the frame being handed out
    size_t position = 0;            // next byte of `frame`
    size_t frameSize = 0;
};

bool _aVALIDStream(const ClientRecord* record) {
    return record != nullptr && record->server != nullptr;
}

// Sends a frame without waiting, retrying for a while when the pair is full; the frame is
// consumed either way. False when it could not go.
bool sSendPatiently(zframe_t** frame, zsock_t* socket) {
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(frame);
            return true;
        }
        aTime_MSSleep(kSendPauseMs);
    }
    zframe_destroy(frame);
    return false;
}

// Passes a SIGINT that CZMQ caught on to the program, once per interrupt even with several
// streams: CZMQ's handler is taken away so that the program's own handling (or the default,
// ending the program) takes the signal.
void sPassOnInterrupt() {
    if (__atomic_load_n(&zsys_interrupted, __ATOMIC_ACQUIRE) == 0) return;
    static std::mutex handOver;
    std::lock_guard<std::mutex> hold(handOver);
    if (__atomic_exchange_n(&zsys_interrupted, 0, __ATOMIC_ACQ_REL) == 0) return;
    aDebug_Trace(aDEBUG_CLIENT, "client stream: passing an interrupt on to the program");
    zsys_handler_set(nullptr);
    kill(getpid(), SIGINT);
    zsys_handler_reset();
}

bool sPollerEnded(zpoller_t* poller) {
    return zpoller_terminated(poller) && zmq_errno() != EINTR;
}

void sWakeReader(ClientRecord* record) {
    const uint64_t one = 1;
    if (write(record->wakeFd, &one, sizeof one) < 0) {
        // A counter that is full already wakes the reader.
    }
}

// The server's connection came or went: a reader learns of a loss at once.
void sConnectionEvent(ClientRecord* record) {
    char* event = zstr_recv(record->monitor.get());
    if (!event) return;
    if (std::strcmp(event, "CONNECTED") == 0) {
        if (record->lost.exchange(false))
            aDebug_Trace(aDEBUG_CLIENT, "client stream: connection to the server is back");
    } else if (std::strcmp(event, "DISCONNECTED") == 0) {
        aDebug_Trace(aDEBUG_CLIENT, "client stream: connection to the server lost");
        record->lost = true;
        sWakeReader(record);
    }
    zstr_free(&event);
    // The rest of the event (value, address) is not needed.
    while (zsock_rcvmore(record->monitor.get())) {
        zframe_t* rest = zframe_recv(record->monitor.get());
        zframe_destroy(&rest);
    }
}

void _broker_task(zsock_t* pipe, void* args) {
    ClientRecord* record = static_cast<ClientRecord*>(args);
    zpoller_t* poller = zpoller_new(pipe, record->server, record->outgoingConnected,
                                    record->monitor.get(), nullptr);
    zsock_signal(pipe, 0);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, kPollMs);
        sPassOnInterrupt();
        if (which == pipe) break;
        if (which == record->server) {
            zframe_t* frame = zframe_recv(record->server);
            if (frame && !sSendPatiently(&frame, record->incomingConnected))
                aDebug_Trace(aDEBUG_CLIENT, "client stream: frame from the server lost");
        } else if (which == record->outgoingConnected) {
            zframe_t* frame = zframe_recv(record->outgoingConnected);
            if (frame && zframe_send(&frame, record->server, ZFRAME_DONTWAIT) != 0) {
                zframe_destroy(&frame);
                aDebug_Trace(aDEBUG_CLIENT, "client stream: frame to the server lost");
            }
        } else if (which == record->monitor.get()) {
            sConnectionEvent(record);
        } else if (!which && sPollerEnded(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

void sReleaseFrame(ClientRecord* record) {
    zframe_destroy(&record->frame);
    record->position = 0;
    record->frameSize = 0;
}

void sDrainWake(ClientRecord* record) {
    uint64_t count = 0;
    while (read(record->wakeFd, &count, sizeof count) > 0) {
    }
}

// Waits up to `ms` for a frame; aErrNone when one is readable, aErrTimeout when nothing came
// (or a wake asked the reader to return), aErrIO when the poller cannot run.
aErr sAwaitFrame(ClientRecord* record, int ms) {
    void* which = zpoller_wait(record->poller, ms);
    if (which == record->incomingBound) return aErrNone;
    if (which == &record->wakeFd) {
        sDrainWake(record);
        return aErrTimeout;
    }
    if (!which && sPollerEnded(record->poller)) return aErrIO;
    return aErrTimeout;
}

aErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!_aVALIDStream(record) || !byte) return aErrParam;
    const uint64_t start = aTime_GetMSTicks();
    while (!record->frame) {
        // Frames that came before the connection dropped are still handed out.
        if (record->lost && sAwaitFrame(record, 0) != aErrNone) return aErrConnection;
        const uint64_t spent = aTime_GetMSTicks() - start;
        if (spent >= uint64_t(kPollMs)) return aErrNotReady;
        const aErr err = sAwaitFrame(record, kPollMs - static_cast<int>(spent));
        if (err == aErrTimeout) return aErrNotReady;
        if (err != aErrNone) return err;
        record->frame = zframe_recv(record->incomingBound);
        if (!record->frame) return aErrIO;
        record->position = 0;
        record->frameSize = zframe_size(record->frame);
        // An empty frame carries nothing: drop it and read on.
        if (record->frameSize == 0) sReleaseFrame(record);
    }
    *byte = zframe_data(record->frame)[record->position++];
    if (record->position >= record->frameSize) sReleaseFrame(record);
    return aErrNone;
}

aErr _sZeroMQStreamPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

aErr _sZeroMQStreamWrite(const uint8_t* bytes, size_t count, void* ref) {
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!_aVALIDStream(record) || !bytes) return aErrParam;
    // The server takes one packet per frame: a run of packets (a pooled link writes them so) is
    // cut at packet boundaries. Bytes that do not form a packet go as one frame, which the server
    // drops.
    aErr result = aErrNone;
    size_t at = 0;
    while (at < count) {
        size_t size = count - at;
        if (size >= aPACKET_HEADERBYTES && bytes[at + 1] <= aPACKET_MAXDATA &&
            size_t(bytes[at + 1]) + aPACKET_HEADERBYTES <= size)
            size = size_t(bytes[at + 1]) + aPACKET_HEADERBYTES;
        zframe_t* frame = zframe_new(bytes + at, size);
        if (!frame) return aErrMemory;
        if (!sSendPatiently(&frame, record->outgoingBound)) result = aErrIO;
        at += size;
    }
    return result;
}

aErr _sZeroMQStreamWait(uint32_t milliseconds, void* ref) {
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!_aVALIDStream(record)) return aErrParam;
    if (record->frame || record->lost) return aErrNone;  // a lost connection: the get says so
    const int ms = milliseconds > uint32_t(kPollMs) ? kPollMs : static_cast<int>(milliseconds);
    return sAwaitFrame(record, ms);
}

void _sZeroMQStreamWake(void* ref) {
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!record || record->wakeFd < 0) return;
    sWakeReader(record);
}

// Releases everything the record holds, whatever was made; also the teardown of a failed
// creation.
void sTearDown(ClientRecord* record) {
    // The broker reads the record; its stop returns once its body has returned.
    record->broker.stop();
    record->monitor.stop();
    zpoller_destroy(&record->poller);
    zsock_destroy(&record->server);
    zsock_destroy(&record->incomingBound);
    zsock_destroy(&record->outgoingBound);
    zsock_destroy(&record->incomingConnected);
    zsock_destroy(&record->outgoingConnected);
    sReleaseFrame(record);
    if (record->wakeFd >= 0) close(record->wakeFd);
    delete record;
}

aErr _sZeroMQStreamDelete(void* ref) {
    ClientRecord* record = static_cast<ClientRecord*>(ref);
    if (!_aVALIDStream(record)) return aErrIO;
    sTearDown(record);
    return aErrNone;
}

// A bound and a connected DEALER joined in the process.
aErr sMakePair(const char* what, zsock_t** bound, zsock_t** connected) {
    char endpoint[kEndpointText];
    std::snprintf(endpoint, sizeof endpoint, "inproc://aclient-%s-%u", what, ++gPairCounter);
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return aErrMemory;
    if (zsock_bind(*bound, "%s", endpoint) < 0) return aErrConnection;
    return zsock_connect(*connected, "%s", endpoint) == 0 ? aErrNone : aErrConnection;
}

aErr sBuild(ClientRecord* record, uint32_t address, uint16_t port) {
    if (port == 0) return aErrConnection;  // nobody can serve it
    aErr err = sMakePair("out", &record->outgoingBound, &record->outgoingConnected);
    if (err == aErrNone) err = sMakePair("in", &record->incomingBound, &record->incomingConnected);
    if (err != aErrNone) return err;
    char host[INET_ADDRSTRLEN] = {0};
    if (aDiscovery_ConvertIPv4Interface(address, host, sizeof host) == 0) return aErrConnection;
    record->server = zsock_new(ZMQ_DEALER);
    if (!record->server) return aErrMemory;
    // Connection events, watched from before the first connect.
    if (!record->monitor.start(zmonitor, record->server)) return aErrResource;
    zstr_sendx(record->monitor.get(), "LISTEN", "CONNECTED", "DISCONNECTED", nullptr);
    zstr_sendx(record->monitor.get(), "START", nullptr);
    if (zsock_wait(record->monitor.get()) != 0) return aErrResource;
    if (zsock_connect(record->server, "tcp://%s:%u", host, unsigned(port)) != 0)
        return aErrConnection;
    record->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (record->wakeFd < 0) return aErrResource;
    record->poller = zpoller_new(record->incomingBound, nullptr);
    if (!record->poller || zpoller_add(record->poller, &record->wakeFd) != 0) return aErrMemory;
    zpoller_set_nonstop(record->poller, true);
    return record->broker.start(_broker_task, record) ? aErrNone : aErrResource;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    aShare_PrepareCZMQ();
    ClientRecord* record = new (std::nothrow) ClientRecord;
    if (!record) return aErrMemory;
    aErr err = sBuild(record, address, port);
    aStream* stream = nullptr;
    if (err == aErrNone) {
        stream = aStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite,
                                _sZeroMQStreamDelete, record);
        if (!stream) err = aErrResource;
    }
    if (err != aErrNone) {
        aDebug_Trace(aDEBUG_CLIENT, "client stream: cannot be made (%s)", aError_GetErrorText(err));
        sTearDown(record);
        return err;
    }
    aStream_SetWait(stream, _sZeroMQStreamWait);
    aStream_SetWake(stream, _sZeroMQStreamWake);
    *out = stream;
    return aErrNone;
}
