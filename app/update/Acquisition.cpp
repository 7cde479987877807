// Firmware acquisition: downloading builds from the update server into the store, listing the
// server's and the store's builds, and loading a BIRD file for the update and recovery flows.
//
// Every server request runs on one worker thread while the calling thread redraws the spinner
// every 100 ms (ServerWait); the worker is always joined before the operation goes on. A downloaded
// build is decoded and checked as a BIRD file fit for a module before it is stored, and it reaches
// its final name only by a rename, so a failed or interrupted download never replaces or truncates
// a stored build. The attributes change only after the file is in place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "firmware/BirdFile.h"
#include "firmware/UpdaterStore.h"
#include "output/Log.h"
#include "platform/aDirectory.h"
#include "platform/aFile.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "update/ServerWait.h"
#include "update/Updater.h"
#include "update/UpdaterInternal.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

struct FreeDeleter {
    void operator()(unsigned char* p) const { free(p); }
};

// What the local list shows in place of the version of a file that is there but that no command
// would install (short enough for the version column, and sorted after every real version).
const char kDamagedMark[] = "damaged";

// The BIRD file at `path` when it passes the header check, loads, and is fit to be written to a
// module; otherwise reports what is wrong and throws.
BirdFile _checked_bird(UpdaterDisplayInterface& display, const std::string& path) {
    BirdFile bird;
    const std::string problem = BirdFile::LoadFit(path, &bird);
    if (!problem.empty()) {
        display.message(ERROR, "BIRD file %s cannot be used: %s", path.c_str(), problem.c_str());
        throw std::runtime_error("Invalid bird " + path);
    }
    return bird;
}

}  // namespace

bool _leading_decimal(const std::string& text, uint32_t& value) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (*begin < '0' || *begin > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = strtoull(begin, &end, 10);
    if (errno == ERANGE || n > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& updaterDirectory,
                                                  const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(updaterDirectory);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                        e.what());
        return nullptr;
    }
}

bool _valid_build(unsigned serialNumber, unsigned build, const char* serverUrl) {
    UpdateServerRequest::BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl)) return false;
    for (const auto& entry : builds) {
        uint32_t number = 0;
        if (!_leading_decimal(entry.first, number)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            number = 0;
        }
        if (number == build) return true;
    }
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t serialNumber, const std::string& buildText,
                                    bool overrideModelCheck, bool noCal) {
    uint32_t build = 0;
    if (!buildText.empty() && !_leading_decimal(buildText, build)) {
        display.message(ERROR, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serialNumber == 0) {
        display.message(ERROR, "Serial Number must be non-zero");
        return 0;
    }
    if (!_await_server(display, kSpinnerServer,
                       [this] { return UpdateServerRequest::ping(serverUrl); })) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        return 0;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updaterDirectory, "Download_Firmware");
    if (!store) return 0;

    // A module new to the store gets its entry only once there is a build to put in it, so a
    // failed download leaves nothing behind.
    UpdaterStoreItem device;
    const bool known = store->FindDevice(serialNumber, device);
    if (!known) Log::log(DEBUG_APP, "Could not find device in our update history.\n");

    std::string latestBuild, firmware;
    if (!_await_server(display, kSpinnerServer, [&] {
            return UpdateServerRequest::QueryBuild(serialNumber, latestBuild, firmware, serverUrl);
        })) {
        display.message(ERROR, "No build information for device");
        return 0;
    }
    if (build == 0 && !_leading_decimal(latestBuild, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latestBuild.c_str());
        build = 0;
    }

    display.message(INFO, "Retrieving build %u", build);
    if (overrideModelCheck) {
        display.message(INFO, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(INFO, "Validating build %u with server", build);
        if (!_await_server(display, kSpinnerServer,
                           [&] { return _valid_build(serialNumber, build, serverUrl.c_str()); })) {
            display.message(ERROR, "No valid build %u", build);
            return 0;
        }
        display.message(INFO, "Build %u is valid", build);
    }

    std::string birdText;
    const bool transferred = _await_server(display, kSpinnerDownloading, [&] {
        return UpdateServerRequest::GetBuild(serialNumber, firmware, std::to_string(build),
                                             birdText, serverUrl, noCal);
    });
    if (!transferred) {
        display.message(ERROR, "Download failed");
        return 0;
    }
    if (birdText.empty()) {
        display.message(ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    const std::string fileName = std::to_string(build) + ".bird";
    size_t length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(
        base64_decode(birdText.data(), birdText.size(), &length));
    if (!bytes || length == 0) {
        display.message(ERROR, "Build %u from the server is not valid base64; nothing was stored",
                        build);
        return 0;
    }

    if (!known) {
        try {
            device = store->AddDevice(serialNumber);
        } catch (const std::runtime_error& e) {
            display.message(ERROR, "Could not create directory for storing BIRD file: %s",
                            e.what());
            return 0;
        }
    }

    // Written under a temporary name, checked as a BIRD file, then renamed over the final name.
    std::string reason;
    const aErr stored = device.StoreBirdFile(fileName, bytes.get(), length, &reason);
    bytes.reset();
    // An entry made for this download alone goes again with it.
    if (stored != aErrNone && !known) aDirectory_DeleteTree(device.Path().c_str());
    if (stored == aErrParse) {
        display.message(
            ERROR, "Build %u from the server is not a valid BIRD file (%s); nothing was stored",
            build, reason.c_str());
        return 0;
    }
    if (stored != aErrNone) {
        display.message(ERROR, "Failed to store build %u in %s: %s", build, device.Path().c_str(),
                        reason.c_str());
        return 0;
    }

    device.attributes.Add("LATEST_DOWNLOAD", fileName);
    device.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp());
    if (!device.attributes.Save()) {
        display.message(
            ERROR, "Build %u was stored, but the download could not be recorded in %s: %s", build,
            device.attributes.path().c_str(), device.attributes.lastError().c_str());
        return 0;
    }
    return build;
}

uint32_t Updater::Download_Firmware(Fingerprint fingerprint, const std::string& buildText,
                                    bool overrideModelCheck) {
    uint32_t serial = 0, serverBuild = 0;
    if (!_await_server(display, kSpinnerServer, [&] {
            return UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, serverBuild,
                                                        serverUrl);
        })) {
        display.message(ERROR,
                        "Failed to retrieve recovery information from Kestrova update server");
        return 0;
    }
    uint32_t build = 0;
    if (!_leading_decimal(buildText, build) || build == 0) build = serverBuild;
    return Download_Firmware(serial, std::to_string(build), overrideModelCheck, false);
}

BuildList Updater::Get_BuildList(uint32_t serialNumber) {
    BuildList builds;
    (void)Get_BuildList(serialNumber, builds);
    return builds;
}

bool Updater::Get_BuildList(uint32_t serialNumber, BuildList& builds) {
    builds.clear();
    if (!_await_server(display, kSpinnerServer,
                       [this] { return UpdateServerRequest::ping(serverUrl); })) {
        display.message(ERROR, "Server request failed for %s", serverUrl.c_str());
        display.message(ERROR, "Reason: %s", UpdateServerRequest::LastFailure().c_str());
        return false;
    }
    if (!_await_server(display, kSpinnerServer, [&] {
            return UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl);
        })) {
        display.message(ERROR, "Failed to retrieve builds for %08X", serialNumber);
        display.message(ERROR, "Reason: %s", UpdateServerRequest::LastFailure().c_str());
        builds.clear();
        return false;
    }
    return true;
}

BuildList Updater::Get_BuildListLocal(uint32_t serialNumber) {
    BuildList builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updaterDirectory, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serialNumber, items);
    for (const UpdaterStoreItem& item : items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string value;
        if (item.IsValid()) {
            std::string path = item.basePath + "/" + item.name;
            if (BirdFile::VerifyFile(path)) {
                BirdFile bird;
                std::string problem;
                if (BirdFile::TryLoad(path, &bird, &problem)) problem = bird.Fault();
                value = bird.GetVersion();
                if (!value.empty())
                    Log::log(DEBUG_Updater, "%s: version %s\n", path.c_str(), value.c_str());
                // Still listed, so the user sees it is there, but marked: no command installs it.
                if (!problem.empty()) {
                    Log::log(DEBUG_Updater, "%s: %s\n", path.c_str(), problem.c_str());
                    value = kDamagedMark;
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, value);
    }
    return builds;
}

BirdFile Updater::load_bird(const char* verb, const std::string& birdFilePath,
                            uint32_t serialNumber, uint32_t build, bool allowDownload) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updaterDirectory, "load_bird");
    if (!store) return BirdFile();
    if (!birdFilePath.empty()) {
        display.message(INFO, "%s from Birdfile: %s", verb, birdFilePath.c_str());
        return _checked_bird(display, birdFilePath);
    }
    UpdaterStoreItem device = store->AddDevice(serialNumber);
    display.message(INFO, "%s firmware with build: %u", verb, build);
    const std::string fileName = std::to_string(build) + ".bird";
    const std::string path = device.Path() + "/" + fileName;
    // A stored file that is there but damaged is reported as it is; only a missing one may be
    // downloaded.
    if (aFile_Exists(path.c_str()) || !allowDownload) {
        if (!aFile_Exists(path.c_str())) throw std::runtime_error("Error reading birdfile");
        return _checked_bird(display, path);
    }
    display.message(INFO, "Downloading firmware build %u", build);
    Download_Firmware(serialNumber, std::to_string(build), false, false);
    return _checked_bird(display, path);
}
