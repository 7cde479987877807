// The stream a client link runs on: the client stream to a link sharing server (aStreamClient.h)
// with two guarantees a link needs on top of it.
//
// - One packet per frame: a write holding several packets in their byte form (a pooled link
//   writes its queued packets as one run) leaves as one frame per packet, since the server drops
//   frames longer than one packet. Whatever the link's pooling setting, the server sees packets.
// - A lost server is a failure, not silence: a watch socket follows the TCP connection to the
//   server's endpoint; once the server has been reached and then goes away (its process ended or
//   it was destroyed), every later get answers aErrConnection, so the link reports an I/O error
//   and the link facade a lost connection instead of one reply time-out after another. A server
//   that has never been reached is not a loss (ZeroMQ connects lazily).
//
// Ownership: the stream owns the client stream it wraps and its watch sockets; aStream_Destroy
// releases them.
// Threads: one reader (get, wait) and one writer (write), as every stream; wake from any thread
// while the stream is alive.
#pragma once

#include <cstdint>

#include "platform/aError.h"
#include "transport/aStream.h"

// `address` is the server's IPv4 address in network byte order, `port` its endpoint port.
// aErrParam for a null `out`; otherwise the client stream's creation errors, or aErrMemory /
// aErrResource when the watch cannot be made. *out is null on failure and nothing is left behind.
aErr aStream_CreateClientLink(uint32_t address, uint16_t port, aStream** out);
