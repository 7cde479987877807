// Starting CZMQ actors with signals blocked.
#include "sharing/aShareActor.h"

#include <pthread.h>
#include <signal.h>

zactor_t* aShare_NewActor(zactor_fn* task, void* args) {
    // The new thread inherits the mask of the thread that makes it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    zactor_t* actor = zactor_new(task, args);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return actor;
}
