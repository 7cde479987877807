// Starting CZMQ actors with signals blocked.
#include "sharing/aShareActor.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "discovery/zBeaconInterface.h"

namespace {

constexpr int kMaxSockets = 16384;

}  // namespace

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

zactor_t* aShare_NewActor(zactor_fn* task, void* args) {
    // The new thread inherits the mask of the thread that makes it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    zactor_t* actor = zactor_new(task, args);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return actor;
}
