/*
 * Runs one server request on a worker thread while the calling thread keeps the spinner turning,
 * then hands back the request's result; a request that throws counts as false.
 */
#include "update/ServerWait.h"

#include <chrono>
#include <future>
#include <thread>

const char* const kSpinnerDownloading = "Downloading";
const char* const kSpinnerServer = "Waiting for server";

namespace {
constexpr std::chrono::milliseconds kSpinnerStep{100};
}

bool _await_server(UpdaterDisplayInterface& display, const char* label,
                   const std::function<bool()>& request) {
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker([&request, &done]() {
        bool ok = false;
        try {
            ok = request();
        } catch (...) {
            ok = false;
        }
        done.set_value(ok);
    });
    display.update_spinner(true, label);
    // Each 100 ms wait that ends without the result redraws the spinner once more with the same
    // label.
    while (result.wait_for(kSpinnerStep) != std::future_status::ready)
        display.update_spinner(true, label);
    const bool ok = result.get();
    display.update_spinner(false, label);
    worker.join();
    return ok;
}
