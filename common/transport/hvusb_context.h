// hvusb_context: the process-wide libusb context, which the USB stream and USB discovery share.
//
// A program that waits for a module to come back on the bus (after it restarted into another
// stage) ends the context so that the next USB discovery sees a fresh device list. The functions
// hold one process-wide mutex; any thread may call them. Implemented in hvusb_driver.cpp.
//
// Threads: any thread (docs/architecture.md).
#pragma once

#include "platform/aError.h"

// Makes the context ready; aErrNone, or aErrInitialization when libusb_init fails.
aErr Halvorine_libusb_init();
// Ends the context (libusb_exit) and forgets it; the next use makes a fresh one. No device of the
// process may be open at the time.
void Halvorine_libusb_exit();
