// CBufferedFile: a disk file that code at DISPATCH_LEVEL streams into or out
// of through a ring of eight non-paged buffers, while work items at
// PASSIVE_LEVEL do the file I/O behind it.
//
// One writer at a time serves the ring, in the order the data path handed
// the buffers over, each at the file offset reserved for it when it was
// handed over: a recording lands in order however the system's workers are
// scheduled, and after a failure only a whole prefix of the stream is on
// disk. The data path never reuses a buffer whose transfer has not finished.
#pragma once

#include "stdunk.h"

class CBufferedFile : public CPoolAllocated {
 public:
  static constexpr ULONG kBuffers = 8;
  static constexpr ULONG kDefaultBufferBytes = 24000;
  static constexpr ULONG kPoolTag = MakeTag("FBAS");

  explicit CBufferedFile(PDEVICE_OBJECT deviceObject);
  virtual ~CBufferedFile();

  // `path` is a null-terminated NT path; the sandbox keeps it inside the machine's disk.
  virtual NTSTATUS Open(PCWSTR path, BOOLEAN forWriting);
  // Waits until no work item of this file is queued or running, then closes.
  virtual VOID Close();
  virtual NTSTATUS SetBufferSize(ULONG bytes);
  virtual NTSTATUS Prefill();
  virtual NTSTATUS ResetByteCount();
  // Synchronous transfers at PASSIVE_LEVEL; a null offset means the current position.
  virtual NTSTATUS ReadRaw(PVOID buffer, ULONG bytes, PULONG done, PLARGE_INTEGER offset);
  virtual NTSTATUS WriteRaw(PVOID buffer, ULONG bytes, PULONG done, PLARGE_INTEGER offset);
  // Hands over the partly filled buffer of a recording, then waits for the
  // ring to drain: STATUS_SUCCESS, STATUS_TIMEOUT, or STATUS_UNSUCCESSFUL
  // on a closed file.
  virtual NTSTATUS WaitForPendingIo();
  virtual NTSTATUS GetByteCount(ULONGLONG* count);
  // The data path (DISPATCH_LEVEL, never blocks). A Read whose next buffer
  // is still being refilled delivers silence for the rest and takes that
  // buffer up on a later call; a Write that finds the ring full takes
  // nothing and answers STATUS_DEVICE_BUSY.
  virtual NTSTATUS Read(PVOID destination, ULONG bytes);
  virtual NTSTATUS Write(PVOID source, ULONG bytes);

  BOOLEAN IsOpen() const { return m_bOpen; }
  BOOLEAN HasFailed() const { return m_bError; }
  BOOLEAN IsForWriting() const { return m_bForWriting; }
  ULONG BufferSize() const { return m_BufferSize; }
  ULONG RingIndex() const { return m_RingIndex; }
  ULONG BufferPosition() const { return m_BufferPosition; }
  LONG PendingWorkItems() const { return m_lPending; }

 protected:
  // A synchronous write that is made even after the stream has failed: the
  // closing chunks and the header of a recording must still be put right.
  NTSTATUS WriteRawAlways(PVOID buffer, ULONG bytes, LONGLONG offset);
  // Cuts the file at `end`, even after the stream has failed: a write the
  // disk took only in part leaves bytes that no header counts.
  NTSTATUS SetEndOfFile(LONGLONG end);
  // Where the next synchronous transfer at the current position starts.
  LONGLONG CurrentPosition() const { return m_FilePosition; }
  VOID SetCurrentPosition(LONGLONG offset) { m_FilePosition = offset; }
  // Reads stop at `end` as at the end of the file (-1: the file's own end).
  VOID SetReadEnd(LONGLONG end) { m_ReadEnd = end; }

 private:
  enum BufferState : LONG { BufferIdle, BufferQueued, BufferReady };
  struct QueuedTransfer {
    ULONG Buffer;
    ULONG Bytes;
    LONGLONG Offset;
  };

  NTSTATUS AllocateBuffers(ULONG bytes);
  VOID FreeBuffers();
  VOID TakeMutex();
  VOID DropMutex();
  NTSTATUS Transfer(BOOLEAN write, PVOID buffer, ULONG bytes, LONGLONG offset, PULONG done, BOOLEAN evenAfterError);
  // ReadRaw and WriteRaw: under the mutex, at the offset or the current position.
  NTSTATUS TransferAtPosition(BOOLEAN write, PVOID buffer, ULONG bytes, PULONG done, PLARGE_INTEGER offset);
  // Puts a buffer on the writer's list, at the next reserved offset; FALSE
  // when the list is full. Called with the ring lock held.
  BOOLEAN EnqueueLocked(ULONG buffer, ULONG bytes);
  // Starts the writer when it is not running and work is waiting.
  VOID KickWriter();
  static VOID WorkerRoutine(PDEVICE_OBJECT deviceObject, PVOID context);
  VOID ServeTransfers();

  PDEVICE_OBJECT m_pDeviceObject;
  HANDLE m_hFile = nullptr;
  IO_STATUS_BLOCK m_IoStatus = {};
  PUCHAR m_pBuffers[kBuffers] = {};
  ULONG m_RingIndex = 0;
  ULONG m_BufferPosition = 0;  // reading: bytes taken; writing: bytes filled
  ULONG m_BufferSize = 0;
  ULONGLONG m_ByteCount = 0;
  BOOLEAN m_bOpen = FALSE;
  KMUTEX m_FileMutex;
  BOOLEAN m_bForWriting = FALSE;
  volatile BOOLEAN m_bError = FALSE;
  volatile LONG m_lPending = 0;

  // The ring's hand-over between the data path and the writer.
  KSPIN_LOCK m_RingLock;
  LONG m_State[kBuffers] = {};
  ULONG m_BufferBytes[kBuffers] = {};  // bytes a refill delivered
  QueuedTransfer m_Queue[kBuffers] = {};
  ULONG m_QueueHead = 0;
  ULONG m_QueueCount = 0;
  BOOLEAN m_bWriterActive = FALSE;
  LONGLONG m_FilePosition = 0;  // the current position, and the next reserved offset
  LONGLONG m_ReadEnd = -1;
};
