// The TCP socket stream used by TCP/IP links.
//
// The stream connects on creation and repairs a broken connection by itself: a get or write that
// finds the connection reset (or closed by the peer) reconnects to the same address and port, and
// only a failed reconnect reaches the caller. A stream left disconnected by a failed reconnect
// tries again at a later get or write (at most once a second), so a peer that comes back is found.
// A connect waits at most 2 s for the peer's answer. The socket is non-blocking with Nagle's
// algorithm off and linger 0; a get with nothing to read answers aErrNotReady at once, and the
// stream's wait operation (aStream_WaitReadable) polls the socket so an idle receive loop can
// sleep, as long as it likes: another thread's aStream_Wake ends that wait.
//
// Received bytes are taken from the socket in blocks and served from a buffer that only the
// reading thread touches. One thread may read while another writes; reconnects are serialised
// inside the stream.
//
// Threads: one reader and one writer (docs/architecture.md).
#pragma once

#include <cstdint>

#include "platform/aError.h"
#include "transport/aStream.h"

// `address` is an IPv4 address already in network byte order; `port` is in host order.
// Any failure (null out pointer, memory, connect) → aErrResource.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);
