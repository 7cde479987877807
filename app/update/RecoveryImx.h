// The i.MX RT half of the recovery flow, shared by the recovery unit: write the live loader into
// the chip's RAM through the ROM's serial download protocol and start it, read the chip's
// identity from the live loader over USB, and push firmware through it. Main thread only.
// Threads: main thread only (docs/architecture.md).
#pragma once

#include <string>

#include "output/UpdaterDisplayInterface.h"
#include "platform/aError.h"

class BirdFile;
class Updater;
struct Fingerprint;

// Writes the file's BLOCK_LOADER blocks through the ROM loader on `port` ("USB" for its HID
// device, else a serial device path) and jumps to the loader's start address. aErrParam (before
// anything is written) for a file without loader blocks or with one too short for its address,
// aErrNotReady when the device cannot be opened, aErrConnection when a transfer or the jump
// failed; each is shown on the display in one line.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file,
                               const std::string& port);

// Starts the live loader (a given file, the store's, or the default recovery image downloaded
// for DEFAULT_RECOVERY_SERIAL) and reads the four identity words from it; with `resetAfter` the
// chip is then put back into its ROM loader.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& port, unsigned serialNumber,
                          const std::string& birdFilePath, Fingerprint& out, bool resetAfter);

// Finds the running live loader on USB (under DEFAULT_RECOVERY_SERIAL or `serialNumber`) and
// runs the firmware stage of an update through it, ending with REBOOT.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned serialNumber,
                           bool useUEIBytes);
