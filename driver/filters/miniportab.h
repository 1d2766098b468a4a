// CMiniportAB: the miniport of the second filter pair, "AB_Topology" and
// "AB_Wave". One object serves PortCls as the topology and the wave-cyclic
// miniport of its pair. It is the lean one of the two: no engine, no
// control-panel set, no capture engine; its wave filter has one stereo
// 16-bit capture pin and one render pin, each served by a gain wave stream
// that scales the samples by the gains kept here (computed from the
// topology's wave volume, master volume and mute, and the selected input).
//
//   capture:  bridge(1) -> ADC -> capture(0)
//   render:   render(2) -> DAC -> bridge(3)
#pragma once

#include "adapterif.h"
#include "channelmask.h"
#include "devicefamily.h"
#include "gainstreamowner.h"
#include "pairfactories.h"
#include "pairminiport.h"

inline constexpr ULONG kMiniportABTag = MakeTag("PcCr");
inline constexpr ULONG kGainStreamTag = MakeTag("PcNw");

// The wave filter's node kinds (the main pair's numbering).
inline constexpr LONG kWaveNodeAdcAB = 0;
inline constexpr LONG kWaveNodeDacAB = 7;

class CMiniportAB : public CPairMiniport, public IGainStreamOwner {
 public:
  explicit CMiniportAB(PUNKNOWN outer);
  ~CMiniportAB() override;

  // --- IMiniport (both ports)
  STDMETHODIMP DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                     ULONG outputBufferLength, PVOID resultantFormat,
                                     PULONG resultantFormatLength) override;
  // --- IMiniportWaveCyclic
  STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
  using CPairMiniport::NewStream;
  // --- IMiniportTopology
  STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;
  // --- IMiniportPrivate
  STDMETHODIMP RegisterControl(LONG id, IAudioEffect* effect, BOOL byPropertyId) override;
  STDMETHODIMP GetSoundEngine(ISoundEngine** engine) override;
  STDMETHODIMP NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                         BOOLEAN capture, KSDATAFORMAT* dataFormat, IDmaChannel** dmaChannel,
                         IServiceGroup** serviceGroup, PVOID* ring) override;
  STDMETHODIMP CheckFormat(BOOLEAN capture, KSDATAFORMAT* format, WAVEFORMATEX** waveFormat) override;
  // --- IPowerNotify
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE powerState) override;

  // A stream of that direction is gone (its destructor).
  VOID StreamClosed(BOOLEAN capture) override;

  // The gains of the topology's controls (topologyab.cpp): the render gain
  // from lines 0, 8 and 19; the capture gain from the selected input's
  // volume line after a change of `line` (22 or that input's line).
  VOID UpdateRenderGains();
  VOID UpdateCaptureGains(ULONG line, LONG channel);

  // What the streams and the handlers read. The gains are single 32-bit
  // stores, read by the ticks without a lock.
  CPairMiniport* Pair() override { return this; }
  float RenderGain(ULONG side) const override { return m_RenderGain[side & 1]; }
  float CaptureGain(ULONG side) const override { return m_CaptureGain[side & 1]; }
  IServiceGroup* ServiceGroup(BOOLEAN capture) const override {
    return capture ? m_pServiceGroupCapture : m_pServiceGroupRender;
  }
  const CPinMap* WavePins() const { return m_Wave.Pins; }
  ULONG ChannelMask() const { return m_ChannelMask; }
  LONG SpeakerGeometry() const { return m_SpeakerGeometry; }
  ULONG PowerState() const { return m_PowerState; }
  BOOLEAN CaptureOpen() const { return m_bCaptureOpen; }
  BOOLEAN RenderOpen() const { return m_bRenderOpen; }

  // The wave DAC node's handler: the channel configuration and the stereo
  // speaker geometry, stored and read back.
  static NTSTATUS HandleChannelConfigProperty(PPCPROPERTY_REQUEST request);

 private:
  NTSTATUS BuildWaveDescriptor();

  ULONG m_ChannelMask = kChannelMaskStereo;
  LONG m_SpeakerGeometry = 0;
  BOOLEAN m_bCaptureOpen = FALSE;
  BOOLEAN m_bRenderOpen = FALSE;
  ULONG m_PowerState = 0;
  IServiceGroup* m_pServiceGroupRender = nullptr;
  IServiceGroup* m_pServiceGroupCapture = nullptr;
  float volatile m_RenderGain[2] = {};
  float volatile m_CaptureGain[2] = {};
};


// "AB_Topology" (topologyab.cpp): the descriptor from the family's answers
// for the pair, its pin map and mixer lines. On failure nothing is left.
NTSTATUS BuildTopologyDescriptorAB(CMiniportAB* owner, FilterDescription* description);
// The mixer line a record-selector value picks (1..6 lines 23..28, 8 line
// 30, 9 line 31, 10 line 32), or -1.
LONG InputLineOfSource(LONG value);
