// aSharePackets: how the link sharing server and its clients read the packets they pass on.
//
// Packet frames (a packet's byte form in one ZeroMQ frame), the classification of UEI packets the
// server needs (byte-string chunks, stream samples, streaming enables, heartbeats), whether a
// request is answered, the error reply the server gives for a module it cannot reach, and the
// server commands on its internal request pair. The library's UEI helpers live above this layer,
// so the few rules needed here are stated again on the protocol's numbers.
//
// Threads: any thread (pure functions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aError.h"
#include "protocol/aPacket.h"

// Server commands: 3-byte frames on the internal request pair, from the request thread to the
// broker. Their first byte is 0 or 1, which no module packet carries as its address (module
// addresses are even and non-zero), so a 3-byte reply packet is never taken for a command.
constexpr uint8_t SERVER_CMD_DROPPED_PACKET = 0;    // 0, 0, 0: the request got no reply
constexpr uint8_t SERVER_CMD_INCOMING_PACKETS = 1;  // 1, n high, n low: n reply frames follow
constexpr size_t aSERVER_CMD_SIZE = 3;

// Builds a packet from a frame that holds exactly one packet's byte form: 2 to 30 bytes whose
// byte 1 (the data size, at most 28) accounts for every byte after the first two. False (and
// `out` untouched) for anything else.
bool aShare_FrameToPacket(const uint8_t* bytes, size_t size, aPacket* out);

// A packet with `address` and the given data bytes (at most 28; more are cut off).
aPacket aShare_MakePacket(uint8_t address, const uint8_t* data, uint8_t length);

// True when data byte 0 is a command that carries a UEI payload (not one of 0, 1, 2, 4, 8, 9, 23,
// 24, 73, 94, 95, 173, 175).
bool aShare_IsUEIPayload(const aPacket& packet);
// A module's unsolicited stream sample: UEI payload, data length 5 or more, no get/set flag in
// the option byte, the stream flag in the index byte.
bool aShare_IsStreamPacket(const aPacket& packet);
// A module heartbeat: data length 2, first data byte 0.
bool aShare_IsHeartbeat(const aPacket& packet);
// A request that turns streaming on (cmdSTREAM, option byte 0x81, data length 7).
bool aShare_IsStreamEnable(const aPacket& packet);

// Byte-string chunks: the sequence number (bits 0-6) and continue bit (bit 7) of the last data
// byte (0 and false without data), and whether the chunk is full (data length 27 or 28).
uint8_t aShare_BytesSequence(const aPacket& packet);
bool aShare_BytesContinue(const aPacket& packet);
bool aShare_BytesFullPacket(const aPacket& packet);
// A full UEI chunk with the continue bit set: more of the same string follows.
bool aShare_ChunkContinues(const aPacket& packet);

// Whether the module answers a request: not for route packets (address 0xAF), not for a chunk
// that continues; for everything else.
bool aShare_ResponseRequired(const aPacket& request);

// The error reply a module would give to the UEI request `request` with `code`: same address and
// command, the option byte of a reply (the option code, with 0xC0 for a set) and the index with
// the error flag. False when the request is no UEI request (fewer than 3 data bytes, or a command
// without UEI payload).
bool aShare_MakeErrorReply(const aPacket& request, aErr code, aPacket* reply);
