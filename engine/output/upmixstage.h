// The stage between a stereo or multichannel bus and the main bus: it is the
// source bus's sink, pulls each block from it in its Service, turns it into
// the speaker layout and is read by the main bus's row as one of its inputs.
// The stereo stage spreads the stereo pair onto four, five or seven outputs
// (Dual2D) or passes it; for 7.1 the expansion stage matrix-decodes the
// back pair into back and side pairs (everything else 5 ms late to match),
// or copies the back pair into the side pair. Both lift what the split stage's downmix weights would
// otherwise leave too quiet.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "unknownbase.h"
#include "engineparams.h"

class CEngineContext;
class CMultirateBus;
class CEngineParams;
class CMatrixDecoder;
class CSubbandUpmixer;

namespace upmix_stage {
inline constexpr float kSideFromBack = 0.7079f;
inline constexpr float kFrontCompensation = 2.6595745f;  // 1 / 0.376
inline constexpr float kBackCompensation = 2.3584907f;   // 1 / 0.424
inline constexpr float kDenormalGuard = 1e-12f;
// What the 7.1 expansion delays by 5 ms while the decoder works on the backs.
inline constexpr float kDelayedLevel = 0.70794576f;
inline constexpr LONG kStereoStageBit = 0x02;
inline constexpr LONG kExpansionStageBit = 0x04;
// The spread's gains from the front share (0..14) and centre share (0..7).
struct Dual2DGains {
  float front4, front5, front7, centre5, centre7, rear4, rear5, rear7;
};
Dual2DGains ComputeDual2DGains(LONG frontShare, LONG centreShare);
// 4 for speaker types 3, 5 and 19, 5 for 6, 7 for 7, else 2.
ULONG UpmixOutputs(ULONG speakerType);
}  // namespace upmix_stage

class CUpmixStage : public CDelegatingUnknown<AudioNodeDefaults<>, CUpmixStage>,
                    public CDelegatingUnknown<NodeControlDefaults<>, CUpmixStage>,
                    public CUnknownBase {
 public:
  static constexpr ULONG kMaxFrames = 512;
  static constexpr ULONG kPairs = 4;

  CUpmixStage();
  ~CUpmixStage() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // 0, E_INVALIDARG or E_OUTOFMEMORY; connects the stage to `sourceBus` as
  // its sink. Expansion 0 pulls 2 channels, 1 pulls 8.
  HRESULT Init(CEngineContext* engine, CMultirateBus* sourceBus, ULONG speakerType, ULONG rate, ULONG maxChannels,
               ULONG expansion);

  // --- IAudioNode: the main bus row reads the block -----------------------------------
  NTSTATUS Connect(INodeControl* partner) override;
  NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat4(float* a0, float* a1, ULONG* aFlag, float* b0, float* b1, ULONG* bFlag, ULONG frames,
                      ULONG pass) override;
  NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG frames, ULONG pass) override;

  // --- INodeControl: the source bus runs, stops and services it ------------------------
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override;
  HRESULT HasSpace(ULONG) override { return 1; }

  ULONG GetExpansion() const { return m_Expansion; }
  const upmix_stage::Dual2DGains& GetDual2DGains() const { return m_Gains; }
  float* GetPlane(ULONG i) const { return m_pPlane[i / 2][i % 2]; }
  INodeControl* GetPartner() const { return m_pPartner; }
  CMatrixDecoder* GetMatrixDecoder() const { return m_pMatrixDecoder; }
  CSubbandUpmixer* GetSubbandUpmixer() const { return m_pSubbandUpmixer; }
  // Frames of the 7.1 expansion's delay lines (0 when it has none).
  ULONG GetDelayFrames() const { return m_DelayFrames; }

 private:
  // Adds (add) or stores pair `pair` of the block into the caller's planes.
  VOID GivePair(ULONG pair, float* plane0, float* plane1, BOOLEAN add, BOOLEAN delayed);
  // The nested flags: front, back, centre/LFE, side (in that order of need).
  VOID GiveAll(float* const* dest, ULONG* const* flags, ULONG pairs, BOOLEAN delayed);
  VOID GiveSilence(float* plane0, float* plane1) const;
  // GiveAll, undelayed, of a block whose only sounding pair (if any) is the
  // front: TRUE when that is so and the block is given.
  BOOLEAN GiveFrontAlone(float* plane0, float* plane1, ULONG* flag);
  VOID RefreshDual2D();
  // `placement`: the speaker placement mode where the caller has taken it
  // already (null: it is taken here, as the stage always does once it is
  // neither decoding nor upmixing subbands).
  VOID ProcessStereo(const LONG* placement);
  VOID ProcessExpansion();
  VOID Spread(ULONG outputs);
  VOID ClearPlanes(ULONG from, BOOLEAN guard);
  // Plane i to zeros over the block with the denormal guard in its first
  // sample, unless it still holds exactly that from an earlier block.
  VOID GuardPlane(ULONG i) {
    if (m_Frames != 0 && m_GuardedFrames[i] < m_Frames) ClearWithGuard(i);
  }
  VOID ClearWithGuard(ULONG i);
  // GuardPlane on planes from .. m_MaxChannels-1, which an idle source
  // mostly finds guarded already: they are all looked at in one go first.
  VOID GuardPlanes(ULONG from);
  // Planes written by anything but GuardPlane no longer hold it.
  VOID ForgetGuarded(ULONG from) {
    for (ULONG i = from; i < 2 * kPairs; ++i) m_GuardedFrames[i] = 0;
  }
  // The stereo stage's block goes through the decoder or the subband
  // upmixer (else Dual2D or nothing) and its other pairs are not left silent.
  BOOLEAN DecoderRuns() const;
  BOOLEAN SubbandsRun() const;
  VOID Scale(ULONG plane, float gain);
  // The matrix-decoder group: creates, configures or destroys the decoder.
  VOID ApplyMatrixGroup();
  BOOLEAN DecodeStereo();
  // The subband-upmix group: creates, configures or destroys the upmixer.
  VOID ApplySubbandGroup();
  BOOLEAN UpmixSubbands();
  // The 7.1 expansion's matrix decoding is on: speaker type 7, a decoder,
  // and the decoder active.
  BOOLEAN ExpansionDecodes() const;
  // Moves each delay line on by the block just read.
  VOID AdvanceDelayLines();

  CMultirateBus* m_pSourceBus;  // no reference: the bus holds the stage as its sink
  CEngineContext* m_pEngine;
  CMatrixDecoder* m_pMatrixDecoder;
  MatrixDecoderParams m_MatrixGroup;
  CSubbandUpmixer* m_pSubbandUpmixer;
  SubbandUpmixParams m_SubbandGroup;
  ULONG m_Rate;
  CEngineParams* m_pParams;
  ULONG m_SpeakerType;
  ULONG m_OutputChannels;
  ULONG m_MaxChannels;
  LONG m_DirtyBit;
  Dual2DParams m_Dual2D;
  upmix_stage::Dual2DGains m_Gains;
  INodeControl* m_pPartner;     // the main bus row's connection, referenced
  ULONG m_Expansion;
  ULONG m_Frames;
  PVOID m_pBlock;
  // A pair is the source bus row's own while that holds sound (the stereo
  // stage's front pair, every pair of the undecoded expansion).
  float* m_pPlane[kPairs][2];
  ULONG m_DelayFrames;
  float* m_pDelayStart[kPairs][2];  // each plane's delay line; the plane's block follows it
  ULONG m_PairFlag[kPairs];
  // The pairs this block gives: a pair left silent (zeros and the denormal
  // guard) is not given, and the reader's flag tells it so.
  BOOLEAN m_PairSound[kPairs];
  // Per plane: the frames over which it holds the guard and then zeros (0:
  // not known to), so that a pair that stays silent is not cleared again.
  ULONG m_GuardedFrames[2 * kPairs];
  // Frames of the planes after the front pair that the last block left as
  // plain zeros (the Dual2D stereo path's clear); 0 once anything else ran.
  ULONG m_ClearedFrames;
};
