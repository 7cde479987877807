// Starting CZMQ actors with signals blocked, and stopping them so that their end is seen.
#include "sharing/aShareActor.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "discovery/zBeaconInterface.h"
#include "platform/aDebug.h"

namespace {

constexpr int kMaxSockets = 16384;

// zactor_destroy has already waited for the body's last signal when stop() looks at the mark, so
// the mark is there at once; the bound only keeps a broken pipe from hanging the owner.
constexpr std::chrono::seconds kEndWait{5};

}  // namespace

// What the actor's thread and its owner share: the body and its argument, and the end mark. Freed
// by the owner once the mark is seen (the thread no longer touches it then).
struct aShareActor::Shim {
    zactor_fn* task = nullptr;
    void* args = nullptr;
    std::mutex lock;
    std::condition_variable endedChanged;
    bool ended = false;
};

void aShareActor::run(zsock_t* pipe, void* args) {
    Shim* shim = static_cast<Shim*>(args);
    shim->task(pipe, shim->args);
    // The notification happens under the lock: the owner, which frees the shim, cannot get past
    // its wait before this thread has let go of it.
    std::lock_guard<std::mutex> hold(shim->lock);
    shim->ended = true;
    shim->endedChanged.notify_all();
}

void aShare_PrepareCZMQ() {
    aCZMQ_Prepare();
    static std::once_flag once;
    std::call_once(once, [] {
        // ZeroMQ takes the limit when the first socket is made and ignores it afterwards.
        void* context = zsys_init();
        if (!context) return;
        const int limit = zmq_ctx_get(context, ZMQ_SOCKET_LIMIT);
        zmq_ctx_set(context, ZMQ_MAX_SOCKETS,
                    limit > 0 && limit < kMaxSockets ? limit : kMaxSockets);
    });
}

bool aShareActor::start(zactor_fn* task, void* args) {
    stop();
    Shim* shim = new (std::nothrow) Shim;
    if (!shim) return false;
    shim->task = task;
    shim->args = args;
    // The new thread inherits the mask of the thread that makes it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    zactor_t* actor = zactor_new(run, shim);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!actor) {
        delete shim;
        return false;
    }
    actor_ = actor;
    shim_ = shim;
    return true;
}

void aShareActor::stop() {
    if (!actor_) return;
    zactor_destroy(&actor_);
    bool ended;
    {
        std::unique_lock<std::mutex> hold(shim_->lock);
        ended = shim_->endedChanged.wait_for(hold, kEndWait, [this] { return shim_->ended; });
    }
    if (ended) {
        delete shim_;
    } else {
        // Its thread may still use the shim: leave it rather than free it under the thread.
        aDebug_Trace(aDEBUG_SERVER, "sharing: an actor did not end after its stop");
    }
    shim_ = nullptr;
}
