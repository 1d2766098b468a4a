// Voice creation by format, the voice budget and its two slot tables, the
// voice manager's reclaiming and stealing, and the choice of the bus a voice
// mixes into.
#include <cstring>

#include "multiratebus.h"
#include "output/outputprocessor.h"
#include "soundengine.h"

namespace {

// Only 8 bits depends on the caller: with `with8` FALSE an 8-bit format is refused, while 16, 24
// and 32 pass either way.
BOOLEAN IsSampleWidth(ULONG bits, BOOLEAN with8) {
  return (with8 && bits == 8) || bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

// --- Creation -----------------------------------------------------------------------

HRESULT CSoundEngine::CreateSoundBuffer(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                        ULONG is3d, ULONG deferred, ULONG multichannel, ULONG stereoOnly,
                                        PUNKNOWN outer) {
  // The callers have already checked `voice` and `format` for null; `voice` is written here on
  // failure without another check.
  const EngineFactorySlots* slots = GetEngineFactories();
  // Until a sound buffer class is registered no voice can exist.
  if (slots->NewSoundBuffer == nullptr) return E_NOTIMPL;
  // The request carries the caller's `voice` pointer, so the factory delivers the new voice
  // through it and only the HRESULT comes back directly.
  SoundBufferRequest request{voice, source, format, is3d, deferred, multichannel, stereoOnly, outer};
  // The factory runs under the configuration lock, and the mixing format, float or integer, picks
  // which kind of buffer it is asked for.
  AcquireConfiguration();
  HRESULT hr = slots->NewSoundBuffer(this, MixesInFloat() ? kSoundBufferFloat : kSoundBufferMmx, &request);
  ReleaseConfiguration();
  if (FAILED(hr)) *voice = nullptr;
  return hr;
}

// Null pointers answer E_INVALIDARG and an unsupported format answers DSERR_ALLOCATED. `*voice` is
// cleared before the format is looked at, so a refused call leaves null there and not a stale
// pointer.
HRESULT CSoundEngine::CreateVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format, ULONG is3d,
                                  ULONG deferred, PUNKNOWN outer) {
  if (voice == nullptr) return E_INVALIDARG;
  *voice = nullptr;
  if (format == nullptr) return E_INVALIDARG;
  const ULONG bits = format->wBitsPerSample;
  if (!IsSampleWidth(bits, TRUE)) return DSERR_ALLOCATED;
  // A 3D voice is panned from one position: mono or stereo, 8 or 16 bits.
  if (is3d && (format->nChannels > 2 || bits > 16)) return DSERR_ALLOCATED;
  return CreateSoundBuffer(voice, source, format, is3d, deferred, 0, 0, outer);
}

HRESULT CSoundEngine::CreateMultichannelVoice(IVoiceControl** voice, IAudioSource* source,
                                              const WAVEFORMATEX* format, PUNKNOWN outer) {
  if (voice == nullptr) return E_INVALIDARG;
  *voice = nullptr;
  if (format == nullptr) return E_INVALIDARG;
  // Exactly 6 or 8 channels are taken, and 8-bit samples are not: 6 channels at 16 bits pass, 4
  // channels at 16 bits or 6 at 8 bits are refused.
  if (!IsSampleWidth(format->wBitsPerSample, FALSE) || (format->nChannels != 6 && format->nChannels != 8)) {
    return DSERR_ALLOCATED;
  }
  return CreateSoundBuffer(voice, source, format, 0, 0, 1, 0, outer);
}

HRESULT CSoundEngine::CreateStereoVoice(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                        PUNKNOWN outer) {
  if (voice == nullptr) return E_INVALIDARG;
  *voice = nullptr;
  if (format == nullptr) return E_INVALIDARG;
  if (!IsSampleWidth(format->wBitsPerSample, TRUE) || format->nChannels == 0 || format->nChannels > 2) {
    return DSERR_ALLOCATED;
  }
  return CreateSoundBuffer(voice, source, format, 0, 0, 0, 1, outer);
}

// Takes 16-bit stereo at 44100 or 48000 Hz and nothing else; there is no conversion on this path,
// so other formats are refused before the factory is asked.
HRESULT CSoundEngine::CreateDirectSource(IVoiceControl** voice, IAudioSource* source, const WAVEFORMATEX* format,
                                         ULONG word) {
  if (voice == nullptr) return E_INVALIDARG;
  *voice = nullptr;
  if (format == nullptr) return E_INVALIDARG;
  if (format->wBitsPerSample != 16 || format->nChannels != 2 ||
      (format->nSamplesPerSec != 44100 && format->nSamplesPerSec != 48000)) {
    return DSERR_ALLOCATED;
  }
  const EngineFactorySlots* slots = GetEngineFactories();
  if (slots->NewDirectSource == nullptr) return E_NOTIMPL;
  AcquireConfiguration();
  IUnknown* stage = nullptr;
  HRESULT hr = slots->NewDirectSource(this, voice, source, format, word, &stage);
  if (FAILED(hr)) {
    // The engine's own stage pointer is cleared together with the caller's voice, so neither still
    // names a stage after a failed creation.
    m_pDirectSource = nullptr;
    *voice = nullptr;
  } else if (m_pOutputProcessor != nullptr && stage != nullptr) {
    // The stage is connected only when an output processor exists; without one the creation still
    // succeeds.
    m_pOutputProcessor->ConnectDirectSource(stage);
  }
  ReleaseConfiguration();
  return hr;
}

// Records the pointer only: no AddRef is called here and nothing is connected. Connecting to the
// output processor is the work of CreateDirectSource.
HRESULT CSoundEngine::SetDirectSource(IUnknown* stage) {
  m_pDirectSource = stage;
  return S_OK;
}

HRESULT CSoundEngine::ClearDirectSource() {
  m_pDirectSource = nullptr;
  if (m_pOutputProcessor != nullptr) m_pOutputProcessor->DisconnectDirectSource();
  return S_OK;
}

// --- Slot tables and counters ----------------------------------------------------------

CVoiceListEntry* CSoundEngine::GetSlot(BOOLEAN threeD, ULONG index) const {
  // A missing table, an index past its end and an empty slot all give null, so a caller can walk
  // the indexes without knowing whether the tables exist.
  CVoiceListEntry** table = threeD ? m_p3dSlots : m_p2dSlots;
  ULONG size = threeD ? m_n3dSlots : m_n2dSlots;
  return table != nullptr && index < size ? table[index] : nullptr;
}

// Frees the tables, not the buffers listed in them. The sizes go to 0 with the pointers, so later
// walks find nothing, and ClaimVoiceSlot keeps counting without a table.
VOID CSoundEngine::FreeSlotTables() {
  if (m_p3dSlots != nullptr) AlignedDelete(m_p3dSlots);
  if (m_p2dSlots != nullptr) AlignedDelete(m_p2dSlots);
  m_p3dSlots = m_p2dSlots = nullptr;
  m_n3dSlots = m_n2dSlots = 0;
}

// Keeps three things in step: the buffer's own voice count, its slot in the 2D or 3D table, and
// the engine's counters. A buffer takes one slot when its count leaves 0, however many voices it
// holds, and gives it up when the count returns to 0. With no free slot it is still counted, but
// AllocateHeld cannot find it to take its voice.
VOID CSoundEngine::ClaimVoiceSlot(CVoiceListEntry* buffer, ULONG count, ULONG add) {
  if (buffer == nullptr) return;
  const BOOLEAN threeD = buffer->Is3dBuffer();
  CVoiceListEntry** table = threeD ? m_p3dSlots : m_p2dSlots;
  const ULONG size = threeD ? m_n3dSlots : m_n2dSlots;
  const ULONG old = buffer->m_nVoices;
  // A release of more than the buffer holds gives back what it holds: the
  // counters never wrap.
  if (!add && count > old) count = old;
  const ULONG now = add ? old + count : old - count;
  buffer->m_nVoices = now;
  if (table != nullptr) {
    if (now == 0) {
      for (ULONG i = 0; i < size; ++i) {
        if (table[i] == buffer) table[i] = nullptr;
      }
    } else if (old == 0) {
      for (ULONG i = 0; i < size; ++i) {
        if (table[i] == nullptr) {
          table[i] = buffer;
          break;
        }
      }
    }
  }
  // BindVoiceToBus compares these counters with the voice limits, so each claim needs its matching
  // release or the room it took stays taken.
  ULONG& kind = threeD ? m_nVoices3d : m_nVoices2d;
  if (add) {
    kind += count;
    m_nVoicesTotal += count;
  } else {
    kind = kind >= count ? kind - count : 0;
    m_nVoicesTotal = m_nVoicesTotal >= count ? m_nVoicesTotal - count : 0;
  }
}

VOID CSoundEngine::CountThreeDBuffer() { ++m_n3dBuffers; }

VOID CSoundEngine::UncountThreeDBuffer() {
  // The count stops at 0. Reaching it, or being called when it is already there, raises the flag
  // that the last 3D buffer is gone.
  if (m_n3dBuffers <= 1) {
    m_n3dBuffers = 0;
    m_bLast3dBufferGone = TRUE;
  } else {
    --m_n3dBuffers;
  }
}

// A rating used only for comparing voices. Volumes of 100 and 50 with a 3D volume of 4 give a mean
// of 75 and a rating of 301; a silent voice rates 1.
ULONG CSoundEngine::Audibility(CVoiceListEntry* buffer) {
  const ULONG mean = (buffer->GetLeftVolume() + buffer->GetRightVolume()) / 2;
  return mean * buffer->Get3dVolume() + 1;
}

// --- The voice manager ------------------------------------------------------------------

HRESULT CSoundEngine::AllocateVoice(CVoiceListEntry* buffer, ULONG force) {
  if (buffer == nullptr) return E_INVALIDARG;
  // Binding, reclaiming and stealing change the connection lists the pass
  // walks: the pass stays off the graph meanwhile.
  HoldServicePass();
  // The work sits in a function of its own because it returns from many places; here every result
  // passes through the one resume that matches the hold.
  HRESULT hr = AllocateHeld(buffer, force);
  ResumeServicePass();
  return hr;
}

// Tries to bind, and after each failure frees one voice of the same kind, 2D or 3D, and tries
// again. Stopped voices go first; playing ones are stolen only for a 3D buffer and only in two of
// the manager's modes.
HRESULT CSoundEngine::AllocateHeld(CVoiceListEntry* buffer, ULONG force) {
  const BOOLEAN threeD = buffer->Is3dBuffer();
  CVoiceListEntry** table = threeD ? m_p3dSlots : m_p2dSlots;
  const ULONG size = threeD ? m_n3dSlots : m_n2dSlots;
  // Each round frees one voice; a table can give up no more than it holds.
  for (ULONG round = 0; round <= size + 1; ++round) {
    if (SUCCEEDED(buffer->BindVoice(force))) return S_OK;
    // 2D buffers reclaim only when the configuration asks for it; 3D buffers do so regardless of
    // the flag.
    if (!threeD && !(m_Configuration.Flags & kConfigReclaimVoices)) return DSERR_ALLOCATED;
    if (table == nullptr) return DSERR_ALLOCATED;

    // A stopped voice is the cheapest to take.
    CVoiceListEntry* stopped = nullptr;
    for (ULONG i = 0; i < size && stopped == nullptr; ++i) {
      if (table[i] != nullptr && table[i] != buffer && table[i]->GetPlayState() == CVoiceListEntry::kBufferStopped) {
        stopped = table[i];
      }
    }
    if (stopped != nullptr) {
      stopped->ReleaseVoice();
      continue;
    }
    if (!threeD) return DSERR_ALLOCATED;
    // A mode above the known range is an error, E_FAIL, while a mode that does not steal just
    // reports that no voice is to be had.
    if (m_VoiceManagerMode > kVoiceManagerPriority) return E_FAIL;
    if (m_VoiceManagerMode != kVoiceManagerLeastAudible && m_VoiceManagerMode != kVoiceManagerPriority) {
      return DSERR_ALLOCATED;
    }

    CVoiceListEntry* victim = nullptr;
    const ULONG mine = Audibility(buffer);
    if (m_VoiceManagerMode == kVoiceManagerLeastAudible) {
      ULONG least = 0;
      for (ULONG i = 0; i < size; ++i) {
        CVoiceListEntry* e = table[i];
        if (e == nullptr || e == buffer || e->GetPlayState() != CVoiceListEntry::kBufferPlaying) continue;
        const ULONG a = Audibility(e);
        // On equal audibility the later entry is taken.
        if (victim == nullptr || a <= least) {
          victim = e;
          least = a;
        }
      }
      // Steal only from a voice clearly quieter: an eighth below the new one.
      if (victim == nullptr ||
          static_cast<ULONGLONG>(mine) < static_cast<ULONGLONG>(least) + static_cast<ULONGLONG>(least / 8)) {
        return DSERR_ALLOCATED;
      }
    } else {
      // The search starts from the new buffer's own values, so a victim must have a greater
      // priority value, or the same one and be no more audible. For a new buffer of priority 5 and
      // audibility 300, an entry of 5 and 400 is passed over, one of 5 and 200 is chosen, and a
      // later one of 7 and 900 replaces it.
      ULONG bestPriority = buffer->GetVoiceManagerPriority();
      ULONG bestAudibility = mine;
      for (ULONG i = 0; i < size; ++i) {
        CVoiceListEntry* e = table[i];
        if (e == nullptr || e == buffer || e->GetPlayState() != CVoiceListEntry::kBufferPlaying) continue;
        const ULONG priority = e->GetVoiceManagerPriority();
        const ULONG a = Audibility(e);
        // As the voice manager has always compared: a greater priority value
        // is the one to give up its voice.
        if (priority > bestPriority) {
          victim = e;
          bestPriority = priority;
          bestAudibility = a;
        } else if (priority == bestPriority && a <= bestAudibility) {
          victim = e;
          bestAudibility = a;
        }
      }
      if (victim == nullptr) return DSERR_ALLOCATED;
    }
    // A playing victim is terminated before its voice is released; the stopped ones above need
    // only the release. The next round then retries the bind.
    victim->TerminateVoice();
    victim->ReleaseVoice();
  }
  return DSERR_ALLOCATED;
}

// --- Binding to a bus ---------------------------------------------------------------

HRESULT CSoundEngine::AttachToMainBus(IAudioNode* node, ULONG rate) {
  if (m_pMainBus == nullptr || node == nullptr) return E_FAIL;
  return AttachByRate(m_pMainBus, node, rate, 1, 1);
}

HRESULT CSoundEngine::AttachToReverbBus(IAudioNode* node, ULONG rate) {
  if (m_pReverbBus == nullptr || node == nullptr) return E_FAIL;
  return AttachByRate(m_pReverbBus, node, rate, 1, 0);
}

// A missing bus and a failed creation give the same DSERR_ALLOCATED, so callers may pass a bus
// pointer that is null.
HRESULT CSoundEngine::BindOnBus(CMultirateBus* bus, IVoiceControl** voice, IAudioSource* source,
                                const WAVEFORMATEX* format, ULONG flags) {
  if (bus == nullptr) return DSERR_ALLOCATED;
  HRESULT hr = CreateVoiceForFormat(bus, voice, source, format, 0, flags, GetSpeakerType());
  // A render voice that cannot be made leaves the buffer without a voice.
  return SUCCEEDED(hr) ? S_OK : DSERR_ALLOCATED;
}

// Feeds one source to two render voices: the full format on one bus and a stereo voice on the
// mix-rate bus, both reading from the split stage. It succeeds as a whole or gives everything
// back. The mix-rate bus has been checked by BindVoiceToBus.
HRESULT CSoundEngine::BindSplit(IAudioSource* source, WAVEFORMATEX* format, BoundVoice* bound) {
  const EngineFactorySlots* slots = GetEngineFactories();
  CMultirateBus* full = m_MaxChannels > 6 ? m_pMultichannelBus : m_pMainBus;
  if (full == nullptr || slots->NewSplitStage == nullptr || slots->GetSplitSource == nullptr) return E_OUTOFMEMORY;
  IUnknown* stage = slots->NewSplitStage(this, source, format->nSamplesPerSec, m_MaxChannels,
                                         format->wBitsPerSample, GetSpeakerType());
  if (stage == nullptr) return E_OUTOFMEMORY;
  IAudioSource* split = slots->GetSplitSource(stage);
  IVoiceControl* first = nullptr;
  IVoiceControl* second = nullptr;
  WAVEFORMATEX stereo = *format;
  // The derived fields must follow the new channel count: at 16 bits and 48000 Hz the block is 4
  // bytes and the rate 192000 bytes per second.
  stereo.nChannels = 2;
  stereo.nBlockAlign = static_cast<USHORT>(2 * stereo.wBitsPerSample / 8);
  stereo.nAvgBytesPerSec = stereo.nSamplesPerSec * stereo.nBlockAlign;
  // The tests run in order, so the second voice is not tried once the first has failed; if only
  // the second fails, the first is released below along with the stage.
  if (split == nullptr || FAILED(BindOnBus(full, &first, split, format, 0)) ||
      FAILED(BindOnBus(m_pMixRateBus, &second, split, &stereo, 0))) {
    if (first != nullptr) first->Release();
    stage->Release();
    return E_OUTOFMEMORY;
  }
  if (bound != nullptr) {
    bound->voice = first;
    bound->second = second;
    bound->splitStage = stage;
  } else {
    // With nobody to receive them, the three references are dropped here.
    first->Release();
    second->Release();
    stage->Release();
  }
  return S_OK;
}

// Picks a bus from the format and the room left, and makes the render voice there. It reads the
// voice counters but does not raise them; `*voiceCount` reports what to claim. The outputs are
// cleared first, so a failure leaves a count of 0 and an empty `bound`.
HRESULT CSoundEngine::BindVoiceToBus(IAudioSource* source, WAVEFORMATEX* format, ULONG is3d, ULONG* voiceCount,
                                     ULONG multichannel, ULONG stereoOnly, BoundVoice* bound) {
  if (voiceCount != nullptr) *voiceCount = 0;
  if (bound != nullptr) std::memset(bound, 0, sizeof(*bound));
  if (format == nullptr || voiceCount == nullptr) return E_INVALIDARG;

  // Work is done on a copy, and the caller's format is replaced only on success.
  WAVEFORMATEX voice = *format;
  // In an integer mix 8 and 16 bits become 16, and 24 becomes 32; a float mix makes every voice
  // 32. With a limit of 6 channels, 8 channels of 16 bits become 6 with a block of 12 bytes.
  voice.wBitsPerSample = (format->wBitsPerSample > 16 || MixesInFloat()) ? 32 : 16;
  if (voice.nChannels > m_MaxChannels) voice.nChannels = static_cast<USHORT>(m_MaxChannels);
  voice.nBlockAlign = static_cast<USHORT>(voice.nChannels * voice.wBitsPerSample / 8);
  voice.nAvgBytesPerSec = voice.nSamplesPerSec * voice.nBlockAlign;

  const BOOLEAN room2d = m_nVoices2d < m_Max2dVoices;
  const BOOLEAN roomTotal = m_nVoicesTotal < m_MaxTotalVoices;
  const BOOLEAN room3d = m_nVoices3d < m_Max3dVoices;
  const ULONG channels = voice.nChannels;
  IVoiceControl* made = nullptr;
  // This result stands when no branch below fits, as when the room is used up.
  HRESULT hr = DSERR_ALLOCATED;

  if (m_pMainBus != nullptr && m_pMixRateBus != nullptr && multichannel && !is3d && room2d) {
    // A split voice reports a count of 1 although two render voices were made.
    hr = BindSplit(source, &voice, bound);
    if (FAILED(hr)) return hr;
    *voiceCount = 1;
    *format = voice;
    return S_OK;
  }
  // Tested before the ordinary stereo case, which would otherwise take these voices too. With the
  // parameter at 0 they go on to the branches below, but a failed bind here does not.
  if (m_pMainBus != nullptr && m_pHighRateBus != nullptr && voice.nSamplesPerSec >= 96000 && channels == 2 &&
      !is3d && room2d && m_pParams->highRateBus != 0) {
    hr = BindOnBus(m_pHighRateBus, &made, source, &voice, is3d);
  } else if (stereoOnly) {
    // No other bus is tried for a stereo-only voice; without a high-rate bus BindOnBus refuses it.
    hr = BindOnBus(m_pHighRateBus, &made, source, &voice, is3d);
  } else if (m_pMainBus != nullptr && roomTotal && room2d && !is3d && channels > 2) {
    CMultirateBus* bus = (m_pMultichannelBus != nullptr && channels <= 6) ? m_pMultichannelBus : m_pMainBus;
    hr = BindOnBus(bus, &made, source, &voice, 0);
  } else if (m_pMixRateBus != nullptr && roomTotal && room2d && !is3d && (channels == 1 || channels == 2)) {
    hr = BindOnBus(m_pMixRateBus, &made, source, &voice, 0);
  } else if (m_p44kBus != nullptr && roomTotal && room3d && is3d) {
    hr = BindOnBus(m_p44kBus, &made, source, &voice, is3d);
  }
  if (FAILED(hr)) return hr;
  *voiceCount = 1;
  *format = voice;
  if (bound != nullptr) {
    bound->voice = made;
  } else if (made != nullptr) {
    // Without a `bound` to carry it out, the new voice's reference is released here.
    made->Release();
  }
  return S_OK;
}
