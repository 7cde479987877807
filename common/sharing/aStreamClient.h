// The client stream: an aStream that reaches a link sharing server (aServer.h) over ZeroMQ.
//
// Each packet written becomes one frame to the server, which takes exactly one packet per frame:
// a write of a run of packets (as a link with pooled packets makes) is cut at the packet
// boundaries, so pooling does not matter to the server; the frames coming back are handed out as
// one byte stream, in order, one byte per get. A broker thread of the stream moves frames between
// the server socket and two local socket pairs, so that the reading and writing threads never touch
// the server socket. An empty frame from the server is skipped.
//
// Waiting: a get with nothing to read waits up to 1000 ms for a frame and then answers
// aErrNotReady. The stream also has a "wait until readable" operation (aStream_WaitReadable),
// which sleeps in the same poll, and a "wake the reader" operation (aStream_Wake), which makes a
// waiting get or wait return within a few milliseconds.
//
// A lost server: once the connection to the server has been made, a drop of it (the server's
// program ended, say) makes every get answer aErrConnection, after the frames that came before
// it, and the wait operation return at once so that the reader sees it; the link over the stream
// reports a stream failure instead of waiting for replies that cannot come. ZeroMQ keeps trying
// to reconnect, and once it has, reading goes on. Before the first connection, reads simply find
// nothing.
//
// Writing: each frame is handed to the broker without waiting; when the broker's side stays full
// for about 100 ms the frame is dropped and the write answers aErrIO. Bytes at the end of a write
// that do not form a whole packet go as one frame of their own (which the server drops). A single
// byte cannot be written (aErrUnimplemented): every packet is at least two bytes. A frame the
// broker cannot hand to the server at once is dropped; lost requests show as reply time-outs above.
//
// Interrupts: when CZMQ has caught a SIGINT (its zsys_interrupted flag; the library normally keeps
// CZMQ's handlers off), the broker passes it on to the process as a plain SIGINT within one poll
// period (1000 ms) and clears the flag, so a Ctrl+C is never swallowed.
//
// Ownership: the stream owns its sockets and its broker; aStream_Destroy stops the broker and
// releases all of them.
// Threads: one reader (get, wait) and one writer (write) at a time, as every stream; the wake
// operation from any thread while the stream is alive.
#pragma once

#include <cstdint>

#include "platform/aError.h"
#include "transport/aStream.h"

// The server's address is an IPv4 address in network byte order, `port` its endpoint port (host
// order). ZeroMQ connects lazily: a server that is not listening yet is reached once it is.
// aErrParam for a null `out` (else *out is null on failure); aErrMemory when a socket cannot be
// made, aErrConnection for port 0 or when a connect fails, aErrResource when the broker or the
// stream cannot be made. A failure leaves nothing behind.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** out);
