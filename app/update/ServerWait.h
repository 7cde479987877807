// Waiting for the update server with the spinner on screen.
//
// A server request can take a while (a slow link, a busy server) and is bounded only by the HTTP
// limits; while it runs the user sees the spinner, so that a wait never looks like a hang. The
// request runs on one worker thread that is always joined before _await_server returns; the
// calling thread (the main thread, which owns the display) redraws the spinner every 100 ms.
// Threads: main thread only (docs/architecture.md); the request itself runs on the worker thread,
// which only logs.
#pragma once

#include <functional>

#include "output/UpdaterDisplayInterface.h"

// Spinner labels: a BIRD file on its way, and every other request.
extern const char* const kSpinnerDownloading;  // "Downloading"
extern const char* const kSpinnerServer;       // "Waiting for server"

// Runs `request` on a worker thread and returns its result (false when it threw). The spinner
// shows `label` from the start of the request to its end and is wiped afterwards.
bool _await_server(UpdaterDisplayInterface& display, const char* label,
                   const std::function<bool()>& request);
