// The engine's intrusive lists (sound buffers, listener instances): elements
// carry their own links, so linking and unlinking never allocate and can run
// under a spin lock.
#pragma once

#include "wdm.h"

// The links an element carries; an element type derives from it.
struct CEngineListNode {
  CEngineListNode* m_pPrevious = nullptr;
  CEngineListNode* m_pNext = nullptr;
};

class CEngineList {
 public:
  CEngineList() : m_pHead(nullptr), m_pCursor(nullptr), m_nCount(0) {}
  virtual ~CEngineList() = default;
  CEngineList(const CEngineList&) = delete;
  CEngineList& operator=(const CEngineList&) = delete;

  // New elements go in at the head. A node already linked is left alone.
  VOID AddHead(CEngineListNode* node);
  // Unlinks the node; one that is not linked here changes nothing (FALSE).
  BOOLEAN Remove(CEngineListNode* node);

  // A walk: the cursor moves on before an element is returned, so the
  // caller may unlink the element it holds. Null at the end.
  CEngineListNode* First();
  CEngineListNode* Next();

  CEngineListNode* Head() const { return m_pHead; }
  ULONG Count() const { return m_nCount; }
  BOOLEAN Contains(const CEngineListNode* node) const;

 private:
  CEngineListNode* m_pHead;
  CEngineListNode* m_pCursor;  // the next node a walk visits
  ULONG m_nCount;
};

// What the engine needs of a sound buffer: its place in the voice list, the
// state the voice manager weighs, and the steps by which it binds and gives
// up its render voice. The sound buffer classes fill these in; the defaults
// describe a 2D buffer that is stopped and holds no voice.
class CVoiceListEntry : public CEngineListNode {
 public:
  // A 3D buffer bound to listener instance `instanceId`.
  virtual BOOLEAN IsBoundToListener(ULONG instanceId) = 0;
  // The 3D apply for a listener instance.
  virtual VOID Apply3d(ULONG instanceId) = 0;

  // --- What the voice manager weighs ---------------------------------------------------
  virtual BOOLEAN Is3dBuffer() { return FALSE; }
  virtual ULONG GetPlayState() { return kBufferStopped; }
  virtual ULONG GetLeftVolume() { return 0xFFFF; }
  virtual ULONG GetRightVolume() { return 0xFFFF; }
  virtual ULONG Get3dVolume() { return 0xFFFF; }
  virtual ULONG GetVoiceManagerPriority() { return 0; }

  // --- Binding ---------------------------------------------------------------------------
  // Binds the render voice (`force` from the buffer's play); 0 or the failure.
  virtual HRESULT BindVoice(ULONG force) { return DSERR_ALLOCATED_CODE; }
  // Stops the voice, returns its slot through ClaimVoiceSlot and frees the
  // sample buffer.
  virtual VOID ReleaseVoice() {}
  // A voice taken by the voice manager: the buffer stops and marks itself
  // as having lost it.
  virtual VOID TerminateVoice() {}
  // The environment source that feeds the reverb: made of at least model
  // `model` (1 EAX 1.0, 2 I3DL2, 8 EAX 2.0), or removed.
  virtual HRESULT EnsureEnvironmentSource(ULONG model) { return S_OK; }
  virtual VOID RemoveEnvironmentSource() {}

  // Voices the buffer holds; the engine's slot claims keep it.
  ULONG m_nVoices = 0;

  static constexpr ULONG kBufferPlaying = 1;
  static constexpr ULONG kBufferStopped = 2;
  static constexpr HRESULT DSERR_ALLOCATED_CODE = static_cast<HRESULT>(0x8878000Au);

 protected:
  ~CVoiceListEntry() = default;
};
