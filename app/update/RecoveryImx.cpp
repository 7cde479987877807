// The i.MX RT recovery path: live loader through the serial download protocol, identity and
// firmware over the module protocol.
//
// The ROM loader is reached over USB HID or a serial port; the live loader it starts enumerates
// on USB as a module under DEADDEAD (or the module's serial number when the chip knows it), so
// everything after the jump runs over a normal module link. Main thread only.
#include "update/RecoveryImx.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "api/Module.h"
#include "api/System.h"
#include "firmware/BirdFile.h"
#include "firmware/UpdaterStore.h"
#include "output/Log.h"
#include "platform/aTime.h"
#include "protocol/aByteOrder.h"
#include "protocol/aProtocol.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "update/Updater.h"
#include "update/UpdaterEntity.h"
#include "update/UpdaterInternal.h"
#include "update/UsbReconnect.h"

using Kestrova::Halvorine::Module;
using Kestrova::Halvorine::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Naming the port "USB" selects the ROM loader's USB HID transport; any other name is opened as a
// serial port. The same comparison appears in sWhere and _transfer_recovery_loader.
constexpr const char* kHidPort = "USB";

// "USB" or the serial port, for messages.
std::string sWhere(const std::string& port) {
    return port == kHidPort ? "USB" : port;
}

// One line for the display about a failed loader block.
void sShowWriteFailure(UpdaterDisplayInterface& display, int result, int block,
                       const std::string& port) {
    const std::string where = sWhere(port);
    // Each SDP result code gets its own line for the display. Any code not listed here, including
    // ones added later, falls to the generic "did not confirm" message.
    switch (result) {
        case SDPLoader::SDP_NO_ANSWER:
            display.message(ERROR, "The i.MX RT boot loader on %s does not answer", where.c_str());
            break;
        case SDPLoader::SDP_EARLY_ANSWER:
            display.message(ERROR,
                            "The i.MX RT boot loader on %s refused loader block %d during its "
                            "transfer",
                            where.c_str(), block);
            break;
        case SDPLoader::SDP_WRITE_FAILED:
            display.message(ERROR,
                            "Writing loader block %d to %s failed: the device stopped taking data",
                            block, where.c_str());
            break;
        default:
            display.message(ERROR, "The i.MX RT boot loader on %s did not confirm loader block %d",
                            where.c_str(), block);
            break;
    }
}

}  // namespace

// The steps run in a fixed order: check every loader block, open the ROM loader, write the blocks,
// then send the jump to the loader's start address. Because the blocks are checked before the
// loader is opened, a malformed image fails with nothing written. It returns aErrParam for a bad
// image, aErrNotReady when the loader cannot be opened, and aErrConnection when a write or the
// jump fails.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file,
                               const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    if (blocks.empty()) {
        display.message(ERROR, "The recovery image %s has no loader blocks; nothing was written",
                        file.path().c_str());
        return aErrParam;
    }
    // A loader block begins with its 4-byte load address, so it must be at least 4 bytes long. For
    // example, a 3-byte block is rejected here with aErrParam.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].length < 4) {
            display.message(ERROR,
                            "Loader block %zu of %s is %u bytes long, too short for its load "
                            "address; nothing was written",
                            i, file.path().c_str(), blocks[i].length);
            return aErrParam;
        }
    }

    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> transport;
    if (port == kHidPort)
        transport.reset(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    else
        transport.reset(new Serial_SDPLoader(port));
    loader.setLoader(std::move(transport));
    // The transport's own problem text, such as a port or device error, is shown when it has one.
    // Otherwise a generic line is shown.
    if (loader.init() != SDPLoader::SDP_OK) {
        const std::string& problem = loader.loader()->problem();
        display.message(
            ERROR, "%s",
            problem.empty() ? "The i.MX RT boot loader could not be opened" : problem.c_str());
        return aErrNotReady;
    }

    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        // The load address is read big-endian from the block's first four bytes, and the rest of
        // the block is the image. A block of exactly 4 bytes gives an empty image.
        const uint32_t address = aByteOrder_GetBE32(block.data);
        const std::vector<uint8_t> image(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", int(i), image.size(),
                 int(address));
        if (image.empty()) continue;  // an address with nothing to write there
        const int result = loader.writeLoader(image, address);
        if (result != SDPLoader::SDP_OK) {
            sShowWriteFailure(display, result, int(i), port);
            return aErrConnection;
        }
    }

    // The jump is sent only after every block has been written. Any earlier failure returns before
    // this point, which leaves the ROM loader in control.
    if (loader.startLoader(file.GetLoaderStartAddress()) != SDPLoader::SDP_OK) {
        display.message(ERROR, "The jump to the live loader could not be sent to %s",
                        sWhere(port).c_str());
        return aErrConnection;
    }
    return aErrNone;
}

// A serial number of 0 is replaced by DEFAULT_RECOVERY_SERIAL. The recovery image comes from the
// given path, from the store's LATEST_DOWNLOAD, or else from a fresh download. The live loader is
// then started and found again over USB, and four identity words are read into out.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& port, unsigned serialNumber,
                          const std::string& birdFilePath, Fingerprint& out, bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.updaterDirectory, "_get_fingerprint_imx");
    if (!store) return false;
    if (serialNumber == 0) serialNumber = DEFAULT_RECOVERY_SERIAL;
    UpdaterStoreItem device;
    bool known = store->FindDevice(serialNumber, device);

    std::string fileName;
    if (!birdFilePath.empty()) {
        // An explicit image path needs a real serial number. With the default serial it is refused
        // before anything is sent to the chip.
        if (serialNumber == DEFAULT_RECOVERY_SERIAL) {
            display.message(ERROR,
                            "Add serial number or remove the bird filename to use a default "
                            "recovery image.");
            return false;
        }
    } else if (!known || device.attributes.GetString("LATEST_DOWNLOAD").empty()) {
        // The download's own messages are muted. Muting is turned off again on both outcomes,
        // before either branch below runs.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
        display.mute_messages(false);
        // A build of 0 means the download failed. On success the store is searched again so that
        // device and known describe the image just downloaded.
        if (build != 0) {
            fileName = std::to_string(build) + ".bird";
            known = store->FindDevice(serialNumber, device);
        } else {
            display.message(ERROR,
                            "Could not download the recovery image for %08X from the update "
                            "server",
                            serialNumber);
            return false;
        }
    } else {
        fileName = device.attributes.GetString("LATEST_DOWNLOAD");
    }

    BirdFile file;
    try {
        // An explicit path wins over the store. An unknown device with no path becomes a
        // runtime_error, which the handler below reports like a failed read.
        if (!birdFilePath.empty())
            file = BirdFile(birdFilePath);
        else if (known)
            file = device.ReadBirdFile(fileName);
        else
            throw std::runtime_error("No recovery image for " + std::to_string(serialNumber));
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        display.message(ERROR, "Could not load the recovery image %s",
                        birdFilePath.empty() ? fileName.c_str() : birdFilePath.c_str());
        return false;
    }

    if (_transfer_recovery_loader(display, file, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    // The module link is reset with _disableNexus before the USB reconnect is tried.
    Module module(0, uint8_t(0));
    if (_disableNexus(module, display) != aErrNone) return false;
    // The given serial is tried first and the default second, because the live loader enumerates
    // under either one. The default is not added twice when the two are the same.
    std::vector<uint32_t> serials{serialNumber};
    if (serialNumber != DEFAULT_RECOVERY_SERIAL) serials.push_back(DEFAULT_RECOVERY_SERIAL);
    if (!_reconnect_over_usb(module, serials, true)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        display.message(ERROR, "The live loader was started but did not appear on USB as %08X",
                        serialNumber);
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    // The words are stored in reverse order: j=0 fills words[3] and j=3 fills words[0]. A failure
    // partway leaves out partly filled and returns false.
    for (uint8_t j = 0; j < 4; ++j) {
        const aErr err = system.getUEI32(systemUniqueIdentifier, j, &out.words[3 - j]);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(j));
            display.message(ERROR, "The live loader did not give its identity word %d [%d, %s]",
                            int(j), int(err), aError_GetErrorText(err));
            return false;
        }
    }
    // Recover_Firmware passes false, so the live loader keeps running and can take the firmware
    // afterwards.
    if (resetAfter) system.reset();
    return true;
}

// This reconnects to a live loader that is already running, which _get_fingerprint_imx started.
// The default serial is tried first, then the given one unless it is 0 or the default. The
// firmware is then sent over the module link.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, unsigned serialNumber,
                           bool useUEIBytes) {
    Module module(0, uint8_t(0));
    aErr err = _disableNexus(module, display);
    if (err == aErrNone) {
        std::vector<uint32_t> serials{DEFAULT_RECOVERY_SERIAL};
        if (serialNumber != DEFAULT_RECOVERY_SERIAL && serialNumber != 0)
            serials.push_back(serialNumber);
        if (!_reconnect_over_usb(module, serials, false)) {
            display.message(ERROR, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, file, false, useUEIBytes);
    }
    // A failure in _disableNexus and a failure in _transfer_firmware both end here with the same
    // message. The log keeps the error code.
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}
