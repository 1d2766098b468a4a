/*
 * Moves bytes between a caller that may not block and a disk file by copying them through a ring
 * of buffers. Read and Write copy under the spin lock, put finished buffers on a queue with
 * EnqueueLocked and call KickWriter, which starts a work item that runs ServeTransfers until the
 * queue is empty. The mutex serialises the real file I/O, while the spin lock guards the queue and
 * the buffer states; where both are needed, the mutex is taken first. Playback runs Open, Prefill,
 * Read, Close; a recording runs Open, Write, WaitForPendingIo, Close.
 */
#include "bufferedfile.h"

#include <cstring>

namespace {

// The context of the writer's work item.
struct FileWorkContext {
  // Kept so that the work routine can free the item that started it.
  PIO_WORKITEM Item;
  CBufferedFile* File;
};

// How long Close and WaitForPendingIo wait between looks at the ring.
constexpr LONGLONG kFilePollInterval = 10 * 10000;  // 10 ms
// With 10 ms a poll, a bounded wait gives up after about ten seconds.
constexpr ULONG kMaxFilePolls = 1000;

VOID PauseForFileIo() {
  LARGE_INTEGER interval;
  // A negative interval is relative to now, in units of 100 ns; a positive one would be an
  // absolute system time.
  interval.QuadPart = -kFilePollInterval;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

CBufferedFile::CBufferedFile(PDEVICE_OBJECT deviceObject) : m_pDeviceObject(deviceObject) {
  KeInitializeMutex(&m_FileMutex, 0);
  KeInitializeSpinLock(&m_RingLock);
}

// In a destructor the virtual call reaches this class's Close, not an override in a derived class.
CBufferedFile::~CBufferedFile() { Close(); }

// Waits without a time limit, so it must be called below DISPATCH_LEVEL. The owning thread may
// take a kernel mutex again, which Prefill relies on: it holds the mutex while ReadRaw takes it
// once more.
VOID CBufferedFile::TakeMutex() { KeWaitForSingleObject(&m_FileMutex, Executive, KernelMode, FALSE, nullptr); }

VOID CBufferedFile::DropMutex() { KeReleaseMutex(&m_FileMutex, FALSE); }

// The buffers must have been freed before, since the pointers are overwritten. If one allocation
// fails, those already made stay in m_pBuffers until FreeBuffers releases them. The pool is
// non-paged because Read and Write touch the buffers with a spin lock held.
NTSTATUS CBufferedFile::AllocateBuffers(ULONG bytes) {
  for (PUCHAR& buffer : m_pBuffers) {
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kPoolTag));
    if (!buffer) return STATUS_UNSUCCESSFUL;
    RtlZeroMemory(buffer, bytes);
  }
  return STATUS_SUCCESS;
}

VOID CBufferedFile::FreeBuffers() {
  for (PUCHAR& buffer : m_pBuffers) {
    if (buffer) ExFreePoolWithTag(buffer, kPoolTag);
    buffer = nullptr;
  }
}

NTSTATUS CBufferedFile::Open(PCWSTR path, BOOLEAN forWriting) {
  if (m_bOpen || m_hFile) Close();
  TakeMutex();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (path) {
    m_BufferSize = kDefaultBufferBytes;
    status = AllocateBuffers(m_BufferSize);
  }
  if (NT_SUCCESS(status)) {
    m_bForWriting = forWriting;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    // The open runs in the thread of the request that named the file, and is
    // checked against that request's user: an application cannot have the
    // driver write where it could not write itself.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
                               nullptr, nullptr);
    // Synchronous mode makes the later reads and writes return only when finished, so Transfer can
    // take the byte count from m_IoStatus at once. A recording replaces an existing file and
    // shares it with nobody; playback lets others read.
    status = ZwCreateFile(&m_hFile, forWriting ? GENERIC_WRITE : GENERIC_READ, &attributes, &m_IoStatus, nullptr,
                          FILE_ATTRIBUTE_NORMAL, forWriting ? 0 : FILE_SHARE_READ,
                          forWriting ? FILE_OVERWRITE_IF : FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(status)) {
      m_bOpen = TRUE;
      m_bError = FALSE;
    } else {
      m_hFile = nullptr;
    }
  }
  m_RingIndex = 0;
  m_BufferPosition = 0;
  m_ByteCount = 0;
  m_FilePosition = 0;
  m_ReadEnd = -1;
  m_QueueHead = m_QueueCount = 0;
  for (ULONG i = 0; i < kBuffers; ++i) m_State[i] = BufferIdle, m_BufferBytes[i] = 0;
  DropMutex();
  // Called after the mutex is dropped; it frees whatever buffers were allocated before the
  // failure.
  if (!NT_SUCCESS(status)) Close();
  return status;
}

// The wait for running work items has no limit, because they hold a pointer to this object; only
// the wait for queued transfers gives up. A partly filled recording buffer is not handed over
// here, so WaitForPendingIo has to come first if its bytes are to reach the disk.
VOID CBufferedFile::Close() {
  // Every transfer handed over is served before the buffers go: a writer
  // that could not be started is started again here.
  for (ULONG polls = 0; m_lPending > 0 || (m_QueueCount > 0 && polls < kMaxFilePolls); ++polls) {
    KickWriter();
    PauseForFileIo();
  }
  TakeMutex();
  m_bOpen = FALSE;
  FreeBuffers();
  if (m_hFile) ZwClose(m_hFile);
  m_hFile = nullptr;
  m_QueueHead = m_QueueCount = 0;
  DropMutex();
}

// The size only grows: with 24000-byte buffers a request for 16000 changes nothing. Growing throws
// away the contents of the ring and takes no lock, so it belongs before streaming starts.
NTSTATUS CBufferedFile::SetBufferSize(ULONG bytes) {
  if (bytes <= m_BufferSize) return STATUS_SUCCESS;
  m_BufferSize = bytes;
  FreeBuffers();
  return AllocateBuffers(bytes);
}

// Fills buffers 0 and 1 before playback. Read queues a refill only after it has drained a ready
// buffer, so without this step it would deliver nothing but silence.
NTSTATUS CBufferedFile::Prefill() {
  TakeMutex();
  m_ByteCount = 0;
  NTSTATUS status = (m_bOpen && m_hFile) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < 2 && NT_SUCCESS(status); ++i) {
    if (!m_pBuffers[i]) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    ULONG done = 0;
    status = ReadRaw(m_pBuffers[i], m_BufferSize, &done, nullptr);
    // After a short or failed read the rest of the buffer becomes silence; done is 0 on failure,
    // which clears it whole.
    RtlZeroMemory(m_pBuffers[i] + done, m_BufferSize - done);
    m_BufferBytes[i] = done;
    m_State[i] = BufferReady;
  }
  if (NT_SUCCESS(status)) {
    m_RingIndex = 0;
    m_BufferPosition = 0;
  }
  DropMutex();
  return status;
}

NTSTATUS CBufferedFile::ResetByteCount() {
  TakeMutex();
  m_ByteCount = 0;
  DropMutex();
  return STATUS_SUCCESS;
}

NTSTATUS CBufferedFile::GetByteCount(ULONGLONG* count) {
  if (!count) return STATUS_UNSUCCESSFUL;
  TakeMutex();
  *count = m_ByteCount;
  DropMutex();
  return STATUS_SUCCESS;
}

// The caller holds the mutex, since m_IoStatus and m_ByteCount are shared. The first failure sets
// m_bError, and later transfers are then refused unless evenAfterError is set.
NTSTATUS CBufferedFile::Transfer(BOOLEAN write, PVOID buffer, ULONG bytes, LONGLONG offset, PULONG done,
                                 BOOLEAN evenAfterError) {
  if (done) *done = 0;
  if (!m_bOpen || !m_hFile || (m_bError && !evenAfterError)) return STATUS_UNSUCCESSFUL;
  // With m_ReadEnd at 100000, a 24000-byte read at 96000 is cut to 4000 bytes, and the next one,
  // at 120000, reports the end of the file. That sets m_bError too, so HasFailed also turns true
  // when playback simply runs out.
  if (!write && m_ReadEnd >= 0) {
    if (offset >= m_ReadEnd) {
      m_bError = TRUE;
      return STATUS_END_OF_FILE;
    }
    if (static_cast<LONGLONG>(bytes) > m_ReadEnd - offset) bytes = static_cast<ULONG>(m_ReadEnd - offset);
  }
  LARGE_INTEGER at;
  at.QuadPart = offset;
  const NTSTATUS status =
      write ? ZwWriteFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, buffer, bytes, &at, nullptr)
            : ZwReadFile(m_hFile, nullptr, nullptr, nullptr, &m_IoStatus, buffer, bytes, &at, nullptr);
  if (!NT_SUCCESS(status)) {
    m_bError = TRUE;
    return status;
  }
  const ULONG moved = static_cast<ULONG>(m_IoStatus.Information);
  m_ByteCount += moved;
  if (done) *done = moved;
  return STATUS_SUCCESS;
}

NTSTATUS CBufferedFile::TransferAtPosition(BOOLEAN write, PVOID buffer, ULONG bytes, PULONG done,
                                           PLARGE_INTEGER offset) {
  TakeMutex();
  const LONGLONG at = offset ? offset->QuadPart : m_FilePosition;
  ULONG moved = 0;
  const NTSTATUS status = Transfer(write, buffer, bytes, at, &moved, FALSE);
  // An explicit offset moves the current position as well: 100 bytes written at offset 0 leave it
  // at 100. A failed transfer leaves it alone.
  if (NT_SUCCESS(status)) m_FilePosition = at + moved;
  if (done) *done = moved;
  DropMutex();
  return status;
}

NTSTATUS CBufferedFile::ReadRaw(PVOID buffer, ULONG bytes, PULONG done, PLARGE_INTEGER offset) {
  return TransferAtPosition(FALSE, buffer, bytes, done, offset);
}

NTSTATUS CBufferedFile::WriteRaw(PVOID buffer, ULONG bytes, PULONG done, PLARGE_INTEGER offset) {
  return TransferAtPosition(TRUE, buffer, bytes, done, offset);
}

NTSTATUS CBufferedFile::WriteRawAlways(PVOID buffer, ULONG bytes, LONGLONG offset) {
  TakeMutex();
  ULONG moved = 0;
  NTSTATUS status = Transfer(TRUE, buffer, bytes, offset, &moved, TRUE);
  // The file system can report success for a short write; here that counts as a failure, and the
  // position stays put.
  if (NT_SUCCESS(status) && moved != bytes) status = STATUS_DISK_FULL;
  if (NT_SUCCESS(status)) m_FilePosition = offset + moved;
  DropMutex();
  return status;
}

NTSTATUS CBufferedFile::SetEndOfFile(LONGLONG end) {
  TakeMutex();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (m_bOpen && m_hFile) {
    FILE_END_OF_FILE_INFORMATION info;
    info.EndOfFile.QuadPart = end;
    IO_STATUS_BLOCK iosb;
    status = ZwSetInformationFile(m_hFile, &iosb, &info, sizeof info, FileEndOfFileInformation);
  }
  DropMutex();
  return status;
}

NTSTATUS CBufferedFile::WaitForPendingIo() {
  TakeMutex();
  if (!m_bOpen || !m_hFile) {
    DropMutex();
    return STATUS_UNSUCCESSFUL;
  }
  if (m_bForWriting && m_BufferPosition > 0) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    // Only the filled part is queued: with 5000 of 24000 bytes filled, 5000 are written and the
    // next offset follows directly, without padding.
    if (EnqueueLocked(m_RingIndex, m_BufferPosition)) {
      m_RingIndex = (m_RingIndex + 1) % kBuffers;
      m_BufferPosition = 0;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
  }
  // The mutex must be free during the wait, because ServeTransfers needs it to move each buffer.
  DropMutex();
  for (ULONG polls = 0; polls < kMaxFilePolls && (m_lPending > 0 || m_QueueCount > 0); ++polls) {
    KickWriter();
    PauseForFileIo();
  }
  // STATUS_TIMEOUT passes NT_SUCCESS, so a caller has to compare with STATUS_SUCCESS to know that
  // the ring has drained.
  return (m_lPending > 0 || m_QueueCount > 0) ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

BOOLEAN CBufferedFile::EnqueueLocked(ULONG buffer, ULONG bytes) {
  if (m_QueueCount >= kBuffers) return FALSE;
  // The list wraps: with the head at 6 and three entries waiting, the new one goes to slot (6 + 3)
  // % 8 = 1.
  QueuedTransfer& t = m_Queue[(m_QueueHead + m_QueueCount) % kBuffers];
  t.Buffer = buffer;
  t.Bytes = bytes;
  t.Offset = m_FilePosition;
  m_FilePosition += bytes;
  m_State[buffer] = BufferQueued;
  ++m_QueueCount;
  return TRUE;
}

VOID CBufferedFile::KickWriter() {
  KIRQL irql;
  KeAcquireSpinLock(&m_RingLock, &irql);
  const BOOLEAN start = !m_bWriterActive && m_QueueCount > 0;
  // Claimed under the lock, so two callers cannot both start a writer.
  if (start) m_bWriterActive = TRUE;
  KeReleaseSpinLock(&m_RingLock, irql);
  if (!start) return;
  auto* context = static_cast<FileWorkContext*>(ExAllocatePool(NonPagedPool, sizeof(FileWorkContext)));
  PIO_WORKITEM item = context ? IoAllocateWorkItem(m_pDeviceObject) : nullptr;
  if (!item) {
    // The transfers stay handed over; the next call of the data path, or
    // the wait at the end, starts the writer again.
    if (context) ExFreePool(context);
    KeAcquireSpinLock(&m_RingLock, &irql);
    m_bWriterActive = FALSE;
    KeReleaseSpinLock(&m_RingLock, irql);
    return;
  }
  context->Item = item;
  context->File = this;
  // Counted before queueing, because the worker may run and finish at once; Close would otherwise
  // see 0 while the item is still in use.
  InterlockedIncrement(&m_lPending);
  IoQueueWorkItem(item, WorkerRoutine, DelayedWorkQueue, context);
}

VOID CBufferedFile::WorkerRoutine(PDEVICE_OBJECT, PVOID contextPointer) {
  auto* context = static_cast<FileWorkContext*>(contextPointer);
  CBufferedFile* file = context->File;
  file->ServeTransfers();
  IoFreeWorkItem(context->Item);
  ExFreePool(context);
  // The last touch of the file: Close may free it as soon as this is 0.
  InterlockedDecrement(&file->m_lPending);
}

VOID CBufferedFile::ServeTransfers() {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (m_QueueCount == 0) {
      // Cleared under the same lock that found the queue empty. A buffer queued later therefore
      // finds the flag down, and the KickWriter call after it starts a new writer.
      m_bWriterActive = FALSE;
      KeReleaseSpinLock(&m_RingLock, irql);
      return;
    }
    // The entry is copied but stays at the head until its I/O is over, so the waiting loops still
    // count it.
    const QueuedTransfer t = m_Queue[m_QueueHead];
    KeReleaseSpinLock(&m_RingLock, irql);

    // The buffer stays queued while it moves, so the data path leaves it alone.
    PUCHAR buffer = m_pBuffers[t.Buffer];
    ULONG done = 0;
    TakeMutex();
    // The status is not needed here: a failure leaves done at 0 and m_bError set. The ring keeps
    // turning, with silence when reading and with the remaining buffers dropped when writing.
    Transfer(m_bForWriting, buffer, t.Bytes, t.Offset, &done, FALSE);
    DropMutex();
    if (!m_bForWriting) RtlZeroMemory(buffer + done, m_BufferSize - done);

    KeAcquireSpinLock(&m_RingLock, &irql);
    m_QueueHead = (m_QueueHead + 1) % kBuffers;
    --m_QueueCount;
    m_BufferBytes[t.Buffer] = done;
    m_State[t.Buffer] = m_bForWriting ? BufferIdle : BufferReady;
    KeReleaseSpinLock(&m_RingLock, irql);
  }
}

NTSTATUS CBufferedFile::Read(PVOID destination, ULONG bytes) {
  if (!m_bOpen) return STATUS_SUCCESS;
  PUCHAR out = static_cast<PUCHAR>(destination);
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&m_RingLock, &irql);
  while (bytes > 0) {
    const ULONG index = m_RingIndex;
    PUCHAR buffer = m_pBuffers[index];
    if (!buffer) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (m_State[index] != BufferReady) {
      // Its refill has not come back: a gap of silence now, the file's
      // data later, nothing of it skipped.
      RtlZeroMemory(out, bytes);
      break;
    }
    const ULONG available = m_BufferSize - m_BufferPosition;
    // An exact fit leaves the position at the buffer's end. The next call then finds 0 bytes
    // available, copies nothing, releases the buffer and goes on to the following one.
    if (available >= bytes) {
      std::memcpy(out, buffer + m_BufferPosition, bytes);
      m_BufferPosition += bytes;
      break;
    }
    std::memcpy(out, buffer + m_BufferPosition, available);
    out += available;
    bytes -= available;
    m_BufferPosition = 0;
    m_State[index] = BufferIdle;
    // Draining buffer 0 queues buffer 2 while buffer 1 plays, so refills are queued in ring order
    // and their offsets follow the stream.
    const ULONG refill = (index + 2) % kBuffers;
    if (m_State[refill] == BufferIdle) EnqueueLocked(refill, m_BufferSize);
    m_RingIndex = (index + 1) % kBuffers;
  }
  KeReleaseSpinLock(&m_RingLock, irql);
  // KickWriter takes the ring lock itself, and a spin lock cannot be taken twice, so it must be
  // released first.
  KickWriter();
  return status;
}

NTSTATUS CBufferedFile::Write(PVOID source, ULONG bytes) {
  if (!m_bOpen || !m_pBuffers[m_RingIndex]) return STATUS_UNSUCCESSFUL;
  if (bytes == 0) return STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&m_RingLock, &irql);
  // All of it or nothing: room in the buffer being filled and in the idle
  // buffers behind it.
  ULONGLONG room = 0;
  // With 24000-byte buffers and 23000 filled, a 2000-byte write finds 1000 here and 24000 in the
  // next buffer. The search stops at the first buffer that is not idle, because the ring is filled
  // strictly in order.
  for (ULONG k = 0; k < kBuffers && room < bytes; ++k) {
    const ULONG index = (m_RingIndex + k) % kBuffers;
    if (m_State[index] != BufferIdle) break;
    room += m_BufferSize - (k == 0 ? m_BufferPosition : 0);
  }
  if (room < bytes) {
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_DEVICE_BUSY;
  }
  const UCHAR* in = static_cast<const UCHAR*>(source);
  while (bytes > 0) {
    const ULONG take = bytes < m_BufferSize - m_BufferPosition ? bytes : m_BufferSize - m_BufferPosition;
    std::memcpy(m_pBuffers[m_RingIndex] + m_BufferPosition, in, take);
    in += take;
    bytes -= take;
    m_BufferPosition += take;
    if (m_BufferPosition == m_BufferSize) {
      // This cannot find the list full: the buffer being filled is not on it, so at most seven of
      // the eight slots are taken.
      EnqueueLocked(m_RingIndex, m_BufferSize);
      m_RingIndex = (m_RingIndex + 1) % kBuffers;
      m_BufferPosition = 0;
    }
  }
  KeReleaseSpinLock(&m_RingLock, irql);
  KickWriter();
  return STATUS_SUCCESS;
}
