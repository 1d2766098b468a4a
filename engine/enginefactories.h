// The objects the engine makes but does not define: sound buffers, the bus
// split and direct-source stages, and the environment (listener, reverb node
// and its DSP). Each kind registers its constructors in a slot; the engine
// reaches them only through these slots, so the voice manager and the graph
// build stay the same whichever classes fill them. An empty slot means the
// object cannot be made: the operation that needs it fails cleanly.
#pragma once

#include "testseam.h"
#include "wdm.h"
#include "audionode.h"
#include "soundengineif.h"

class CSoundEngine;
class CEax2Listener;
class CReverbDsp;

// The two sound buffer classes: x87 floats, or MMX integers.
enum SoundBufferClass : ULONG {
  kSoundBufferFloat = 0,
  kSoundBufferMmx = 1,
};

// What a voice creation asks of a new sound buffer.
struct SoundBufferRequest {
  IVoiceControl** out;
  IAudioSource* source;
  const WAVEFORMATEX* format;
  ULONG is3d;
  ULONG deferred;
  ULONG multichannel;  // marked multichannel (CreateMultichannelVoice)
  ULONG stereoOnly;    // marked stereo-only (CreateStereoVoice)
  PUNKNOWN outer;
};

struct EngineFactorySlots {
  // Allocates, constructs and initialises a buffer of `cls`; on success *out
  // holds its IVoiceControl (one reference). The buffer's initialisation
  // counts a 3D buffer, joins the voice list and asks AllocateVoice (buffer,
  // 0). A failed initialisation destroys the buffer and is returned.
  HRESULT (*NewSoundBuffer)(CSoundEngine* engine, SoundBufferClass cls, const SoundBufferRequest* request);

  // A bus split stage on `source` (one reference), null when it cannot be
  // made or initialised. Its split source is what the two buses bind.
  IUnknown* (*NewSplitStage)(CSoundEngine* engine, IAudioSource* source, ULONG rate, ULONG channels, ULONG bits,
                             ULONG speakerType);
  IAudioSource* (*GetSplitSource)(IUnknown* stage);

  // A direct-source stage, initialised: it registers itself with the
  // engine's SetDirectSource and holds the voice's interface in *out. The
  // Init's failure is returned with nothing left behind.
  HRESULT (*NewDirectSource)(CSoundEngine* engine, IVoiceControl** out, IAudioSource* source,
                             const WAVEFORMATEX* format, ULONG word, IUnknown** stage);

  // The environment listener (EAX 2.0 class, for every model).
  CEax2Listener* (*NewListener)(CSoundEngine* engine);
  VOID (*DeleteListener)(CEax2Listener* listener);
  // Switches the model and loads that model's defaults.
  VOID (*SwitchListenerModel)(CEax2Listener* listener, ULONG model);
  // Sets the model code alone.
  VOID (*SetListenerModel)(CEax2Listener* listener, ULONG model);
  VOID (*LoadListenerDefaults)(CEax2Listener* listener, ULONG model);
  VOID (*CopyI3dl2Record)(CEax2Listener* listener, const I3DL2_LISTENERPROPERTIES* record, ULONG locked);
  VOID (*ApplyPendingParameters)(CEax2Listener* listener);
  VOID (*AttachReverbDsp)(CEax2Listener* listener, CReverbDsp* dsp);

  // The reverb node on the reverb-send bus with its DSP (the x87 or MMX
  // class), the node initialised (engine, DSP, bus, rate, 0) and connected
  // as the bus's sink. 0, or E_OUTOFMEMORY with nothing left behind.
  HRESULT (*NewReverb)(CSoundEngine* engine, IAudioNode* reverbBus, ULONG rate, BOOLEAN noMmx, IUnknown** node,
                       CReverbDsp** dsp);
  VOID (*DeleteReverbDsp)(CReverbDsp* dsp);
};

const EngineFactorySlots* GetEngineFactories();
// Tests install their own table here; null installs the engine's own.
extern plat::TestSeam<EngineFactorySlots> g_EngineFactorySeam;
// The table the engine starts with: its own classes (the sound buffer).
const EngineFactorySlots* GetBuiltInEngineFactories();
