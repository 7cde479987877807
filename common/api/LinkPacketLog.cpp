// Link's packet log: the engine records the link's traffic, and a logger thread writes it to a
// text file, one line per packet.
#include <cstdio>

#include "api/Link.h"
#include "api/LinkImpl.h"
#include "engine/aLinkPacketDebug.h"
#include "platform/aTime.h"

namespace Kestrova {
namespace Halvorine {

namespace {

// The logger sleeps this long at most while the log is empty; a disable wakes it at once.
constexpr uint32_t kLogIdleMs = 1000;
// A link whose log has gone (made afresh by a reset of another holder) has nothing to wait on.
constexpr uint32_t kLogAbsentMs = 100;
// Records written after the logger has stopped, at most: what recording left behind is far less.
constexpr uint32_t kDrainLimit = aPACKETDEBUG_MAXSIZE / 2;

const uint8_t kStartText[] = "START";

// One record as one line: "<length> <mark> ", the bytes, CR LF, in a single write.
aErr sWriteRecord(aFile* file, uint32_t id) {
    uint8_t type = 0;
    uint8_t bytes[aPACKETLOG_MAXENTRY];
    uint32_t length = sizeof bytes;
    aErr err = aLink_PacketDebug_Read(id, &type, &length, bytes);
    if (err != aErrNone) return err;
    char line[16 + aPACKETLOG_MAXENTRY * 5 + 2];
    int used =
        std::snprintf(line, sizeof line, "%u %s ", length, type == aPACKETLOG_OUT ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        if (type == aPACKETLOG_TEXT) {
            // The text's terminating zero would put a NUL byte into a text file.
            if (bytes[i] != 0) line[used++] = static_cast<char>(bytes[i]);
        } else {
            used += std::snprintf(line + used, sizeof line - used, "0x%X ", bytes[i]);
        }
    }
    line[used++] = '\r';
    line[used++] = '\n';
    size_t written = 0;
    return aFile_Write(file, reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(used),
                       &written);
}

void sWakeLogger(uint32_t id) {
    aLink_PacketDebug_Wake(id);
}

}  // namespace

aErr Link::impl::readDebugBuffer(aFile* file, uint32_t id) {
    aErr err = sWriteRecord(file, id);
    if (err == aErrNotFound)
        aLink_PacketDebug_Await(id, kLogIdleMs);
    else if (err == aErrNotReady || err == aErrParam)
        aTime_MSSleep(kLogAbsentMs);
    return err;
}

aErr Link::impl::stopPacketLogger() {
    const bool running = aLogger_IsRunning(logger);
    aErr err = aLogger_Disable(logger);
    if (running && err == aErrNone) {
        aFile* file = aLogger_GetFile(logger);
        for (uint32_t i = 0; i < kDrainLimit && sWriteRecord(file, linkId) == aErrNone; ++i) {
        }
    }
    return err;
}

void Link::impl::releasePacketLog() {
    if (!logger) return;
    aLink_PacketDebug_Disable(linkId);
    stopPacketLogger();
    aLogger_Destroy(&logger);
}

aErr Link::enablePacketLog(const char* path) {
    const uint32_t id = m_impl->linkId;
    if (id == 0) return aErrConfiguration;
    if (!m_impl->logger && (path == nullptr || path[0] == '\0')) return aErrParam;
    aErr err = aLink_PacketDebug_Enable(id);
    if (err != aErrNone) return err;
    if (!m_impl->logger) {
        m_impl->logger = aLogger_Create(id, &impl::readDebugBuffer, path);
        if (!m_impl->logger) {
            aLink_PacketDebug_Disable(id);
            return aErrIO;
        }
        aLogger_SetWake(m_impl->logger, sWakeLogger);
    }
    err = aLogger_Enable(m_impl->logger);
    if (err == aErrNone)
        err = aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, sizeof kStartText, kStartText);
    return err;
}

aErr Link::disablePacketLog() {
    if (m_impl->linkId == 0) return aErrConfiguration;
    aLink_PacketDebug_Disable(m_impl->linkId);
    return m_impl->stopPacketLogger();
}

}  // namespace Halvorine
}  // namespace Kestrova
