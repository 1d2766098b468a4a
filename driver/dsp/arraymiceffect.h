// CArrayMicEffect: the capture effect around the two-microphone processor,
// switched by the control panel ("MICROPHONEARRAY", identifier 103) and
// running while the record selector (mixer line 22) is on the microphone.
#pragma once

#include "captureswitchfade.h"
#include "effecttags.h"
#include "micarray.h"

class CArrayMicEffect : public CEffectBase {
 public:
  static constexpr ULONG kPoolTag = kArrayMicEffectTag;
  static constexpr ULONG kCapacity = 32768;  // the factory's; the processor takes an eighth
  static constexpr LONG kRecordSelectorLine = 22;
  static constexpr LONG kRecordSelectorMicrophone = 4;
  static constexpr ULONG kType16kHz = 2, kType8kHz = 4;

  CArrayMicEffect(PUNKNOWN outer, PDEVICE_OBJECT deviceObject) : CEffectBase(outer), m_pDeviceObject(deviceObject) {}
  ~CArrayMicEffect() override { m_Processor.Destroy(); }

  NTSTATUS LoadSettings(ULONG capacity);
  STDMETHODIMP SetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP SetChannelValues(PLONG left, PLONG right, ULONG tag) override;
  STDMETHODIMP GetParameters(PVOID data, ULONG size) override;
  STDMETHODIMP Process(PVOID samples, ULONG frames) override;
  STDMETHODIMP Reset() override { return STATUS_SUCCESS; }

  BOOLEAN IsActive() const { return m_bActive != 0; }
  ULONG ArrayType() const { return m_ArrayType; }
  // The processor's delay at 48 kHz through the voice band (its rate
  // converters, fractional delays, filter bank and suppressor frame): 612
  // frames (12.75 ms) for the 16 kHz processing, 1006 (20.96 ms) for the
  // 8 kHz one, the delays at which a fade between the voice and the
  // microphones meets the tone in step best from 150 Hz to 4 kHz. While the
  // record selector is on the microphones and the processor is not heard
  // they are delayed as much, so the capture keeps one latency whether the
  // switch is on or off; on any other source the effect is out of the path.
  static constexpr ULONG kLatency16kHz = 612, kLatency8kHz = 1006;
  // Its suppressor starts at half gain and takes about 100 ms to reach its
  // level: heard before that, the first fade-in would dip.
  static constexpr LONG kSettleFrames = 4800;
  static ULONG LatencyFrames(ULONG arrayType) { return arrayType == kType8kHz ? kLatency8kHz : kLatency16kHz; }

 private:
  VOID UpdateActive() { m_bActive = m_RecordSelector == kRecordSelectorMicrophone && m_Switch != 0; }
  VOID RunFading(SHORT* frames, ULONG count);
  // Each of `count` frames goes into the delay; with `delayed`, the frame
  // that comes out takes its place.
  VOID Delay(SHORT* frames, ULONG count, BOOLEAN delayed);

  PDEVICE_OBJECT m_pDeviceObject;
  UCHAR m_bActive = 0;
  UCHAR m_bOnMicrophone = 0;  // the last block was taken on the microphones
  LONG m_RecordSelector = 0;
  LONG m_Switch = 0;
  ULONG m_ArrayType = 0;
  CArrayMicProcessor m_Processor;
  CCaptureSwitchFade m_Fade{kSettleFrames};  // a switch while recording is not heard
  static constexpr ULONG kChunkFrames = 256;
  SHORT m_Raw[2 * kChunkFrames] = {};
  // Both microphones, m_DelayFrames behind: the unprocessed path.
  SHORT m_RawDelay[2 * kLatency8kHz] = {};
  ULONG m_DelayFrames = 0;  // 0 while the processor is not configured
  ULONG m_DelayPosition = 0;
};
