// CAsioService: the device I/O control through which the device's user-mode
// ASIO driver opens capture and render buffers, gives them a format, maps
// their rings into its process and starts and stops them. CAsioBuffer is
// one such buffer: on the render side a PCM render stream of the main
// miniport with the large ring, on the capture side a client of the
// capture engine converting into a ring of its own.
#pragma once

#include "adapterif.h"
#include "audioeffect.h"
#include "filterif.h"
#include "samplerateconverter.h"

inline constexpr ULONG kAsioTag = MakeTag("ASIO");

// The request record of IOCTL_ASIO_COMMAND; the payload follows it and the
// same buffer carries the answer.
#pragma pack(push, 4)
struct AsioCommandHeader {
  ULONG Handle;
  ULONG Command;
  ULONG SubCommand;
  ULONG PayloadLength;
};
// The format record of the format command.
struct AsioFormat {
  USHORT FormatTag;
  USHORT Channels;
  ULONG SampleRate;
  ULONG AvgBytesPerSec;
  USHORT BlockAlign;
  USHORT BitsPerSample;
};
#pragma pack(pop)
static_assert(sizeof(AsioCommandHeader) == 16 && sizeof(AsioFormat) == 16, "the ASIO records' sizes");

enum AsioCommand : ULONG {
  AsioCmdOpen = 1,
  AsioCmdClose = 2,
  AsioCmdFormat = 3,
  AsioCmdGetBuffer = 4,
  AsioCmdState = 5,
  AsioCmdGetBufferAlias = 7,
};
enum AsioSubCommand : ULONG { AsioSubGet = 1, AsioSubSet = 2, AsioSubCheck = 3 };
enum AsioRunState : ULONG { AsioStopped = 1, AsioRunning = 2 };

inline constexpr ULONG kAsioOpenPayload = 24;
// The get-buffer answer: {mapped bytes, user address}, then {kernel
// address, mapped bytes}; 8 and 16 bytes on the 32-bit target.
inline constexpr ULONG kAsioBufferAnswer = sizeof(ULONG) + sizeof(PVOID);
// A capture ring beyond this is a format no converter writes.
inline constexpr ULONG kAsioMaxCaptureRing = 0x100000;

// A rate converter writing `ring` from capture data in `engineFormat`,
// configured; the caller owns the reference.
NTSTATUS CreateRingConverter(CaptureRing* ring, const WAVEFORMATEX& engineFormat, IAudioEffect** converter);
// The same in place of *converter, which is released; a failure keeps it.
NTSTATUS ReplaceRingConverter(CaptureRing* ring, const WAVEFORMATEX& engineFormat, IAudioEffect** converter);

class CAsioBuffer final : public ICaptureSink, public CPoolAllocated {
 public:
  CAsioBuffer(IMiniportPrivate* miniport, BOOLEAN capture, LONG pin);
  ~CAsioBuffer();
  CAsioBuffer(const CAsioBuffer&) = delete;
  CAsioBuffer& operator=(const CAsioBuffer&) = delete;

  // A capture buffer takes the capture engine and its control.
  NTSTATUS AttachCaptureEngine(ICaptureEngine* engine);

  NTSTATUS GetFormat(AsioFormat* format) const;
  NTSTATUS SetFormat(const AsioFormat& format);
  NTSTATUS CheckFormat(const AsioFormat& format);
  NTSTATUS SetRunState(ULONG state);
  ULONG RunState() const { return m_RunState; }
  BOOLEAN IsCapture() const { return m_bCapture; }
  ULONG MappedBytes() const { return m_pBlock ? m_RingBytes + kRingHeaderBytes : 0; }
  PVOID UserAddress() const { return m_pUserAddress; }
  PVOID KernelAddress() const { return m_pBlock; }

  // --- ICaptureSink (the capture tick)
  NTSTATUS OnData(BYTE* data, ULONG bytes) override;
  NTSTATUS OnFormatChange(const WAVEFORMATEX* format) override;

 private:
  static constexpr ULONG kRingHeaderBytes = 8;
  VOID BuildDataFormat(const AsioFormat& format, UCHAR dataFormat[82]) const;
  NTSTATUS ConfigureRender();
  NTSTATUS ConfigureCapture();
  NTSTATUS ConfigureConverter();
  NTSTATUS MapRing();
  VOID Unconfigure();
  VOID SetRingPosition(ULONG position);
  NTSTATUS StepStream(const KSSTATE* states, ULONG count);

  IMiniportPrivate* m_pMiniport;
  // Render side.
  IMiniportWaveCyclicStream* m_pStream = nullptr;
  IDmaChannel* m_pDmaChannel = nullptr;
  IServiceGroup* m_pServiceGroup = nullptr;
  LONG m_Pin;
  AsioFormat m_ClientFormat = {};
  PUCHAR m_pBlock = nullptr;  // {ring bytes, position}, then the ring
  PVOID m_pUserAddress = nullptr;
  PMDL m_pMdl = nullptr;
  ULONG m_RunState = AsioStopped;
  BOOLEAN m_bCapture;
  // Kept here, not read back from the mapped block, which the client can
  // write.
  ULONG m_RingBytes = 0;
  BOOLEAN m_bOwnsBlock = FALSE;
  // Capture side.
  ICaptureEngine* m_pCaptureEngine = nullptr;
  ICaptureControl* m_pCaptureControl = nullptr;
  CaptureRing m_Ring = {};
  IAudioEffect* m_pConverter = nullptr;
  BOOLEAN m_bRegistered = FALSE;
  WAVEFORMATEX m_EngineFormat = {};
};

class CAsioService : public CPoolAllocated {
 public:
  CAsioService(PDEVICE_OBJECT deviceObject, IMiniportPrivate* miniport, ICaptureEngine* capture, const LONG pins[3]);
  ~CAsioService();
  CAsioService(const CAsioService&) = delete;
  CAsioService& operator=(const CAsioService&) = delete;

  // The device-control dispatch's handler of IOCTL_ASIO_COMMAND. A command
  // that answers is refused (STATUS_BUFFER_TOO_SMALL) before it does
  // anything when the output buffer cannot take its answer back.
  static NTSTATUS Command(PVOID context, PVOID systemBuffer, ULONG inputLength, ULONG outputLength);
  ULONG OpenCount(BOOLEAN capture) const { return static_cast<ULONG>(m_nOpen[capture ? 0 : 1]); }

 private:
  struct Node {
    ULONG Handle;
    CAsioBuffer* Buffer;
    Node* Next;
  };
  // `readable`: payload bytes the client sent; `writable`: payload bytes
  // that go back to it.
  NTSTATUS Run(AsioCommandHeader* header, PUCHAR payload, ULONG readable, ULONG writable);
  NTSTATUS Open(AsioCommandHeader* header, PUCHAR payload, ULONG readable, ULONG writable);
  NTSTATUS Close(ULONG handle);
  CAsioBuffer* Find(ULONG handle) const;

  PDEVICE_CONTEXT m_pContext;
  IMiniportPrivate* m_pMiniport;
  ICaptureEngine* m_pCaptureEngine;
  // The AC-3 pin carries no ASIO buffer; only these two are used.
  LONG m_CapturePin, m_RenderPin;
  LONG volatile m_nOpen[2] = {};
  Node* m_pBuffers = nullptr;
  // Handles are numbers, never addresses: a client learns nothing of the
  // kernel's memory from them.
  ULONG m_NextHandle = 1;
};

// The wave Init's factory: a service when "AsioSupport" is non-zero,
// installed in the device context until DeleteAsioService.
NTSTATUS CreateAsioService(PDEVICE_OBJECT deviceObject, IMiniportPrivate* miniport, ICaptureEngine* capture,
                           const LONG pins[3]);
// Removal's clean-up: every open buffer goes with the service.
VOID DeleteAsioService(PVOID service);
