// StreamSource: one simulated module's streamed values — the patterns the host enabled with
// cmdSTREAM, the streaming-state query, and the samples sent unsolicited when a value changes.
//
// A pattern is the 32-bit key of an enable request (module, command, option, index; 0xFF in an
// element covers every value) and the link it came on; a disable removes every pattern it
// covers. A changed value is sent as one sample to each link with a pattern covering it: kind 1,
// 2 or 3 (8-, 16-, 32-bit), or 5, 6 or 7 with a subindex. The time stamp is the host's monotonic
// clock in microseconds, so that a program on the same machine can tell how long a sample took.
//
// A module may have a counter: a value that counts up by itself every few milliseconds. Tests
// drive other value changes with the simulator's control command (kCmdSimControl), which real
// modules do not have: a run of `count` changes of one value, all at once or `pace` per
// millisecond, acknowledged after the last sample has been sent.
//
// Owned by its SimModule; all calls happen on the simulator's event thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Config.h"
#include "SimControl.h"
#include "Wire.h"

namespace modsim {

class Runtime;
class SimModule;

constexpr uint8_t kCmdStream = 93;                          // cmdSTREAM
constexpr uint8_t kCmdSimControl = simcontrol::kCommand;    // the simulator's own control command
constexpr uint8_t kSimControlChange = simcontrol::kChange;  // control operation: a run of changes

class StreamSource {
  public:
    // Starts the module's counter (ModuleConfig::counter), if it has one.
    StreamSource(SimModule& owner, Runtime& rt);
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;
    ~StreamSource();

    // A cmdSTREAM request that arrived on `channel`.
    void request(const Packet& p, uint64_t channel);
    // A control command (kCmdSimControl) that arrived on `channel`.
    void control(const Packet& p, uint64_t channel);
    // A value changed; `subindex` < 0 for a value without one, `width` 1, 2 or 4 bytes.
    void changed(uint8_t command, uint8_t option, uint8_t index, int subindex, uint8_t width,
                 uint32_t value);
    // Restart: nothing streams any more and runs in progress stop.
    void reset();
    bool streaming() const { return !patterns_.empty(); }
    uint64_t samplesSent() const { return samples_; }

  private:
    struct Pattern {
        uint32_t key;
        uint64_t channel;
    };
    struct Run {
        uint8_t command, option, index, width;
        int subindex;
        uint32_t next;       // value of the next change
        uint32_t left;       // changes still to make
        uint16_t pace;       // changes per millisecond, 0: all at once
        uint64_t channel;    // where the acknowledgement goes
        uint64_t timer = 0;  // pending tick
    };
    void step(uint64_t run);
    void count();
    Packet sample(uint8_t command, uint8_t option, uint8_t index, int subindex, uint8_t width,
                  uint32_t value);
    void send(uint64_t channel, const Packet& p);
    void reply(uint64_t channel, std::initializer_list<uint8_t> bytes);

    uint8_t address() const;
    const Faults& faults() const;
    std::string tag() const;

    SimModule& owner_;
    Runtime& rt_;
    std::vector<Pattern> patterns_;
    std::map<uint64_t, Run> runs_;
    uint64_t nextRun_ = 1;
    uint64_t samples_ = 0;  // samples sent since start, counted for the faults
    uint32_t counted_ = 0;  // the counter's value
    uint64_t counterTimer_ = 0;
};

}  // namespace modsim
