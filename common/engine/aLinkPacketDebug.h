// aLink_PacketDebug: a link's packet log. While recording is on, the link's receive thread copies
// every completed packet into the log (type 2) and its send thread every packet it writes (type
// 1; in pooled mode the first of each write); the application may add text entries (type 3) and
// reads entries back, oldest first.
//
// The log is made on the first enable, with the capacity set before (default 64 KiB), and lives
// until the link's record is released (destroy, or the re-initialisation of a reset); disable only
// pauses recording. A full log drops its oldest entries.
//
// Threads: any thread; SetLogSize and Enable by one thread at a time (the holder that manages the
// log). Every put, get and change of the log happens under the link's logSema.
// The caller must hold the link (an id it created or shares) for as long as it calls these; a
// reader thread of its own (the facade's logger) is stopped before the holder lets the link go.
#pragma once

#include <cstdint>

#include "engine/aPacketLog.h"
#include "platform/aError.h"
#include "protocol/aPacket.h"

struct aLink;

constexpr int32_t aPACKETDEBUG_DEFAULTSIZE = 0x10000;  // 64 KiB
constexpr int32_t aPACKETDEBUG_MAXSIZE = 0x4000000;    // 64 MiB

// Every operation answers aErrParam for an unknown link id.

// The capacity the log will get: aErrParam above aPACKETDEBUG_MAXSIZE, aErrBusy once the log has
// been made; a negative size counts as 0, the default.
aErr aLink_PacketDebug_SetLogSize(uint32_t linkId, int32_t size);
// Makes the log on first use (aErrResource when it or its lock cannot be made) and turns
// recording on.
aErr aLink_PacketDebug_Enable(uint32_t linkId);
// Turns recording off; recorded entries stay readable. aErrNotReady when there is no log.
aErr aLink_PacketDebug_Disable(uint32_t linkId);
// aPacketLog_Get on the link's log; aErrNotReady when there is no log.
aErr aLink_PacketDebug_Read(uint32_t linkId, uint8_t* type, uint32_t* length, uint8_t* buffer);
// aPacketLog_Put on the link's log (whether recording is on or not); aErrNotReady when there is
// no log.
aErr aLink_PacketDebug_Write(uint32_t linkId, uint8_t type, uint32_t length, const uint8_t* bytes);

// Sleeps until the log holds an entry, a wake arrives or `msTimeout` passes: aErrNone when an
// entry waits, aErrTimeout otherwise (a wake included); aErrNotReady when there is no log.
aErr aLink_PacketDebug_Await(uint32_t linkId, uint32_t msTimeout);
// Ends the current (or the next) aLink_PacketDebug_Await on the link's log at once.
aErr aLink_PacketDebug_Wake(uint32_t linkId);

// For the engine: records one packet while the log exists and is enabled (receive and send
// threads), and releases the log and its lock with the record (its threads not running).
void aLink_PacketDebug_Record(aLink* link, uint8_t type, const aPacket* packet);
void aLink_PacketDebug_Release(aLink* link);
