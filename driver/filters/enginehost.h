// CEngineHost: the main miniport's side of the engine's IEngineHost. It
// opens the engine's output stream (the render chain's virtual render
// stream) when the engine's graph asks for it, and runs the engine's service
// pass from the tick.
#pragma once

#include "engineowner.h"
#include "renderchain.h"
#include "virtualrenderstream.h"

class CEngineHost : public IEngineHost, public IOutputStreamHost, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  // The miniport owns the host and outlives it; it is not referenced.
  explicit CEngineHost(IEngineOwner* owner);
  ~CEngineHost() override;

  // --- IEngineHost
  NTSTATUS OpenOutputStream(ULONG kind, INodeControl** out, PUNKNOWN sourceNode, const WAVEFORMATEX* format,
                            ULONG flags) override;
  NTSTATUS SpeakerTypeChanged(ULONG speakerType) override;
  // One engine pass, unless a configuration runs: then this tick's pass is
  // skipped. Never blocks; success in every case.
  NTSTATUS RunEngineService() override;

  // The open output stream's destructor.
  VOID StreamGone(CVirtualRenderStream* stream) override;
  CVirtualRenderStream* Stream() const { return m_pStream; }

 private:
  IEngineOwner* m_pOwner;
  KSPIN_LOCK m_Lock;
  CVirtualRenderStream* m_pStream;  // not referenced; cleared by its destructor
};

// The factory the miniport's constructor calls: the host from non-paged pool
// (tag "WAVE") with one reference, as its IEngineHost.
NTSTATUS CreateEngineHost(IEngineOwner* owner, IEngineHost** host);
