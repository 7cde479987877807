// The recovery flow: read a chip's identity through its ROM boot loader ("-N"), ask the update
// server which module and build it belongs to, and write that build back through the loader
// ("-U -t RECOVER").
//
// LPC chips are reached with the serial ISP client (NXPSerialClass); i.MX RT chips through their
// ROM's serial download protocol and the live loader it starts (RecoveryImx). The flash is written
// piece by piece through a RAM staging buffer, and the piece holding the vector table goes last:
// the boot loader runs the code only when that table's checksum is right, so a recovery that stops
// early leaves the chip in its loader, where the next run finds it. A failed recovery says in one
// line what failed and what state the chip was left in. Main thread only.
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "output/Log.h"
#include "recovery/NXPSerial.h"
#include "server/UpdateServerRequest.h"
#include "update/RecoveryImx.h"
#include "update/ServerWait.h"
#include "update/Updater.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// The rate at which a chip's identity is read before a recovery.
constexpr uint32_t kIdentityRate = 115200;
constexpr uint32_t kPieceSize = 4096;
constexpr uint32_t kFlashEnd = 0x80000;
constexpr int kLastSector = 29;

// A port problem that would stop any client on that port, as a one-line error; null for the
// others (a missing port may still name the i.MX loader's USB device).
const char* sPortProblem(aErr err) {
    switch (err) {
        case aErrBusy:
            return "Serial port %s is in use by another program";
        case aErrMode:
            return "%s is not a serial port (not a terminal)";
        case aErrPermission:
            return "No permission to open serial port %s";
        default:
            return nullptr;
    }
}

// One piece of a firmware block: up to 4096 bytes written through the RAM staging buffer.
struct Piece {
    uint32_t address;
    const uint8_t* bytes;
    uint32_t length;
};

// One firmware block to write, its pieces in writing order.
struct BlockPlan {
    uint32_t address;
    uint32_t size;
    std::vector<Piece> pieces;
};

// The blocks up to the first 8-byte block (which ends the image), each cut into pieces; the
// block holding the vector table goes last, and within it the piece at address 0. False with a
// reason when a block could not be written as it stands.
bool sPlan(const BirdFile& file, std::vector<BlockPlan>& plan, std::string& reason) {
    std::vector<BlockPlan> blocks;
    bool hasVectors = false;
    size_t vectorBlock = 0;
    for (const BirdBlock& block : file.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (block.length == 8) break;
        if (block.length < 4) continue;
        BlockPlan b{block.address, block.length - 4, {}};
        char text[160];
        if (b.address % 256 != 0) {
            snprintf(text, sizeof text, "block at 0x%08X is not on a 256-byte boundary", b.address);
            reason = text;
            return false;
        }
        if (b.address >= kFlashEnd || b.size > kFlashEnd - b.address) {
            snprintf(text, sizeof text, "block at 0x%08X of %u bytes does not fit the flash",
                     b.address, b.size);
            reason = text;
            return false;
        }
        for (uint32_t offset = 0; offset < b.size; offset += kPieceSize) {
            const uint32_t n = b.size - offset < kPieceSize ? b.size - offset : kPieceSize;
            b.pieces.push_back({b.address + offset, block.data + 4 + offset, n});
        }
        if (b.address == 0 && !b.pieces.empty()) {
            b.pieces.push_back(b.pieces.front());
            b.pieces.erase(b.pieces.begin());
            hasVectors = true;
            vectorBlock = blocks.size();
        }
        blocks.push_back(std::move(b));
    }
    if (hasVectors) {
        BlockPlan last = std::move(blocks[vectorBlock]);
        blocks.erase(blocks.begin() + long(vectorBlock));
        blocks.push_back(std::move(last));
    }
    plan = std::move(blocks);
    return true;
}

bool _get_fingerprint_lpc(const std::string& port, unsigned baudRate, Fingerprint& out,
                          aErr* openError) {
    NXPSerialClass chip;
    aErr err = chip.Connect(port, baudRate);
    if (openError) *openError = err;
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = chip.Sync()) != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    memcpy(out.words, chip.deviceId, sizeof out.words);
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file,
                           const std::string& port, unsigned baudRate, Fingerprint&) {
    std::vector<BlockPlan> plan;
    std::string reason;
    if (!sPlan(file, plan, reason)) {
        display.message(ERROR, "Recovery failed: the %s; the chip was not changed", reason.c_str());
        return false;
    }

    NXPSerialClass chip;
    aErr err = chip.Connect(port, kIdentityRate);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(ERROR, "Recovery failed: could not open %s (%s); the chip was not changed",
                        port.c_str(), aError_GetErrorText(err));
        return false;
    }
    // The chip still talks at the identity rate: switch it first, then the port.
    const uint32_t rate = NXPSerialClass::ChooseRate(baudRate);
    if (rate != chip.baudRate && (err = chip.SwitchBaudRate(rate)) != aErrNone) {
        display.message(ERROR,
                        "Recovery failed: could not switch the line to %u baud (%s); the chip was "
                        "not changed and stays in its boot loader",
                        rate, aError_GetErrorText(err));
        return false;
    }

    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (chip.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        display.message(ERROR,
                        "Recovery failed: the chip did not unlock; its flash was not changed and "
                        "it stays in its boot loader");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (chip.Prepare(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        display.message(ERROR,
                        "Recovery failed: the chip did not prepare its flash for erasing; its "
                        "flash was not changed and it stays in its boot loader");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (chip.Erase(0, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        display.message(ERROR,
                        "Recovery failed: the chip did not erase its flash; the flash may be "
                        "partly erased and the chip stays in its boot loader");
        return false;
    }

    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path().c_str());
    const int announced = int(file.FindBlocks(BirdFile::BLOCK_FIRMWARE).size()) - 1;

    uint32_t total = 0;
    int number = 0;
    std::vector<uint8_t> staging;
    for (const BlockPlan& block : plan) {
        ++number;
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, announced,
                        int(block.size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 int(block.size), block.address);
        uint32_t done = 0;
        for (const Piece& piece : block.pieces) {
            const uint32_t copyLength = NXPSerialClass::CopyLength(piece.length);
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     int(piece.length), piece.address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(copyLength),
                     NXPSerialClass::WRITE_ADDRESS);
            // Flash past the block's end gets erased-flash bytes, not what RAM held before.
            staging.assign(copyLength, 0xFF);
            memcpy(staging.data(), piece.bytes, piece.length);
            const char* failed = nullptr;
            if ((err = chip.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, staging.data())) !=
                aErrNone) {
                Log::log(DEBUG_Network, "\t Write to RAM failed\n");
                failed = "writing to the chip's RAM";
            } else {
                const int first = NXPSerialClass::SectorFromAddress(piece.address);
                const int last = NXPSerialClass::SectorFromAddress(piece.address + copyLength - 1);
                Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
                if ((err = chip.Prepare(first, last)) != aErrNone) {
                    Log::log(DEBUG_Network, "\t Prepare failed\n");
                    failed = "preparing the sectors";
                } else {
                    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copyLength),
                             NXPSerialClass::WRITE_ADDRESS, piece.address);
                    if ((err = chip.CopyToFlash(piece.address, NXPSerialClass::WRITE_ADDRESS,
                                                copyLength)) != aErrNone) {
                        Log::log(DEBUG_Network, "\t Transfer to flash failed\n");
                        failed = "copying to flash";
                    }
                }
            }
            if (failed) {
                display.display_progress(false);
                display.message(ERROR,
                                "Recovery failed %s for address 0x%08X (%s); the flash is erased "
                                "and partly written without its vector table, so the chip stays "
                                "in its boot loader: run the recovery again",
                                failed, piece.address, aError_GetErrorText(err));
                return false;
            }
            done += piece.length;
            display.update_progress(double(done) / double(block.size), nullptr);
        }
        display.display_progress(false);
        total += block.size;
    }

    display.message(INFO, "Transferred %d blocks, %d total bytes", announced, int(total));
    if ((err = chip.SetEcho(true)) != aErrNone) {
        // The new firmware was never started: that is no recovery.
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                        aError_GetErrorText(err));
        display.message(ERROR,
                        "Recovery failed: the chip's flash is fully written but it was not "
                        "started; it stays in its boot loader until reset");
        return false;
    } else {
        display.message(INFO, "Rebooting Device");
        if ((err = chip.ExecuteFrom(0)) != aErrNone) {
            display.message(ERROR,
                            "Recovery failed: the chip did not start the new firmware (%s); its "
                            "flash is fully written and it stays in its boot loader until reset",
                            aError_GetErrorText(err));
            return false;
        }
    }
    return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& out, const std::string& port, uint32_t serialNumber,
                              const std::string& birdFilePath, uint32_t baudRate, bool resetAfter) {
    aErr openError = aErrNone;
    if (_get_fingerprint_lpc(port, baudRate, out, &openError)) {
        recoveryChip = 2;
        return true;
    }
    recoveryChip = 1;
    // A port that is busy, not a terminal or not accessible stops every client alike.
    if (const char* problem = sPortProblem(openError)) {
        display.message(ERROR, problem, port.c_str());
        return false;
    }
    return _get_fingerprint_imx(display, *this, port, serialNumber, birdFilePath, out, resetAfter);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baudRate,
                               uint32_t serialNumber, const std::string& birdFilePath, bool) {
    const auto start = std::chrono::steady_clock::now();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serialNumber, birdFilePath, kIdentityRate, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    if (birdFilePath.empty()) {
        uint32_t serverSerial = 0, serverBuild = 0;
        if (!_await_server(display, kSpinnerServer, [&] {
                return UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serverSerial,
                                                            serverBuild, serverUrl);
            })) {
            display.message(ERROR, "Failed to retrieve recovery information from Kestrova server");
            return false;
        }
        serialNumber = serverSerial;
        if (build == 0) build = serverBuild;
    } else {
        build = 0;
    }

    BirdFile file;
    try {
        file = load_bird("Recovering", birdFilePath, serialNumber, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    if (file.hasSerialOffsets()) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }

    bool recovered = false;
    if (recoveryChip == 1) {
        recovered = _recover_firmware_imx(display, file, serialNumber, ueiBytesLoad);
    } else if (recoveryChip == 2) {
        file.DecodeFirmwareBlocks(fingerprint.words);
        recovered = _recover_firmware_lpc(display, file, port, baudRate, fingerprint);
    } else {
        display.message(ERROR, "Unknown device");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    display.message(INFO, "Update time: %.4f sec", seconds);
    return recovered;
}
