// aShareActor: how the link sharing layer prepares CZMQ and starts its CZMQ actors.
//
// An actor's thread is made with every signal blocked, so that a signal meant for the program
// (a SIGINT from the terminal, say) is taken by one of the program's own threads and never
// interrupts the library's polls, some of which (CZMQ's own actors) would end on it.
//
// Threads: any thread.
#pragma once

#include <czmq.h>

// Prepares CZMQ for the library (aCZMQ_Prepare) and, when this process has made no ZeroMQ socket
// yet, gives the context room for many sockets: a server holds eleven and a client stream nine,
// and ZeroMQ frees closed ones a moment later on a thread of its own, while CZMQ aborts the
// program when a socket cannot be made.
void aShare_PrepareCZMQ();

// zactor_new(task, args) with every signal blocked in the new thread; null on failure.
zactor_t* aShare_NewActor(zactor_fn* task, void* args);
