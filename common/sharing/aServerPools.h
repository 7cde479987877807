// aServerPools: the link sharing server's reassembly of byte-string writes, one pool per client.
//
// A client's byte-string write (a run of UEI chunks with sequence numbers 0, 1, 2, ... modulo 128
// and the continue bit on every chunk but the last) is held back until its last chunk has come,
// so that the server can pass it to the module in one piece, without another client's request
// in between, and route the module's single answer to that client. A pool that never completes
// is forgotten after 2000 further UEI packets from clients; a chunk out of sequence is dropped.
//
// Threads: the server's broker thread only (no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/aPacket.h"

class ServerPools {
  public:
    enum class Outcome {
        NotPooled,  // no business of the pools: the packet goes on as a request of its own
        Taken,      // held (or, out of sequence, dropped)
        Complete,   // the last chunk: the whole write, in order, is in `complete`
    };

    static constexpr int32_t kTimeToLive = 2000;  // UEI packets a pool waits for its next chunk
    static constexpr size_t kMaxPools = 256;      // the oldest pool gives way beyond this
    static constexpr size_t kMaxChunks = 4096;    // a longer write is dropped

    // Offers one packet from the client `identity`.
    Outcome offer(const std::string& identity, const aPacket& packet,
                  std::vector<aPacket>* complete);

    size_t size() const { return pools_.size(); }
    void clear() { pools_.clear(); }

  private:
    struct Pool {
        std::string identity;
        std::vector<aPacket> packets;
        uint32_t count = 0;  // chunks accepted after the first
        int32_t ttl = kTimeToLive;
    };
    void age();

    std::vector<Pool> pools_;
};
