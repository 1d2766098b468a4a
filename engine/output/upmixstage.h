// The stage between a stereo or multichannel bus and the main bus: it is the
// source bus's sink, pulls each block from it in its Service, and is read by
// the main bus's row as one of its inputs. This form carries the channels
// through as they come (front pair, or all four pairs with expansion); the
// upmix processing itself takes its place inside Service.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "unknownbase.h"

class CSoundEngine;
class CMultirateBus;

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
  HRESULT Init(CSoundEngine* engine, CMultirateBus* sourceBus, ULONG speakerType, ULONG rate, ULONG maxChannels,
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
  INodeControl* GetPartner() const { return m_pPartner; }

 private:
  // Adds or stores pair `pair` of the block into the caller's planes.
  VOID GivePair(ULONG pair, float* plane0, float* plane1, ULONG* flag);

  CMultirateBus* m_pSourceBus;  // no reference: the bus holds the stage as its sink
  INodeControl* m_pPartner;     // the main bus row's connection, referenced
  ULONG m_Expansion;
  ULONG m_Frames;
  PVOID m_pBlock;
  float* m_pPlane[kPairs][2];
  ULONG m_PairFlag[kPairs];
};
