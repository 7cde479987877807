// The firmware-transfer entity and the loader and firmware stages. See UpdaterEntity.h.
#include "update/UpdaterEntity.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/System.h"
#include "firmware/BirdFile.h"
#include "output/Log.h"
#include "platform/aTime.h"
#include "protocol/aByteOrder.h"
#include "protocol/aProtocol.h"
#include "transport/hvusb_context.h"

using Kestrova::Halvorine::Link;
using Kestrova::Halvorine::Module;
using Kestrova::Halvorine::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;
// Every block starts with its 4-byte big-endian target address; TransferPrepare sends those bytes
// and the transfers send only what follows them.
constexpr uint32_t kAddressBytes = 4;
// _reconnect calls reconnect() at most this many times and sleeps its delay after each failure,
// the last one included.
constexpr uint32_t kReconnectAttempts = 5;
// Used by LoaderStart: five failed attempts 500 ms apart add up to 2.5 s of sleep before it gives
// up.
constexpr uint32_t kLoadReconnectDelayMs = 500;
// Tries per firmware block in _transfer_firmware; from the second try on, a dropped link is
// reattached first.
constexpr int kFirmwareTries = 5;
constexpr uint32_t kReattachDelayMs = 500;
// Reattach over USB searches up to 10 times, sleeping 500 ms between misses but not after the
// last, so at most 9 × 500 = 4.5 s of sleep.
constexpr uint32_t kUsbReattachTries = 10;

// Plain byte sum that wraps modulo 2^32, matched against the module's SUM reply; for example the
// bytes 0x01 and 0xFF sum to 0x100.
uint32_t sByteSum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

}  // namespace

// Clears ueiDataSupported on every init, so data goes as UEI byte strings only after
// CheckUEIDataSupport has succeeded for this entity; the entity speaks cmdUPGRADE at the given
// index.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool noWait) {
    targetModule = module;
    validateBlocks = validate;
    noRebootWait = noWait;
    ueiDataSupported = false;
    EntityClass::init(module, cmdUPGRADE, index);
}

// Waits for a reply starting with cmdUPGRADE and `option`; a reply shorter than `minimum` is
// dropped and one more is awaited, so two short replies give aErrPacket, while a receive error
// returns at once.
aErr UpdaterEntity::_receive(uint8_t option, uint8_t minimum, uint8_t* reply, uint8_t* length) {
    const uint8_t match[aPROTO_UPGRADE_MATCH_LENGTH] = {cmdUPGRADE, option};
    for (int attempt = 0; attempt < 2; ++attempt) {
        *length = aPROTO_UPGRADE_MATCH_LENGTH;
        aErr err = receivePacket(match, length, reply);
        if (err != aErrNone) return err;
        if (*length >= minimum) return aErrNone;
    }
    return aErrPacket;
}

// Sends INIT and needs its echo of at least aPROTO_UPGRADE_INIT_REPLY_MIN bytes; a shorter one is
// aErrPacket. The load base in the reply is only logged, never kept.
aErr UpdaterEntity::LoaderInit() {
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) return err;
    uint8_t reply[aPROTO_MAX_DATA];
    uint8_t length = aPROTO_UPGRADE_MATCH_LENGTH;
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_INIT};
    err = receivePacket(match, &length, reply);
    if (err != aErrNone) return err;
    if (length < aPROTO_UPGRADE_INIT_REPLY_MIN) return aErrPacket;
    const uint32_t base = aByteOrder_GetBE32(reply + aPROTO_UPGRADE_LOAD_BASE_AT);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

// Announces one block: its flags and its four address bytes in the order they sit in the block. A
// nonzero status in the reply is aErrInvalidOption; otherwise blockSize receives the piece size
// FirmwareTransfer cuts the block into.
aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& blockSize) {
    // Null or a block without its full address is refused before anything is sent.
    if (block == nullptr || length < kAddressBytes) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Transfer Prepare (addr=%08X, len=%u, flags=%u)\n",
             aByteOrder_GetBE32(block), length, unsigned(flags));
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) return err;
    uint8_t reply[aPROTO_MAX_DATA];
    uint8_t got = 0;
    err = _receive(val_UPGRADE_STATUS, aPROTO_UPGRADE_PREPARE_REPLY_LENGTH, reply, &got);
    if (err != aErrNone) return err;
    if (reply[aPROTO_UPGRADE_STATUS_AT] != 0) return aErrInvalidOption;
    blockSize = aByteOrder_GetBE16(reply + aPROTO_UPGRADE_BLOCKSIZE_AT);
    return aErrNone;
}

// The link is dropped before the first try, so every attempt starts from a disconnected module;
// when all five fail, the last error from reconnect() is returned.
aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    targetModule->disconnect();
    aErr err = aErrConnection;
    for (uint32_t attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                 int(attempt), int(kReconnectAttempts));
        err = targetModule->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network_FIRM, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(delayMs));
        aTime_MSSleep(delayMs);
    }
    return err;
}

// The module may restart as soon as it takes LOAD, so its echo can be lost with the link; every
// failure after a good send comes back as aErrTimeout, which _transfer_loader treats as a started
// loader.
aErr UpdaterEntity::LoaderStart() {
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
        return err;
    }
    const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_LOAD};
    uint8_t reply[aPROTO_MAX_DATA];
    uint8_t length = aPROTO_UPGRADE_MATCH_LENGTH;
    if (receivePacket(match, &length, reply) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // No echo on the first link: reconnect (up to five tries 500 ms apart) and listen once more
    // for the LOAD echo.
    err = _reconnect(kLoadReconnectDelayMs);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 int(err), aError_GetErrorText(err));
        return aErrTimeout;
    }
    length = aPROTO_UPGRADE_MATCH_LENGTH;
    err = receivePacket(match, &length, reply);
    if (err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
             aError_GetErrorText(err));
    return aErrTimeout;
}

// The flag is set true only here: aErrNone from hasUEI makes _block_transfer send whole runs as
// one UEI byte string; any other answer leaves the flag as it was.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (targetModule == nullptr) return aErrConnection;
    aErr err = targetModule->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
    if (err == aErrNone) ueiDataSupported = true;
    return err;
}

// Pooled packets are switched on only when bit 31 of the protocol features is set; a module
// without that bit gets aErrNone and no change, and a failed feature query is returned as is.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (targetModule == nullptr) return aErrConnection;
    SystemClass system;
    system.init(targetModule, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features),
             int(err));
    if (err != aErrNone) return err;
    if ((features & 0x80000000u) == 0) return aErrNone;
    Link* link = targetModule->getLink();
    if (link == nullptr) return aErrConnection;
    return link->enablePooledPackets(true);
}

// The whole run goes as one UEI byte string, so packets becomes 1 rather than growing, and the
// run's bytes join the sum for the later SUM check.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t& packets, uint32_t& sum) {
    aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    sum += sByteSum(data, length);
    packets = 1;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
    return aErrNone;
}

// Sends one run of image bytes and, with validateBlocks, checks it against the module's SUM.
// Without UEI the run goes in pieces of at most aPROTO_UPGRADE_DATA_MAX bytes, each echoed with
// the count taken: 60 bytes in pieces of at most 26 go as 26, 26 and 8. packets counts the pieces
// taken, added to the caller's value.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& packets) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t sent = 0;
    aErr err = aErrNone;
    if (ueiDataSupported) {
        err = _block_transfer_uei_helper(data, length, packets, sum);
        if (err != aErrNone) return err;
        sent = length;
    } else {
        // One request buffer for the whole block: the option byte, then up to 26 image bytes.
        uint8_t request[1 + aPROTO_UPGRADE_DATA_MAX];
        request[0] = val_UPGRADE_DATA;
        const uint8_t match[] = {cmdUPGRADE, val_UPGRADE_DATA};
        uint8_t reply[aPROTO_MAX_DATA];
        uint32_t resends = 0;
        while (sent < length) {
            const uint32_t remaining = length - sent;
            const uint8_t n =
                uint8_t(remaining < aPROTO_UPGRADE_DATA_MAX ? remaining : aPROTO_UPGRADE_DATA_MAX);
            // sent does not move on a resend, so the same piece is copied again.
            memcpy(request + 1, data + sent, n);
            err = sendPacket(cmdUPGRADE, uint8_t(1 + n), request);
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                         int(err));
                return err;
            }
            uint8_t got = aPROTO_UPGRADE_MATCH_LENGTH;
            // No reply ends the run with aErrPacket, and the SUM check below is skipped.
            if (receivePacket(match, &got, reply) != aErrNone) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // A reply too short to hold the count gives -1, which never equals n and so counts as
            // a refused piece.
            const int accepted =
                got > aPROTO_UPGRADE_ACCEPTED_AT ? int(reply[aPROTO_UPGRADE_ACCEPTED_AT]) : -1;
            if (accepted != int(n)) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         int(n));
                // The same bytes go out again, a few times at most: a module that keeps taking
                // a different count is not going to take this piece.
                if (++resends > kMaxDataResends) {
                    err = aErrPacket;
                    break;
                }
                continue;
            }
            // The resend limit is per piece: each accepted piece starts the count again; the sum
            // grows only by accepted pieces, matching what the module took.
            resends = 0;
            sum += sByteSum(data + sent, n);
            sent += n;
            ++packets;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     int(n), int(length - sent), int(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(sent), int(length));
    if (err != aErrNone || !validateBlocks) return err;

    const uint8_t request[] = {val_UPGRADE_SUM};
    (void)sendPacket(cmdUPGRADE, sizeof request, request);
    uint8_t reply[aPROTO_MAX_DATA];
    uint8_t got = 0;
    if (_receive(val_UPGRADE_STATUS, aPROTO_UPGRADE_SUM_REPLY_LENGTH, reply, &got) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[aPROTO_UPGRADE_STATUS_AT];
    const uint32_t moduleSum = aByteOrder_GetBE32(reply + aPROTO_UPGRADE_SUM_AT);
    // Both a zero status and equal sums are needed; the local sum covers only this call's bytes,
    // and a mismatch or error status is aErrInvalidOption.
    if (status == 0 && moduleSum == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
                 unsigned(status), sum, moduleSum, int(packets));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", unsigned(status),
             sum, moduleSum);
    return aErrInvalidOption;
}

// The address bytes went out with TransferPrepare; only the bytes after them are sent, as one run
// with no WRITE after it.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length < kAddressBytes) return aErrParam;
    uint32_t packets = 0;
    return _block_transfer(block + kAddressBytes, length - kAddressBytes, packets);
}

// Sends WRITE with `count`; only its low 16 bits go out, high byte first, so 300 is sent as 0x01
// 0x2C. A missing or short reply and a nonzero status both give aErrInvalidOption.
aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             int(count));
    const uint8_t request[] = {val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)};
    aErr err = sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPROTO_MAX_DATA];
    uint8_t got = 0;
    err = _receive(val_UPGRADE_STATUS, aPROTO_UPGRADE_WRITE_REPLY_LENGTH, reply, &got);
    if (err != aErrNone || reply[aPROTO_UPGRADE_STATUS_AT] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Cuts the bytes after the address into pieces of blockSize; each piece goes through
// _block_transfer (with its SUM check) and then a WRITE of its length. A 1028-byte block with
// blockSize 512 gives 1024 data bytes as 512 + 512 and two WRITEs.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (block == nullptr || length < kAddressBytes) return aErrParam;
    // A block size of 0 would never make progress.
    if (blockSize == 0) return aErrParam;
    const uint32_t address = aByteOrder_GetBE32(block);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", address,
             int(length - kAddressBytes));
    uint32_t remaining = length - kAddressBytes;
    const uint8_t* data = block + kAddressBytes;
    Log::timestamped = false;
    display.display_progress(true);
    aErr err = aErrNone;
    while (remaining > 0 && err == aErrNone) {
        const uint32_t n = remaining < blockSize ? remaining : blockSize;
        uint32_t packets = 0;
        err = _block_transfer(data, n, packets);
        if (err != aErrNone) break;
        data += n;
        remaining -= n;
        // The fraction uses the block length with its address: in the 1028-byte example it reads
        // 516/1028 ≈ 0.50 after the first piece and exactly 1.0 after the last.
        display.update_progress(double(length - remaining) / double(length), nullptr);
        Log::log(DEBUG_Network_FIRM, "NETWORK: accepted %d bytes (%d remaining)\n", int(n),
                 int(remaining));
        // A failed WRITE leaves the loop through its condition, after the progress for that piece
        // was already shown.
        err = FirmwareWrite(n);
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             int(length - kAddressBytes - remaining), int(length - kAddressBytes));
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// Sends REBOOT, then waits in passes of at most kRebootPollMs until the link is seen down or
// rebootWaitMs has passed. A failed send is only logged and still returned; a wait that runs out
// shows one ERROR line and returns aErrTimeout, which Update_Firmware takes as already reported.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    aErr result = sendPacket(cmdUPGRADE, sizeof request, request);
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    const uint64_t start = aTime_GetMSTicks();
    bool timedOut = false;
    while (targetModule != nullptr && targetModule->isConnected()) {
        // The wait is bounded: a module that keeps its link up after REBOOT (or a link that
        // never reports the drop) must not hold the tool for ever.
        const uint64_t waited = aTime_GetMSTicks() - start;
        if (waited >= rebootWaitMs) {
            timedOut = true;
            break;
        }
        // One pass of the spinner lasts kRebootPollMs (never past the bound) but ends as soon as
        // the link is seen down.
        _await_drop(std::min<uint64_t>(kRebootPollMs, rebootWaitMs - waited));
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // With noRebootWait (set when the update went through a router) one pass is all the wait
        // there is.
        if (noRebootWait) break;
    }
    display.update_spinner(false, "Verifying Update");
    if (timedOut) {
        // Not an update: nothing says the module runs the new firmware.
        display.message(ERROR,
                        "The firmware was written, but the module was not seen restarting within "
                        "%u seconds",
                        unsigned(rebootWaitMs / 1000));
        return aErrTimeout;
    }
    return result;
}

// Returns when the link is down, the module is gone or limitMs has passed; each wait asks for at
// most the time left, capped at UINT32_MAX because the wait takes 32-bit milliseconds.
void UpdaterEntity::_await_drop(uint64_t limitMs) const {
    // Sleeps on the link's status: the wait ends with the change that takes the link down.
    const uint64_t start = aTime_GetMSTicks();
    while (targetModule != nullptr && targetModule->isConnected()) {
        const uint64_t waited = aTime_GetMSTicks() - start;
        if (waited >= limitMs) return;
        // A running link's wait returns early only on a change, after which isConnected() is
        // false unless the link went down and up again in between.
        targetModule->getLink()->awaitStatusChange(
            kLinkStatusRunning, uint32_t(std::min<uint64_t>(limitMs - waited, UINT32_MAX)));
    }
}

// Connects a dropped module again: anything but USB goes through _reconnect with 500 ms delays;
// USB gets up to 10 searches by the serial number it had, dropping the libusb context before each
// search after the first.
aErr UpdaterEntity::Reattach() {
    if (targetModule == nullptr) return aErrConnection;
    linkSpec spec{};
    if (targetModule->getLinkSpecifier(&spec) != aErrNone || spec.type != USB)
        return _reconnect(kReattachDelayMs);
    // A USB module that fell off the bus comes back as a new device: search for it by serial
    // number, with a fresh libusb context after a miss (the old one may not see the new device).
    targetModule->disconnect();
    aErr err = aErrConnection;
    for (uint32_t attempt = 1; attempt <= kUsbReattachTries; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                 int(attempt), int(kUsbReattachTries));
        if (attempt > 1) Halvorine_libusb_exit();
        err = targetModule->discoverAndConnect(USB, spec.serial_num);
        // A search that reports success but leaves the module unconnected is counted as
        // aErrConnection and tried again.
        if (err == aErrNone && targetModule->isConnected()) {
            Log::log(DEBUG_Network_FIRM, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        if (err == aErrNone) err = aErrConnection;
        targetModule->disconnect();
        Log::log(DEBUG_Network_FIRM, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(kReattachDelayMs));
        if (attempt < kUsbReattachTries) aTime_MSSleep(kReattachDelayMs);
    }
    return err;
}

// Loader stage: INIT, then for each loader block PREPARE and the block's bytes, then LOAD. A file
// without any loader blocks still gets INIT and LOAD. Blocks count as transferred only when their
// bytes went over.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int number = 1;
    uint32_t total = 0;
    aErr failed = aErrNone;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", number,
                        int(blocks.size()), int(block.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A PREPARE that times out is not fatal: the block's bytes are sent anyway. Any other
        // PREPARE error stops the loop and is returned as is.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Network_FIRM, "Error Preparing transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "Error loader transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            // A failed block is remembered and the next block is still tried; number stays, so the
            // next block's message reuses it and the final count shows only blocks that went over.
            failed = err;
            continue;
        }
        total += block.length;
        ++number;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", number - 1, int(total));
    display.display_progress(false);
    // A loader with a block missing is never started, even when later blocks went over.
    if (err == aErrNone && failed != aErrNone) err = failed;
    if (err == aErrNone) {
        display.message(INFO, "Starting Load on Device");
        err = entity.LoaderStart();
        // LOAD went out but its echo never came, on the first link or after reconnecting; the
        // loader is taken as started.
        if (err == aErrTimeout) {
            Log::log(DEBUG_Updater,
                     "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = aErrNone;
        } else if (err != aErrNone) {
            display.message(ERROR, "Error starting loader [%d, %s]", int(err),
                            aError_GetErrorText(err));
        }
    }
    return err;
}

// Firmware stage: each firmware block gets up to five tries of PREPARE and FirmwareTransfer, then
// REBOOT. *written turns true only when every block was taken, just before REBOOT, so the caller
// can tell a reboot timeout after a complete write from an earlier failure.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                        bool noRebootWait, bool useUEIBytes, bool* written) {
    if (written) *written = false;
    UpdaterEntity entity;
    entity.init(&module, 0, true, noRebootWait);
    // Pooled packets are asked for only when the module has UEI data support; their own failure is
    // ignored.
    if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone)
        (void)entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path().c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr err = aErrNone;
    unsigned number = 1;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        for (int attempt = 0; attempt < kFirmwareTries; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number,
                            unsigned(blocks.size()), int(block.length));
            if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
            // The link dropped under the last try (over USB the module falls off the bus and
            // comes back): it is still in its loader, so connect again and start the block over.
            if (attempt > 0 && !module.isConnected()) {
                err = entity.Reattach();
                if (err != aErrNone) break;
                // UEI support survives in the entity, but the pooled-packet setting is asked for
                // again on the new connection.
                if (useUEIBytes && entity.UEIDataSupported())
                    (void)entity.CheckPooledPacketsSupport();
            }
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            // A block size of 0 is a broken answer: sending in pieces of 0 bytes would never end.
            if (err == aErrNone && blockSize == 0) err = aErrInvalidOption;
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "Error firmware transfer init: [%d, %s].\n", int(err),
                         aError_GetErrorText(err));
                if (!module.isConnected()) continue;  // a lost link, not a refusal
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            // Any FirmwareTransfer failure is retried, link up or down; the next try reattaches
            // only if the link is down.
            if (err == aErrNone) break;
            Log::log(DEBUG_Network_FIRM, "Error firmware transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
        }
        // After the last try, err holds that try's error and the whole stage stops with no REBOOT.
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", int(number - 1), int(total));
    if (err == aErrNone) {
        if (written) *written = true;
        err = entity.LoaderReboot(display);
    }
    return err;
}
