// The link sharing server's request thread, which passes the clients' requests to the device link
// one at a time and collects the module's replies, and the streaming filter, which batches the
// module's stream samples for the broker on the device link's receive thread.
#include <czmq.h>

#include <vector>

#include "engine/aLink.h"
#include "platform/aDebug.h"
#include "platform/aTime.h"
#include "sharing/aServerRecord.h"
#include "sharing/aSharePackets.h"

namespace {

// A reply wait looks at the device link and at the server's own stop this often.
constexpr uint32_t kReplySliceMs = 100;

void sSendCommand(aServer* server, uint8_t command, uint16_t n) {
    const uint8_t bytes[aSERVER_CMD_SIZE] = {command, static_cast<uint8_t>(n >> 8),
                                             static_cast<uint8_t>(n & 0xFF)};
    aServer_SendBytes(server->syncConnected, bytes, sizeof bytes);
}

void sSendPacket(aServer* server, const aPacket& packet) {
    uint8_t bytes[aPACKET_MAXBYTES];
    size_t count = 0;
    if (aPacket_GetBytes(&packet, bytes, sizeof bytes, &count) == aErrNone)
        aServer_SendBytes(server->syncConnected, bytes, count);
}

// A link that carries packets (or is getting back into step); anything else cannot answer.
bool sDeviceAlive(const aServer* server) {
    switch (aLink_GetStatus(server->deviceLinkId)) {
        case kLinkStatusRunning:
        case kLinkStatusSyncing:
        case kLinkStatusPacketError:
            return true;
        default:
            return false;
    }
}

// The next packet the device link received, waiting up to aSERVER_REPLY_WAIT_MS; null when none
// came, the link stopped carrying packets or the server is stopping.
aPacket* sAwaitReply(aServer* server) {
    const uint64_t start = aTime_GetMSTicks();
    for (;;) {
        const uint64_t spent = aTime_GetMSTicks() - start;
        if (spent >= aSERVER_REPLY_WAIT_MS || server->stopping || !sDeviceAlive(server))
            return nullptr;
        const uint64_t left = aSERVER_REPLY_WAIT_MS - spent;
        const uint32_t slice = static_cast<uint32_t>(left < kReplySliceMs ? left : kReplySliceMs);
        if (aPacket* reply = aLink_AwaitPacket(server->deviceLinkId, slice)) return reply;
    }
}

// A module that cannot be reached: a UEI request gets the error reply a module would give, any
// other request nothing.
void sAnswerUnreachable(aServer* server, const aPacket& request) {
    aPacket reply;
    if (!aShare_MakeErrorReply(request, aErrConnection, &reply)) {
        sSendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sSendCommand(server, SERVER_CMD_INCOMING_PACKETS, 1);
    sSendPacket(server, reply);
}

void _serverWorker_syncCommands_syncBackend(aServer* server) {
    zframe_t* frame = zframe_recv(server->syncConnected);
    if (!frame) return;
    aPacket request;
    const bool valid = aShare_FrameToPacket(zframe_data(frame), zframe_size(frame), &request);
    zframe_destroy(&frame);
    if (!valid) return;
    const bool replyDue = aShare_ResponseRequired(request);
    if (!sDeviceAlive(server)) {
        if (replyDue) sAnswerUnreachable(server, request);
        return;
    }
    if (aLink_PutPacket(server->deviceLinkId, &request) != aErrNone) {
        // Only a request that holds a route may give one back.
        if (replyDue) sAnswerUnreachable(server, request);
        return;
    }
    if (!replyDue) return;
    std::vector<aPacket> replies;
    while (aPacket* reply = sAwaitReply(server)) {
        replies.push_back(*reply);
        const bool more = aShare_ChunkContinues(*reply);
        aPacket_Destroy(&reply);
        if (!more || replies.size() >= 0xFFFF) break;
    }
    if (replies.empty()) {
        if (!sDeviceAlive(server))
            sAnswerUnreachable(server, request);
        else
            sSendCommand(server, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sSendCommand(server, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size()));
    for (const aPacket& reply : replies) sSendPacket(server, reply);
}

}  // namespace

void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncConnected, nullptr);
    zsock_signal(pipe, 0);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, aSERVER_POLL_MS);
        if (which == pipe) break;
        if (which == server->syncConnected)
            _serverWorker_syncCommands_syncBackend(server);
        else if (aServer_PollerEnded(poller))
            break;
    }
    zpoller_destroy(&poller);
}

bool _streamingPacketFilter(const aPacket* packet, void* ref) {
    aServer* server = static_cast<aServer*>(ref);
    if (!aVALIDPACKET(packet) || !aVALIDSERVER(server)) return false;
    bool consumed = false;
    if (aShare_IsStreamPacket(*packet)) {
        size_t count = 0;
        if (aPacket_GetBytes(packet, server->streamBuffer + server->streamLength,
                             aSERVER_STREAM_BUFFER - server->streamLength, &count) == aErrNone)
            server->streamLength += count;
        consumed = true;
    }
    if ((aShare_IsHeartbeat(*packet) || server->streamLength > aSERVER_STREAM_THRESHOLD) &&
        server->streamLength > 0) {
        aServer_SendBytes(server->streamingConnected, server->streamBuffer, server->streamLength);
        server->streamLength = 0;
    }
    return consumed;
}
