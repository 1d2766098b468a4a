// The kernel interface the driver is written against: one include for all of it.
#pragma once

#include "ntdef.h"
#include "ke.h"       // IRQL, spin locks, dispatcher objects, waits, DPCs, timers, threads, interlocked, FPU
#include "ex.h"       // pool, fast mutexes, DbgPrint, bug checks
#include "io.h"       // driver/device objects, IRPs, MDLs, work items, object manager
#include "zwapi.h"    // registry and file calls
#include "rtl.h"      // strings, memory, CRT helpers
