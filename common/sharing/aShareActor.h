// aShareActor: how the link sharing layer prepares CZMQ and runs its CZMQ actors.
//
// An actor's thread is made with every signal blocked, so that a signal meant for the program
// (a SIGINT from the terminal, say) is taken by one of the program's own threads and never
// interrupts the library's polls, some of which (CZMQ's own actors) would end on it.
//
// An actor's body usually reads a record its owner frees once the actor is stopped. zactor_destroy
// learns that the body has returned through a ZeroMQ pipe, an ordering that the thread checker
// cannot see (and that the language does not promise about memory outside ZeroMQ). So the last act
// of every body run here is to mark its end under a mutex, and stop() waits for that mark: all the
// body did happens before what its owner does after stop().
//
// Threads: aShare_PrepareCZMQ, any thread. An aShareActor is owned by one thread at a time (owner
// thread only); its socket (get()) is used as that actor's conventions say.
#pragma once

#include <czmq.h>

// Prepares CZMQ for the library (aCZMQ_Prepare) and, when this process has made no ZeroMQ socket
// yet, gives the context room for many sockets: a server holds eleven and a client stream nine,
// and ZeroMQ frees closed ones a moment later on a thread of its own, while CZMQ aborts the
// program when a socket cannot be made.
void aShare_PrepareCZMQ();

class aShareActor {
  public:
    aShareActor() = default;
    ~aShareActor() { stop(); }
    aShareActor(const aShareActor&) = delete;
    aShareActor& operator=(const aShareActor&) = delete;

    // Runs task(pipe, args) as a CZMQ actor with every signal blocked in its thread; false when
    // the actor cannot be made. An actor already running is stopped first.
    bool start(zactor_fn* task, void* args);
    // Ends the actor (CZMQ's "$TERM" and its last signal) and waits until its body has returned;
    // nothing when none runs.
    void stop();

    // The actor as a socket (for polls, sends, signals); null when none runs.
    zactor_t* get() const { return actor_; }
    explicit operator bool() const { return actor_ != nullptr; }

  private:
    struct Shim;
    static void run(zsock_t* pipe, void* args);
    zactor_t* actor_ = nullptr;
    Shim* shim_ = nullptr;
};
