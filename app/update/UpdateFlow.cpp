// The firmware update flow ("-U" for a module whose firmware runs): choose the build, load and
// stamp the BIRD file, connect directly or through a router, check the file against the module,
// run the loader stage, find the module again when it re-enumerated, run the firmware stage, and
// record the result in the module's attributes.
//
// The module's attributes change only after a complete update; a failed one leaves them as they
// were. Main thread only.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/Module.h"
#include "api/System.h"
#include "api/aDefs.h"
#include "firmware/BirdFile.h"
#include "firmware/UpdaterStore.h"
#include "output/Log.h"
#include "platform/aTime.h"
#include "server/UpdateServerRequest.h"
#include "update/ServerWait.h"
#include "update/Updater.h"
#include "update/UpdaterEntity.h"
#include "update/UpdaterInternal.h"
#include "update/UsbReconnect.h"
#include "update/UsbWarmUp.h"

using Kestrova::Halvorine::Module;
using Kestrova::Halvorine::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// How long a USB module may take to leave the bus after answering LOAD.
constexpr uint64_t kLoaderLeaveMs = 1000;

bool sIsUSB(const Module& module) {
    linkSpec spec{};
    return module.getLinkSpecifier(&spec) == aErrNone && spec.type == USB;
}

// Connects `module` by serial number over USB, then over TCP/IP when USB has no such module.
aErr sConnectDirect(Module& module, uint32_t serialNumber) {
    aErr err = module.connect(USB, serialNumber);
    if (err == aErrNotFound) err = module.connect(TCPIP, serialNumber);
    return err;
}

}  // namespace

static bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module,
                               unsigned serialNumber) {
    if (file.blocks().empty()) return false;
    if (!file.hasSerialOffsets() && !file.ValidateSerialNumber(serialNumber)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t moduleSerial = 0;
    aErr err = system.getSerialNumber(&moduleSerial);
    if (moduleSerial != serialNumber) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 int(err));
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!file.ValidateModel(name ? name : "")) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)",
                        name ? name : "", int(err));
        return false;
    }
    return true;
}

bool Updater::Update_Firmware(uint32_t serialNumber, uint32_t build,
                              const std::string& birdFilePath, uint8_t moduleAddress,
                              uint32_t routerSerialNumber, bool overrideModelCheck) {
    if (serialNumber == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    // Every connection starts with a search of the USB bus: its libusb context is made meanwhile.
    UsbWarmUp usbWarmUp;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updaterDirectory, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem device;
    if (!store->FindDevice(serialNumber, device)) {
        try {
            device = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            display.message(ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                            "Update_Firmware", e.what());
            return false;
        }
    }
    const uint64_t start = aTime_GetMSTicks();

    // Which build: the server's latest when it is stored here, else the latest download, else
    // the latest transfer.
    if (birdFilePath.empty()) {
        if (build == 0) {
            std::string buildText, firmwareText;
            (void)_await_server(display, kSpinnerServer, [&] {
                return UpdateServerRequest::QueryBuild(serialNumber, buildText, firmwareText,
                                                       serverUrl);
            });
            if (!_leading_decimal(buildText, build)) {
                Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
                build = 0;
            }
            if (build != 0) {
                try {
                    (void)device.ReadBirdFile(std::to_string(build) + ".bird");
                } catch (const std::runtime_error&) {
                    display.message(INFO,
                                    "New firmware is available.  Updater will proceed if valid "
                                    "firmware is found locally.");
                    build = 0;
                }
            }
        }
        if (build == 0) {
            build = uint32_t(device.attributes.GetInt("LATEST_DOWNLOAD", 0));
            if (build != 0) display.message(INFO, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = uint32_t(device.attributes.GetInt("LATEST_TRANSFER", 0));
            if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            display.message(ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        bird = load_bird("Updating", birdFilePath, serialNumber, build, false);
    } catch (const std::runtime_error&) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }
    // Nothing to install (an empty file, or the store could not be opened): never start a
    // transfer that would leave the module in its loader with no firmware to take.
    if (bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        display.message(ERROR, "Failed to load bird file");
        return false;
    }

    if (bird.hasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serialNumber)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.message(ERROR,
                            "Cannot put the serial number into this BIRD file: its serial offsets "
                            "do not point into its firmware");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    usbWarmUp.finish();
    Module target(moduleAddress, uint8_t(0));
    aErr err = _disableNexus(target, display);
    bool transferStarted = false;
    if (err == aErrNone) {
        if (routerSerialNumber != 0) {
            if (moduleAddress == 0) {
                const std::vector<DeviceInfo> devices =
                    Discover_HVNetwork_Devices(routerSerialNumber, linkType(0));
                if (devices.empty()) {
                    display.message(ERROR, "Unable to find modules on Network");
                    return false;
                }
                bool found = false;
                uint16_t address = 0;
                for (const DeviceInfo& info : devices) {
                    if (info.spec.serial_num == serialNumber) {
                        address = info.networkAddress;
                        found = true;
                    }
                }
                if (!found) {
                    display.message(ERROR,
                                    "Module address required for indirect firmware update, could "
                                    "not find serial number [0x%08X] on network",
                                    serialNumber);
                    return false;
                }
                target.setModuleAddress(uint8_t(address & 0xFF));
            }
            {
                Module router(0, uint8_t(0));
                if (_disableNexus(router, display) != aErrNone) return false;
                if (sConnectDirect(router, routerSerialNumber) != aErrNone) {
                    display.message(ERROR, "Failed to connect to link module [%08X]",
                                    routerSerialNumber);
                    return false;
                }
                err = target.connectThroughLinkModule(&router);
                if (err != aErrNone)
                    display.message(ERROR, "Failed to connect to module [%08X]", serialNumber);
            }
        } else {
            err = sConnectDirect(target, serialNumber);
            if (err != aErrNone)
                display.message(ERROR, "Failed to connect to module [%08X]", serialNumber);
        }
    }

    if (err == aErrNone && !overrideModelCheck &&
        !_validate_birdfile(display, bird, target, serialNumber)) {
        display.message(ERROR, "Birdfile failed validation");
        return false;
    }

    bool loaderStarted = false;
    if (err == aErrNone) {
        transferStarted = true;
        err = _transfer_loader(display, target, bird);
        loaderStarted = err == aErrNone;
    }

    // A USB module answers LOAD and then leaves the bus to restart into its loader; give the
    // link a moment to see it go, so that the firmware stage does not start on a dying link.
    if (err == aErrNone && sIsUSB(target)) (void)_await_link_down(target, kLoaderLeaveMs);

    // The module restarted into its loader and left the bus: find it again over USB.
    if (err == aErrNone && !target.isConnected()) {
        target.disconnect();
        if (!_reconnect_over_usb(target, serialNumber)) {
            display.message(ERROR, "Module [%08X] was not found again after its loader started",
                            serialNumber);
            err = aErrNotFound;
        }
    }

    bool firmwareWritten = false;
    if (err == aErrNone)
        err = _transfer_firmware(display, target, bird, routerSerialNumber != 0, ueiBytesLoad,
                                 &firmwareWritten);

    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
        // A module not seen restarting after REBOOT has had its one line from the reboot wait.
        const bool rebootUnseen = firmwareWritten && err == aErrTimeout;
        if (transferStarted && !rebootUnseen) {
            display.message(ERROR, "Firmware update of module [%08X] failed [%d, %s]", serialNumber,
                            int(err), aError_GetErrorText(err));
            if (loaderStarted)
                display.message(ERROR,
                                "Module [%08X] is left in its loader; running the same update "
                                "again finishes it",
                                serialNumber);
        }
        return false;
    }

    device.attributes.Add("LATEST_TRANSFER",
                          birdFilePath.empty() ? std::to_string(build) + ".bird" : birdFilePath);
    device.attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
    if (!device.attributes.Save())
        display.message(ERROR,
                        "Warning: the module was updated, but the transfer could not be "
                        "recorded in %s: %s",
                        device.attributes.path().c_str(), device.attributes.lastError().c_str());
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", double(aTime_GetMSTicks() - start) / 1000.0);
    return true;
}
