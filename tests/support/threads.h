// System threads for tests that race work on the scheduler: start one and
// keep its thread object, then wait for it to end and let the object go.
#pragma once

#include <gtest/gtest.h>

#include "wdm.h"

namespace kttest {

// Starts a system thread running `fn(arg)` and returns its thread object (referenced).
inline PVOID StartThread(PKSTART_ROUTINE fn, PVOID arg) {
  HANDLE h = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, fn, arg), STATUS_SUCCESS);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  return object;
}

// Waits until the thread has ended and drops the reference StartThread took.
inline void Join(PVOID thread) {
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  ObDereferenceObject(thread);
}

}  // namespace kttest
