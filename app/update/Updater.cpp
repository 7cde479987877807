#include "update/Updater.h"

// The operations live in one unit per flow: Listing, Acquisition, UpdateFlow and Recovery.

Updater::Updater(const char* url, const char* directory, UpdaterDisplayInterface& out)
    : serverUrl(url ? url : ""),
      updaterDirectory(directory ? directory : ""),
      display(out),
      recoveryChip(0) {}
