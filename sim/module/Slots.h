// Slots: a simulated module's store slots and factory data areas, and its side of their
// exchanges (cmdSLOT and cmdFACTORY packets).
//
// Slots are opened for reading or writing and get a handle (0 up to the number of handles; 255
// is never handed out). A write goes into a pending copy that the close makes the slot's contents;
// a read delivers the contents in chunks. A slot open once cannot be opened again until closed;
// a restart, or a new link replacing the one that opened it, closes it without committing. The
// factory areas move through one transfer at a time: chunks of 26 bytes, ended by a closing
// request that carries the number of bytes moved. With a state path, the contents of every slot
// and area and the handles open are written to that file after each change (through a temporary
// file and a rename) and read back at start.
//
// Owned by its SimModule; all calls happen on the simulator's event thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SlotConfig.h"
#include "Wire.h"

namespace modsim {

class Runtime;

class Slots {
  public:
    Slots(const SlotConfig& config, Runtime& rt, uint8_t address, std::string tag);

    void slotRequest(const Packet& p, uint64_t channel);
    void factoryRequest(const Packet& p, uint64_t channel);
    // A new link opened: handles opened on other links are closed without committing.
    void linkOpened(uint64_t channel);
    // The module restarts: every handle and transfer is dropped.
    void restart();

  private:
    struct Handle {
        bool open = false;
        bool write = false;
        uint8_t store = 0, slot = 0;
        size_t position = 0;  // bytes read so far
        std::vector<uint8_t> pending;
        uint64_t channel = 0;
    };
    struct Transfer {
        bool active = false;
        bool write = false;
        uint8_t option = 0;
        size_t position = 0;  // bytes read so far
        std::vector<uint8_t> pending;
    };

    void valueRequest(const Packet& p, uint64_t ch);
    void open(const Packet& p, uint64_t ch);
    void read(const Packet& p, uint64_t ch);
    void write(const Packet& p, uint64_t ch);
    void close(const Packet& p, uint64_t ch);
    void factoryClose(const Packet& p, uint64_t ch);
    // The open handle named by data byte 2, or null after answering with an error.
    Handle* handleOf(const Packet& p, uint64_t ch);
    void slotError(uint64_t ch, const Packet& p, uint8_t code);
    void factoryError(uint64_t ch, uint8_t option, uint8_t code);
    void send(uint64_t ch, const Packet& p);
    void log(const std::string& line);
    void loadState();
    void saveState();

    SlotConfig cfg_;
    Runtime& rt_;
    uint8_t address_;
    std::string tag_;
    std::vector<Handle> handles_;
    Transfer transfer_;
    uint32_t slotRequests_ = 0, opens_ = 0, writes_ = 0, factoryRequests_ = 0;
};

}  // namespace modsim
