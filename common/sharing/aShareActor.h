// aShareActor: how the link sharing layer starts its CZMQ actors.
//
// An actor's thread is made with every signal blocked, so that a signal meant for the program
// (a SIGINT from the terminal, say) is taken by one of the program's own threads and never
// interrupts the library's polls, some of which (CZMQ's own actors) would end on it.
//
// Threads: any thread.
#pragma once

#include <czmq.h>

// zactor_new(task, args) with every signal blocked in the new thread; null on failure.
zactor_t* aShare_NewActor(zactor_fn* task, void* args);
