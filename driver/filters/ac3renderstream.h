// CAc3RenderStream: the wave-cyclic stream of the non-PCM (AC-3 over
// S/PDIF) pin of "AA_Wave". It passes the software engine by: on every 2 ms
// tick it copies from the PortCls cyclic buffer exactly as many bytes as
// the device consumed from its own ring since the tick before, into the
// consumed region of that ring, so the device ring stays full and the bursts
// reach the S/PDIF output unchanged. The device ring is virtual DMA channel
// 2, the render endpoint's second logical stream. The stream is its own
// IDmaChannel; the miniport allows one at a time.
#pragma once

#include "cyclicstreambase.h"

class CPairMiniport;
struct ICaptureOwner;
struct StreamRequest;

inline constexpr ULONG kAc3StreamTag = MakeTag("PcCr");

class CAc3RenderStream : public CCyclicStreamBase {
 public:
  explicit CAc3RenderStream(PUNKNOWN outer) : CCyclicStreamBase(outer) {}
  ~CAc3RenderStream() override;

  NTSTATUS Init(ICaptureOwner* owner, LONG pinKind, KSDATAFORMAT* dataFormat);

  // --- IMiniportWaveCyclicStream (the rest is the base's)
  STDMETHODIMP SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP GetPosition(PULONG position) override;

  // One 2 ms tick (the tick timer's client while running).
  NTSTATUS Tick();

  // State the tests read.
  ULONG NotificationBytes() const { return m_NotificationBytes; }
  ULONG ReadOffset() const { return m_Position; }

 private:
  CPairMiniport* Miniport() const;
  VOID PrepareRun() override;
  VOID Started() override;
  VOID Stopped() override;
  VOID OnTick() override { Tick(); }
  VOID CopyPiece(PUCHAR base, ULONG at, ULONG bytes);

  ICaptureOwner* m_pOwner = nullptr;
  LONGLONG m_RunTime = 0;
  ULONG m_BytesSinceNotification = 0;
  ULONG m_NotificationBytes = 0;
  ULONGLONG m_RunStart = 0;
  BOOLEAN m_bRunning = FALSE;
};

// The miniport's factory for the non-PCM pin's stream.
NTSTATUS CreateAc3RenderStream(ICaptureOwner* owner, const StreamRequest& request, PMINIPORTWAVECYCLICSTREAM* stream);
