// main: one invocation of the tool.
//
// Parses the options, prints the banner (and the usage when asked or when no command was named),
// makes sure the store root exists, then runs "-N", "-G" and at most one of "-D", "-U", "-B", "-L"
// in that order. Exit status 0 or 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/CLI_Display.h"
#include "cli/Parameters.h"
#include "cli/Printers.h"
#include "cli/Usage.h"
#include "output/Log.h"
#include "platform/aDirectory.h"
#include "update/Updater.h"

namespace {

// Reads a build number given as decimal text; empty or non-numeric text gives 0 (no build chosen).
uint32_t sBuildFromText(const std::string& text) {
    // Used only for "-U". The text comes from "-b" or from a finished "-G" download, and both are
    // written by std::to_string.
    if (text.empty()) return 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text.c_str(), &end, 10);
    // strtoull would wrap "-1" to a huge value, so a leading '-' is refused. Values above 32 bits
    // also give 0.
    if (end == text.c_str() || text[0] == '-' || value > 0xFFFFFFFFull) return 0;
    return static_cast<uint32_t>(value);
}

// "-U" and "-G" change a module or the store; help still wins over both.
bool sWritesFirmware(const Parameters& params) {
    // main uses this to decide whether dropped arguments block the run.
    return params.commands.IsSet(CMD_UPDATE | CMD_GET_BUILD) && !params.commands.IsSet(CMD_HELP);
}

int sRun(Parameters& params, CLI_Display& display) {
    const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
    const UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

    _display_app_version(display);
    // Help, or no named command, ends the run with status 0 after the usage: extended when "-X"
    // was given, full when a help option was seen.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY)) {
        _display_copyright(display);
        _display_usage(params.debugMaskGiven, params.helpRequested);
        return 0;
    }

    // Without "-i" the store lies in a hidden directory under the home directory; with "-i" the
    // given path is used.
    if (params.storeDirectory.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(err));
            display.message(ERROR,
                            "Could not find the home directory for the store (set HOME, or name "
                            "the store with -i)");
            return 1;
        }
        params.storeDirectory = BuildPath(home, ".kestrova", nullptr);
    }
    // The "updater" component is added in both cases, so "-i" names the parent of the store, not
    // the store itself.
    params.storeDirectory = BuildPath(params.storeDirectory.c_str(), "updater", nullptr);
    // Any result other than aErrNone ends the run before any command starts.
    if (aDirectory_Ensure(params.storeDirectory.c_str(), 0755) != aErrNone) {
        display.message(ERROR, "Could not find updater directory at %s",
                        params.storeDirectory.c_str());
        return 1;
    }

    Updater updater(params.serverUrl.c_str(), params.storeDirectory.c_str(), display);
    // pending carries a failure of an earlier step into the status of a later step that succeeds.
    int pending = 0;

    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serialPort.empty()) {
            display.message(ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        // A fingerprint failure does not stop later commands; it only makes the exit status 1.
        if (updater.Get_Fingerprint(fingerprint, params.serialPort, DEFAULT_RECOVERY_SERIAL,
                                    params.birdFile, params.baudRate, true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(ERROR, "Got no response from chip");
            pending = 1;
        }
    }

    if (params.commands.IsSet(CMD_GET_BUILD)) {
        // This check comes after the fingerprint step, so "-N" output can appear before this
        // error.
        if (params.serialNumber == 0) {
            display.message(ERROR, "-G must specify a specific device via -d");
            display.message(ERROR, "--help for usage information");
            return 1;
        }
        display.message(INFO, "Retrieving firmware for device with serial number %08X",
                        params.serialNumber);
        if (params.buildNumber.empty()) {
            display.message(INFO, "No build specified");
            display.message(INFO, "Using Latest build");
        } else {
            display.message(INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
        }
        uint32_t build = updater.Download_Firmware(params.serialNumber, params.buildNumber,
                                                   params.overrideModelCheck, false);
        // A nonzero result is stored as the build number, so a following "-U" installs exactly the
        // fetched build instead of asking again for the latest.
        if (build != 0) {
            // A failure of "-N" before it still decides the status.
            params.buildNumber = std::to_string(build);
        } else {
            pending = 1;
            // Installing whatever the store holds instead would put on a build nobody asked for.
            if (params.commands.IsSet(CMD_UPDATE)) {
                display.message(ERROR, "The update was not started because the download failed");
                return 1;
            }
        }
    }

    if (params.commands.IsSet(CMD_DISCOVER)) {
        // "-t" picks the link type unless it is RECOVER; without "-t" the type starts at 0.
        uint32_t type =
            params.transportGiven && params.transport != RECOVER_TRANSPORT ? params.transport : 0;
        // Router searches pass type 0 through unchanged, so their list heading reads Unknown;
        // direct searches default to USB.
        if (params.routerSerialNumber != 0) {
            display.message(INFO, "Searching for Halvorine Network devices connected to %08X",
                            params.routerSerialNumber);
            std::vector<DeviceInfo> devices = updater.Discover_HVNetwork_Devices(
                params.routerSerialNumber, static_cast<linkType>(type));
            _display_device_list(display, devices, type);
        } else {
            display.message(INFO, "Searching for Halvorine devices");
            if (type == 0) type = USB;
            std::vector<DeviceInfo> devices = updater.Discover_Devices(static_cast<linkType>(type));
            _display_device_list(display, devices, type);
        }
        // Discovery ends the run, so "-U", "-B" or "-L" named together with "-D" are not executed.
        return 0;
    }

    if (params.commands.IsSet(CMD_UPDATE)) {
        uint32_t build = sBuildFromText(params.buildNumber);
        updater.Set_UEIBytes_Load(params.useUEIBytes);
        bool updated;
        // Recovery goes through the serial port and does not need "-d"; every other transport
        // does.
        if (params.transport == RECOVER_TRANSPORT) {
            updated = updater.Recover_Firmware(params.serialPort, build, params.baudRate,
                                               params.serialNumber, params.birdFile,
                                               params.overrideModelCheck);
        } else {
            if (params.serialNumber == 0) {
                display.message(ERROR, "Must specify the specific device to be updated");
                return 1;
            }
            updated = updater.Update_Firmware(params.serialNumber, build, params.birdFile,
                                              params.moduleAddress, params.routerSerialNumber,
                                              params.overrideModelCheck);
        }
        // Success returns pending, so an earlier fingerprint or download failure still exits 1.
        return updated ? pending : 1;
    }

    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (params.serialNumber == 0) {
            display.message(ERROR, "Error must supply a serial number for the List Builds command");
            _display_usage(false, false);
            return 1;
        }
        // A server that could not be asked is a failure, not an empty list.
        BuildList builds;
        // A failed query exits 1 without printing a list.
        if (!updater.Get_BuildList(params.serialNumber, builds)) return 1;
        _display_builds(display, builds, params.serialNumber);
        return pending;
    }

    if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        if (params.serialNumber == 0) {
            display.message(ERROR,
                            "Error must supply a serial number for the List Local Builds command");
            _display_usage(false, false);
            return 1;
        }
        // The local list has no failure path here, so an empty store prints the "No builds found"
        // line.
        _display_builds(display, updater.Get_BuildListLocal(params.serialNumber),
                        params.serialNumber);
        return pending;
    }

    return pending;
}

}  // namespace

int main(int argc, char** argv) {
    Parameters params;
    CLI_Display display;
    // Log output goes to standard error, apart from the results that the display writes to
    // standard output.
    Log::SetOutput(stderr);

    int status;
    // The status is nonzero when some option value was refused during the parse.
    bool rejected = _get_params(display, argc, argv, &params) != 0;
    if (!rejected && sWritesFirmware(params) && !params.notUnderstood.empty()) {
        // The read-only commands still run with what was understood; a command that writes
        // firmware never guesses at the rest of its command line.
        for (const std::string& line : params.notUnderstood)
            display.message(UpdaterDisplayInterface::ERROR, "%s", line.c_str());
        rejected = true;
    }
    // A refused command line shows the banner and the short usage, then exits 1 without running
    // any command.
    if (rejected) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        status = 1;
    } else {
        status = sRun(params, display);
    }
    // The record is reset before exit, whatever the status.
    _release_params(&params);
    return status;
}
