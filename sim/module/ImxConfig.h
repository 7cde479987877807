// ImxConfig: the module keys of a module built on an i.MX RT1050 (chip=imx), which starts in the
// chip's ROM serial download loader instead of its firmware.
//
// Plain values filled by the simulator's command-line parser on the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace modsim {

struct ImxConfig {
    bool chip = false;  // chip=imx
    bool hid = true;    // rom=hid, rom=serial or rom=hid+serial: where the ROM listens
    bool serial = false;
    bool knowsSerial = false;  // known_serial=1: the live loader reports the module's serial
    bool fuseSet = false;
    uint32_t fuse[2] = {};       // fuse=CFG0:CFG1 (hex), the OCOTP words at 0x401F4410, 0x401F4420
    uint32_t liveDelayMs = 300;  // live_delay: from the jump to the live loader on the USB bus
    std::string ramPath;         // ram=PATH: what reached RAM, dumped after every WRITE_FILE
    std::string romLog;          // rom_log=PATH: one line per ROM event, appended
    // Faults (N counts from 1 since the simulator started; 0 is off).
    uint32_t silentFrom = 0;   // fault-romsilent=N: commands from the Nth on get no answer
    uint32_t earlyAnswer = 0;  // fault-earlyanswer=N: the Nth WRITE_FILE answers after its first
                               // data report and stores nothing more
    uint32_t badFinal = 0;     // fault-badfinal=N: the Nth WRITE_FILE ends with a wrong word
    bool liveNever = false;    // fault-nolive=1: the live loader never appears
    uint32_t liveLateMs = 0;   // fault-latelive=MS: it appears only MS after the jump
};

// When `key` is one of the keys above, parses `value` into `out` and returns true; `ok` is then
// false for a bad value. Returns false for any other key.
bool parseImxKey(const std::string& key, const std::string& value, ImxConfig& out, bool& ok);

}  // namespace modsim
