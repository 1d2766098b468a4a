// The stage that splits a multichannel voice between two buses: its front
// pair goes as a stereo voice to the mix-rate stereo bus (where the upmix
// stage treats it with every other stereo voice), the other channels go as
// a multichannel voice to the main or multichannel bus, weighted and, while
// the matrix decoder runs, delayed to stay in step with what the decoder
// makes of the front pair.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "unknownbase.h"

class CEngineParams;
class CSoundEngine;

// {53B9525F-4312-4206-898B-4D52AE0CD543}
inline constexpr GUID IID_ISplitSource = {0x53B9525F, 0x4312, 0x4206, {0x89, 0x8B, 0x4D, 0x52, 0xAE, 0x0C, 0xD5, 0x43}};

// The source face both render voices read: Read gives the channel planes,
// ReadChannels the front pair. The lends are those reads of 16-bit samples
// without the copies: the stage's own planes, unchanged until its next read
// of the source. They fail, having done nothing, where the read would give
// more than the planes (delayed channels, a read longer than the block).
struct ISplitSource : public IAudioSource {
  // Positions 2 up to the stage's channel count; the others are left alone.
  virtual NTSTATUS LendChannels(const SHORT** planes, ULONG frames) = 0;
  virtual NTSTATUS LendFrontPair(const SHORT** left, const SHORT** right, ULONG frames) = 0;
};

// The split gains and their 16-bit forms (x * g16 / 32768).
namespace bus_split {
inline constexpr float kFrontDownmix = 0.376f;
inline constexpr LONG kFrontDownmix16 = 12321;
inline constexpr float kBackDownmix = 0.424f;
inline constexpr LONG kBackDownmix16 = 13894;
inline constexpr float kDelayedGain = 0.70794576f;  // -3 dB
inline constexpr LONG kDelayedGain16 = 23197;
inline constexpr float kDelayedBackGain = 0.30016902f;  // -3 dB with the back downmix weight
inline constexpr LONG kDelayedBackGain16 = 9836;
inline constexpr ULONG kMaxChannels = 8;
}  // namespace bus_split

class CBusSplitStage : public CDelegatingUnknown<AudioSourceDefaults<ISplitSource>, CBusSplitStage>,
                       public CDelegatingUnknown<NodeControlDefaults<IVoiceControl>, CBusSplitStage>,
                       public CUnknownBase {
 public:
  CBusSplitStage(CEngineParams* params, PUNKNOWN outer);
  ~CBusSplitStage() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // 1 on success; 0 for a sample size other than 16 or 32 bits, a channel
  // count outside 2..8 or a failed allocation. Connects the stage to `source`.
  BOOLEAN Init(IAudioSource* source, ULONG rate, ULONG channelCount, ULONG bitsPerSample, ULONG speakerType);

  // --- ISplitSource ---------------------------------------------------------------------
  NTSTATUS Read(PVOID planes, ULONG frames) override;
  NTSTATUS Connect(INodeControl* consumer) override;
  NTSTATUS ReadChannels(float* mono, float* left, float* right, ULONG frames) override;
  NTSTATUS LendChannels(const SHORT** planes, ULONG frames) override;
  NTSTATUS LendFrontPair(const SHORT** left, const SHORT** right, ULONG frames) override;

  // --- IVoiceControl: passed on to both consumers ---------------------------------------
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override { return S_OK; }
  HRESULT SetVolume(const ULONG* leftRight) override;
  HRESULT HasSpace(ULONG) override { return 1; }
  HRESULT SetChannelVolume(ULONG channel, ULONG volume) override;
  HRESULT Initialize(const VoiceInitialize*) override { return E_NOTIMPL; }

  ISplitSource* GetSplitSource() { return static_cast<ISplitSource*>(this); }
  ULONG GetDelayFrames() const { return m_DelayFrames; }
  ULONG GetBlockFrames() const { return m_BlockFrames; }

 private:
  VOID ScaleBlock(ULONG channel, ULONG frames, float gain, LONG gain16, BOOLEAN saturate);
  VOID ReadDelayed(PVOID const* planes, ULONG channels, ULONG frames);
  // The reads' work on the block before the copies.
  VOID FetchBlock(ULONG frames);
  VOID PrepareChannels(ULONG frames);
  BOOLEAN ReadsDelayed() const;

  CEngineParams* m_pParams;
  INodeControl* m_pConsumer[2];  // referenced
  IAudioSource* m_pSource;       // not owned
  ULONG m_ChannelCount;
  ULONG m_SampleBytes;
  ULONG m_DelayFrames;
  ULONG m_BlockFrames;
  PVOID m_pBlock;
  PUCHAR m_pBlockPlane[bus_split::kMaxChannels];
  PUCHAR m_pDelayPlane[bus_split::kMaxChannels];
  ULONG m_SpeakerType;
};

// The engine's factory slots for the stage: a stage on the engine's
// parameter block, initialised and holding one reference, or null.
IUnknown* NewBusSplitStage(CSoundEngine* engine, IAudioSource* source, ULONG rate, ULONG channels, ULONG bits,
                           ULONG speakerType);
IAudioSource* GetBusSplitSource(IUnknown* stage);
