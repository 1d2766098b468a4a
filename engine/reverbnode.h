// The engine's reverb node: it pulls the stereo reverb send, collects it into
// the DSP's blocks, runs the DSP once per block and hands front and rear
// reverb to the main bus with the control panel's reverb levels. A
// standalone node (the voice echo) hands 32-bit integers to its caller
// instead.
#pragma once

#include "wdm.h"
#include "audionode.h"
#include "unknownbase.h"

class CEngineParams;
class CReverbDsp;
class CEngineContext;
class CSoundEngine;

class CReverbNode : public CDelegatingUnknown<NodeControlDefaults<INodeControl>, CReverbNode>,
                    public CDelegatingUnknown<AudioNodeDefaults<IAudioNode>, CReverbNode>,
                    public CUnknownBase {
 public:
  CReverbNode();
  ~CReverbNode() override;

  HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

  // The node uses the DSP but never deletes it: the engine frees its own
  // with its graph, the voice echo its own in its teardown. The send bus is
  // read, not referenced: it holds this node as its sink.
  HRESULT Init(CEngineContext* engine, CReverbDsp* dsp, IAudioNode* sendBus, ULONG rate, BOOLEAN standalone);

  // --- INodeControl ---------------------------------------------------------------------
  HRESULT Run() override;
  HRESULT Stop() override;
  HRESULT Service() override { return 0; }
  HRESULT HasSpace(ULONG) override { return 1; }

  // --- IAudioNode -----------------------------------------------------------------------
  NTSTATUS Connect(INodeControl* partner) override;
  NTSTATUS ReadFloat2(float* plane0, float* plane1, ULONG* flag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat4(float* fl, float* fr, ULONG* frontFlag, float* rl, float* rr, ULONG* rearFlag, ULONG frames,
                      ULONG skip) override;
  NTSTATUS ReadFloat6(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, ULONG frames, ULONG pass) override;
  NTSTATUS ReadFloat8(float* f0, float* f1, ULONG* fFlag, float* c0, float* c1, ULONG* cFlag, float* b0, float* b1,
                      ULONG* bFlag, float* s0, float* s1, ULONG* sFlag, ULONG frames, ULONG pass) override;

  ULONG GetBlockFrames() const { return m_Block; }
  BOOLEAN IsTailActive() const { return m_bTailActive; }
  BOOLEAN IsRunning() const { return m_bRunning; }
  float GetFrontGain() const { return m_FrontGain; }
  float GetRearGain() const { return m_RearGain; }
  CReverbDsp* GetDsp() const { return m_pDsp; }

 private:
  IAudioNode* m_pSendBus;   // not referenced
  INodeControl* m_pPartner;  // referenced
  ULONG m_Block;
  float m_FrontGain;
  float m_RearGain;
  LONG* m_pBuffers;
  LONG* m_pIn[2];
  LONG* m_pOut[4];
  ULONG m_InputFill;
  ULONG m_OutputFill;
  BOOLEAN m_bRunning;
  BOOLEAN m_bTailActive;
  BOOLEAN m_bSendHeard;  // a 3D voice sent into the block being collected
  BOOLEAN m_bStandalone;
  CReverbDsp* m_pDsp;
  CEngineContext* m_pEngine;
  CEngineParams* m_pParams;
};

// The engine's reverb: a node on `sendBus` with the DSP class the CPU picks
// (floats without MMX), initialised and attached to the main bus. One
// reference on *node (the bus holds the node as its sink).
HRESULT NewEngineReverb(CSoundEngine* engine, IAudioNode* sendBus, ULONG rate, BOOLEAN noMmx, IUnknown** node,
                        CReverbDsp** dsp);
VOID DeleteEngineReverbDsp(CReverbDsp* dsp);
