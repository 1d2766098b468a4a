// The control-panel items of the engine's sound settings and the loaders
// the start runs for them. Requests arrive through the set's shared checks
// (size, value, verb), inside the miniport's configuration lock, with a
// pending selection already copied into the value of a get.
#include "soundsettings.h"

#include "audioeffect.h"
#include "devicefamily.h"
#include "kernelhelpers.h"
#include "miniportfactories.h"
#include "settings.h"
#include "speakertypes.h"

namespace {

constexpr ULONG kVerbGet = KSPROPERTY_TYPE_GET;
// As a band index, 10 stands for the equaliser's on/off switch; 0 to 9 carry gains, so this is
// also the highest index a request may name.
constexpr ULONG kEqSwitchBand = 10;
// Also bounds the channel index of the per-channel equaliser and the rows of m_EqGain that an
// all-channel set fills.
constexpr ULONG kSpeakers = 8;
constexpr ULONG kSpeakerSettingsItem = 8;  // id 10: the 3D settings
constexpr ULONG kHeadItem = 9;             // id 10: the listener's head
constexpr LONG kBassLevelReported = 1;     // id 32 dword 1 on a get

// Folds an engine result into an NTSTATUS: S_FALSE counts as success like S_OK, out of memory
// keeps its meaning, and other failures become STATUS_UNSUCCESSFUL, so callers need only
// NT_SUCCESS.
NTSTATUS EngineStatus(HRESULT hr) {
  if (SUCCEEDED(hr)) return STATUS_SUCCESS;
  return hr == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
}

// A request's value is a plain byte buffer, so fields are copied out instead of read through a
// cast pointer; this holds at any alignment.
LONG ReadLong(const UCHAR* bytes) {
  LONG value;
  RtlCopyMemory(&value, bytes, sizeof(value));
  return value;
}
VOID WriteLong(UCHAR* bytes, LONG value) { RtlCopyMemory(bytes, &value, sizeof(value)); }
// The four bytes are taken as the float's bits, with no integer conversion: 0x3F800000 reads as
// 1.0.
float ReadFloat(const UCHAR* bytes) {
  float value;
  RtlCopyMemory(&value, bytes, sizeof(value));
  return value;
}
VOID WriteFloat(UCHAR* bytes, float value) { RtlCopyMemory(bytes, &value, sizeof(value)); }

// The speakers' defaults: the front pair in use, the others placed but off.
constexpr VirtualSpeaker kDefaultSpeakers[kSpeakers] = {
    {-0.303f, 0.05f, 0.303f, 1, {}},         {0.303f, 0.05f, 0.303f, 1, {}},
    {0.0f, 0.05f, 3.0f / 7.0f, 0, {}},       {3.0f / 7.0f, 0.05f, 0.0f, 0, {}},
    {-0.303f, 0.05f, -0.303f, 0, {}},        {0.303f, 0.05f, -0.303f, 0, {}},
    {-0.111f, 0.05f, -0.414f, 0, {}},        {0.111f, 0.05f, -0.414f, 0, {}},
};
// What a stored position may hold: the control panel's own range, in metres.
// A state file is as open to damage as any file: a coordinate beyond it (or
// not a number) would put a speaker where the engine's distance and gain
// leave the range of their types, so the value is not used.
constexpr float kStoredPositionLimit = 1.0e6f;
// Both limits are inclusive. The test is a negated conjunction because comparisons with NaN are
// false: NaN fails the range, and the negation turns that into a refusal. Testing for "below or
// above" instead would let it through.
BOOLEAN UsablePosition(const float* xyz) {
  for (int i = 0; i < 3; ++i)
    if (!(xyz[i] >= -kStoredPositionLimit && xyz[i] <= kStoredPositionLimit)) return FALSE;
  return TRUE;
}

// The order the loader places them in: front, rear, centre and LFE, sides.
constexpr ULONG kLoadOrder[kSpeakers] = {0, 1, 4, 5, 2, 3, 6, 7};

// Floating-point work of the equaliser and the placement runs inside a
// saved FPU state; a failed save ends the request with its status.
class FpuBracket {
 public:
  // Saving on construction and restoring on scope exit means that each early return after a
  // bracket still puts the FPU state back. Callers must check Status() before any floating-point
  // work.
  FpuBracket() : m_Status(SaveFpuStateChecked(&m_Area)) {}
  ~FpuBracket() {
    // After a failed save the area holds no state to restore.
    if (NT_SUCCESS(m_Status)) RestoreFpuStateChecked(&m_Area);
  }
  NTSTATUS Status() const { return m_Status; }

 private:
  // Must stay declared before m_Status: members are initialised in declaration order, and the
  // initialiser of m_Status fills this area.
  FpuContextArea m_Area;
  NTSTATUS m_Status;
};

}  // namespace

NTSTATUS ControlPanelSoundSetting(const ControlPanelCall& call) { return CSoundSettings::Serve(call); }

// Chooses the handler by item id alone; a handler that takes both verbs tells get from set itself
// through call.Verb. An id without a case falls out of the switch and is refused.
NTSTATUS CSoundSettings::Serve(const ControlPanelCall& call) {
  switch (call.Id) {
    case KSPROPERTY_CP_REVERB_PRESET: return ReverbPreset(call);
    case KSPROPERTY_CP_EQ_BAND: return EqBand(call);
    case KSPROPERTY_CP_VIRTUAL_SPEAKERS: return VirtualSpeakers(call);
    case KSPROPERTY_CP_KARAOKE: return Karaoke(call);
    case KSPROPERTY_CP_LEVEL_METERS: return LevelMeters(call);
    case KSPROPERTY_CP_PL2X_PARAM: return MatrixDecoder(call);
    // Both ids share one handler, which looks at call.Id again to choose between the headphone and
    // the stereo state.
    case KSPROPERTY_CP_HEADPHONE_VIRTUALIZER:
    case KSPROPERTY_CP_STEREO_VIRTUALIZER: return Virtualizer(call);
    case KSPROPERTY_CP_BASS_MANAGEMENT: return BassManagement(call);
    case KSPROPERTY_CP_EQ_METERS: return EqMeters(call);
    case KSPROPERTY_CP_REVERB_LEVEL: return ReverbLevel(call);
    case KSPROPERTY_CP_CHANNEL_EQ_BAND: return ChannelEqBand(call);
  }
  return STATUS_INVALID_PARAMETER;
}

// --- Reverb ------------------------------------------------------------------------------------

NTSTATUS CSoundSettings::ReverbPreset(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  if (!s.m_pReverb) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kVerbGet) {
    // The value is two LONGs in both directions, the preset at byte 0 and the room size at byte 4,
    // hence the 8 bytes reported.
    WriteLong(call.Value, s.m_ReverbPreset);
    WriteLong(call.Value + 4, s.m_RoomSize);
    *call.ValueSize = 8;
    return STATUS_SUCCESS;
  }
  // The loader uses the same function, so a saved pair and a pair from the panel meet the same
  // range check.
  return SetReverbPreset(m, ReadLong(call.Value), ReadLong(call.Value + 4));
}

// Checks, stores and applies a preset with its room size, and saves both outside loading. Going
// from preset 3 in room 1 to preset 3 in room 2, for example, passes the equality test, sends
// Rows[2][3] to the engine and writes GlobalReverb as {3, 2} and RoomSize as 2.
NTSTATUS CSoundSettings::SetReverbPreset(ISoundSettingsOwner* m, LONG preset, LONG roomSize) {
  SoundSettingsState& s = m->SoundSettings();
  // Only an existing row, or the custom preset, can reach the engine; a
  // bank the table does not have is refused for the custom preset too, so
  // that a later preset is never combined with it.
  if (preset < 0 || preset > kReverbCustomPreset || roomSize < 0 || roomSize >= kReverbBanks) {
    return STATUS_INVALID_PARAMETER;
  }
  // An unchanged pair costs neither an engine call nor a settings write. Loading bypasses this
  // shortcut, because equal fields do not prove that the engine has been given the pair.
  if (preset == s.m_ReverbPreset && roomSize == s.m_RoomSize && !m->Loading()) return STATUS_SUCCESS;
  if (preset == kReverbCustomPreset && s.m_ReverbPreset == kReverbCustomPreset) {
    // Custom stays custom: the engine keeps its own environment.
    s.m_RoomSize = roomSize;
  } else {
    // The state is written first because ApplyReverbPreset takes the preset and room from it, not
    // from arguments.
    s.m_ReverbPreset = preset;
    s.m_RoomSize = roomSize;
    ApplyReverbPreset(m);
  }
  if (!m->Loading()) {
    LONG both[2] = {s.m_ReverbPreset, s.m_RoomSize};
    // Both settings have to be written: LoadReverb takes the room from RoomSize, so updating
    // GlobalReverb alone would bring the old room back at the next start.
    ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, both, sizeof(both), u"GlobalReverb");
    LONG room = s.m_RoomSize;
    ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, &room, sizeof(room), u"RoomSize");
  }
  return STATUS_SUCCESS;
}

// Sends the stored preset to the reverb. It indexes the table without a check of its own and so
// relies on SetReverbPreset having refused pairs outside it.
VOID CSoundSettings::ApplyReverbPreset(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  // A panel request arrives with this lock already held, so the acquisition nests there; every
  // path below must reach the matching unlock.
  m->ConfigurationLock()->LockConfiguration();
  if (s.m_pReverb) {
    if (s.m_ReverbPreset < kReverbCustomPreset) {
      // The room size picks the bank and the preset the row: room 2 with preset 11 reads
      // Rows[2][11], the large hangar with its 20 second decay.
      s.m_pReverb->SetListenerProperties(&g_ReverbPresetTable.Rows[s.m_RoomSize][s.m_ReverbPreset], 2);
    } else {
      // Without a record the engine takes the I3DL2 defaults.
      s.m_pReverb->SetListenerProperties(nullptr, 0);
    }
  }
  m->ConfigurationLock()->UnlockConfiguration();
}

NTSTATUS CSoundSettings::ReverbLevel(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  if (!s.m_pReverb) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kVerbGet) {
    RtlCopyMemory(call.Value, s.m_ReverbLevel, sizeof(s.m_ReverbLevel));
    *call.ValueSize = sizeof(s.m_ReverbLevel);
    return STATUS_SUCCESS;
  }
  // The levels are stored and saved before the engine call, and a get answers from this copy
  // without asking the engine.
  RtlCopyMemory(s.m_ReverbLevel, call.Value, sizeof(s.m_ReverbLevel));
  if (!m->Loading()) {
    ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, s.m_ReverbLevel, sizeof(s.m_ReverbLevel),
                     u"ReverbLevel");
  }
  s.m_pReverb->SetReverbLevel(s.m_ReverbLevel[0], s.m_ReverbLevel[1]);
  return STATUS_SUCCESS;
}

// Brings the saved reverb back at the start, with the custom preset, room 1 and levels of 0 as
// defaults. While the miniport reports Loading(), SetReverbPreset applies even an unchanged pair
// and writes nothing back.
VOID CSoundSettings::LoadReverb(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  PDEVICE_OBJECT device = m->DeviceObject();
  LONG reverb[2] = {kReverbCustomPreset, 0};
  ReadWriteSetting(device, SETTING_OPERATION_READ, reverb, sizeof(reverb), u"GlobalReverb");
  // The room size has a value of its own, which wins over the pair's.
  reverb[1] = static_cast<LONG>(m->ReadSettingDword(u"RoomSize", 1));
  LONG level[2] = {0, 0};
  ReadWriteSetting(device, SETTING_OPERATION_READ, level, sizeof(level), u"ReverbLevel");
  if (!s.m_pReverb) return;
  // A saved pair the table has no row for leaves the start's environment.
  SetReverbPreset(m, reverb[0], reverb[1]);
  // The levels are stored and applied separately from the pair, so they take effect even when
  // SetReverbPreset refused it.
  RtlCopyMemory(s.m_ReverbLevel, level, sizeof(level));
  s.m_pReverb->SetReverbLevel(level[0], level[1]);
}

// --- Equalisers -------------------------------------------------------------------------------

NTSTATUS CSoundSettings::SetEqSwitch(ISoundSettingsOwner* m, UCHAR on) {
  // EqBand and ChannelEqBand both check m_pChannelEq before coming here; a new caller has to do
  // the same.
  SoundSettingsState& s = m->SoundSettings();
  // The engine goes first, so a failure leaves both the stored and the saved switch at the old
  // value, in step with each other.
  const NTSTATUS status = EngineStatus(s.m_pChannelEq->EnableEqualizer(on));
  if (!NT_SUCCESS(status)) return status;
  s.m_bEqEnable = on;
  // Saved as a single byte, unlike the karaoke and virtualizer switches, which are widened to
  // four; the size is part of the stored format.
  ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, &s.m_bEqEnable, 1, u"EqEnable");
  return STATUS_SUCCESS;
}

// Serves one band for all channels together: the band at byte 0, and at byte 4 its gain or, for
// band 10, the switch byte. A negative band turns into a huge unsigned number, -1 into 0xFFFFFFFF,
// so the one upper bound refuses it too.
NTSTATUS CSoundSettings::EqBand(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  if (!s.m_pChannelEq) return STATUS_INVALID_PARAMETER;
  const ULONG band = static_cast<ULONG>(ReadLong(call.Value));
  if (band > kEqSwitchBand) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kVerbGet) {
    if (band == kEqSwitchBand) {
      call.Value[4] = s.m_bEqEnable;
    } else {
      // Channel 0 answers for all channels; after a set through ChannelEqBand the others may hold
      // different gains.
      WriteLong(call.Value + 4, s.m_EqGain[0][band]);
    }
    *call.ValueSize = 8;
    return STATUS_SUCCESS;
  }
  if (band == kEqSwitchBand) return SetEqSwitch(m, call.Value[4]);
  const LONG gain = ReadLong(call.Value + 4);
  FpuBracket fpu;
  // Returning here leaves everything as it was, since neither the engine nor the state has been
  // touched yet.
  if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
  const NTSTATUS status = EngineStatus(s.m_pChannelEq->SetBandGainAllChannels(band, gain));
  if (!NT_SUCCESS(status)) return status;
  // The change is mirrored into each channel's row because ChannelEqBand reads the rows one by one
  // and the table is saved as a whole.
  for (ULONG channel = 0; channel < kSpeakers; ++channel) s.m_EqGain[channel][band] = gain;
  ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, s.m_EqGain, sizeof(s.m_EqGain), u"EqGain");
  return STATUS_SUCCESS;
}

// Works like EqBand for a single channel, with the fields moved up by one LONG: channel at byte 0,
// band at 4, gain or switch byte at 8. The switch is common to all channels, yet a request for it
// must still name a channel below 8.
NTSTATUS CSoundSettings::ChannelEqBand(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  const ULONG channel = static_cast<ULONG>(ReadLong(call.Value));
  const ULONG band = static_cast<ULONG>(ReadLong(call.Value + 4));
  if (!s.m_pChannelEq || channel >= kSpeakers || band > kEqSwitchBand) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kVerbGet) {
    if (band == kEqSwitchBand) {
      call.Value[8] = s.m_bEqEnable;
    } else {
      WriteLong(call.Value + 8, s.m_EqGain[channel][band]);
    }
    *call.ValueSize = 12;
    return STATUS_SUCCESS;
  }
  if (band == kEqSwitchBand) return SetEqSwitch(m, call.Value[8]);
  const LONG gain = ReadLong(call.Value + 8);
  FpuBracket fpu;
  if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
  // Only the engine sees the index translated by kEqChannelMap; m_EqGain and the saved table stay
  // in the panel's channel order.
  const NTSTATUS status = EngineStatus(s.m_pChannelEq->SetBandGain(kEqChannelMap[channel], band, gain));
  if (!NT_SUCCESS(status)) return status;
  s.m_EqGain[channel][band] = gain;
  ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, s.m_EqGain, sizeof(s.m_EqGain), u"EqGain");
  return STATUS_SUCCESS;
}

// --- Virtual speakers ------------------------------------------------------------------------

NTSTATUS CSoundSettings::VirtualSpeakers(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  ISpeakerPlacement* placement = s.m_pSpeakerPlacement;
  if (!placement) return STATUS_INVALID_PARAMETER;
  // The value holds the item at byte 0, a sub-item at 4 and the payload from 8. Items 0 to 7 are
  // the speakers; a position's three floats fill bytes 8 to 19, which makes up the 20 bytes
  // reported.
  const ULONG item = static_cast<ULONG>(ReadLong(call.Value));
  const ULONG sub = static_cast<ULONG>(ReadLong(call.Value + 4));
  UCHAR* payload = call.Value + 8;
  // Sets have a shorter list of their own: a speaker's level (sub 2) and the channel maximum (item
  // 8, sub 5) can be read below but not set.
  if (call.Verb != kVerbGet) return SetVirtualSpeakers(m, call.Value);
  NTSTATUS status = STATUS_SUCCESS;
  if (item == kSpeakerSettingsItem && sub == 3) {
    payload[0] = s.m_bEnablePexa3D;
  } else if (item == kSpeakerSettingsItem && sub == 4) {
    WriteFloat(payload, s.m_PexaDist0dB);
  } else if (item == kSpeakerSettingsItem && sub == 5) {
    WriteLong(payload, s.m_MaxPexaChannels);
  } else if (item < kSpeakers && sub == 0) {
    WriteFloat(payload, s.m_VSpeaker[item].X);
    WriteFloat(payload + 4, s.m_VSpeaker[item].Y);
    WriteFloat(payload + 8, s.m_VSpeaker[item].Z);
  } else if (item < kSpeakers && sub == 1) {
    payload[0] = s.m_VSpeaker[item].Enabled;
  } else if (item < kSpeakers && sub == 2) {
    LONG level = 0;
    // The level is the one value here that comes from the engine and not from the stored state. If
    // the engine fails, its status is returned and the value size is left alone.
    status = EngineStatus(placement->GetSpeakerLevel(item, &level));
    if (NT_SUCCESS(status)) WriteLong(payload, level);
  } else if (item == kHeadItem && sub == 0) {
    WriteFloat(payload, s.m_HeadPos[0]);
    WriteFloat(payload + 4, s.m_HeadPos[1]);
    WriteFloat(payload + 8, s.m_HeadPos[2]);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (NT_SUCCESS(status)) *call.ValueSize = 20;
  return status;
}

// Applies one item to the engine, then stores and saves it. The mode and item checks come before
// the FPU save, so a refused request has changed nothing.
NTSTATUS CSoundSettings::SetVirtualSpeakers(ISoundSettingsOwner* m, UCHAR* v) {
  SoundSettingsState& s = m->SoundSettings();
  ISpeakerPlacement* placement = s.m_pSpeakerPlacement;
  const ULONG item = static_cast<ULONG>(ReadLong(v));
  const ULONG sub = static_cast<ULONG>(ReadLong(v + 4));
  const UCHAR* payload = v + 8;
  // Positions mean something only in the 3D speaker mode.
  if (m->ListenerMode() != 1) return STATUS_INVALID_PARAMETER;
  // The branches below lean on this list: past it, item 8 without sub 3 must be sub 4, a speaker
  // without sub 0 must be sub 1, and whatever is left is the head. A pair added here needs a
  // branch ahead of those.
  const BOOLEAN known = (item == kSpeakerSettingsItem && (sub == 3 || sub == 4)) ||
                        (item < kSpeakers && (sub == 0 || sub == 1)) || (item == kHeadItem && sub == 0);
  if (!known) return STATUS_INVALID_PARAMETER;
  FpuBracket fpu;
  if (!NT_SUCCESS(fpu.Status())) return fpu.Status();
  PDEVICE_OBJECT device = m->DeviceObject();
  // A pointer into the state, not a copy: the head branch at the end stores new coordinates and
  // then reads them back through it.
  const float* head = s.m_HeadPos;
  if (item == kSpeakerSettingsItem && sub == 3) {
    const UCHAR on = payload[0];
    const NTSTATUS status = EngineStatus(placement->EnableSpeakerPlacement(on));
    if (!NT_SUCCESS(status)) return status;
    s.m_bEnablePexa3D = on;
    // Widened to four bytes because LoadVirtualSpeakers reads EnablePexa3D as a ULONG.
    ULONG saved = on;
    ReadWriteSetting(device, SETTING_OPERATION_WRITE, &saved, sizeof(saved), u"EnablePexa3D");
    return STATUS_SUCCESS;
  }
  if (item == kSpeakerSettingsItem) {
    const float distance = ReadFloat(payload);
    // A distance the engine refuses reaches neither the state nor the settings.
    const NTSTATUS status = EngineStatus(placement->SetReferenceDistance(distance));
    if (!NT_SUCCESS(status)) return status;
    s.m_PexaDist0dB = distance;
    ReadWriteSetting(device, SETTING_OPERATION_WRITE, &s.m_PexaDist0dB, sizeof(s.m_PexaDist0dB), u"PexaDist0dB");
    return STATUS_SUCCESS;
  }
  if (item < kSpeakers && sub == 0) {
    VirtualSpeaker& vs = s.m_VSpeaker[item];
    // With the head at x = 0.1, a speaker set to x = 0.303 goes to the engine as 0.203 while 0.303
    // is stored and saved. Keeping the absolute value lets a later head move be worked out afresh
    // from it.
    const float x = ReadFloat(payload), y = ReadFloat(payload + 4), z = ReadFloat(payload + 8);
    // The engine places speakers relative to the head; the panel keeps them absolute.
    placement->SetSpeakerPosition(item, x - head[0], y - head[1], z - head[2]);
    vs.X = x;
    vs.Y = y;
    vs.Z = z;
    // All eight speakers are saved as one record, and the request returns the status of that
    // write; the engine and the state already have the new position by then.
    return ReadWriteSetting(device, SETTING_OPERATION_WRITE, s.m_VSpeaker, sizeof(s.m_VSpeaker), u"VSpeakerPos");
  }
  if (item < kSpeakers) {
    placement->ReservedPlacement7(item, payload[0]);
    s.m_VSpeaker[item].Enabled = payload[0];
    // The byte rides in the positions' record; saved with it now, it is
    // what the panel reads after the next start, not only after the next
    // position set.
    ReadWriteSetting(device, SETTING_OPERATION_WRITE, s.m_VSpeaker, sizeof(s.m_VSpeaker), u"VSpeakerPos");
    return STATUS_SUCCESS;
  }
  s.m_HeadPos[0] = ReadFloat(payload);
  s.m_HeadPos[1] = ReadFloat(payload + 4);
  s.m_HeadPos[2] = ReadFloat(payload + 8);
  // Each position the engine holds is relative to the head, so moving the head means sending all
  // eight again. With the head moved to z = 0.1, a speaker stored at z = 0.303 is now sent as
  // 0.203.
  for (ULONG i = 0; i < kSpeakers; ++i) {
    const VirtualSpeaker& vs = s.m_VSpeaker[i];
    placement->SetSpeakerPosition(i, vs.X - head[0], vs.Y - head[1], vs.Z - head[2]);
  }
  return ReadWriteSetting(device, SETTING_OPERATION_WRITE, s.m_HeadPos, sizeof(s.m_HeadPos), u"HeadPos");
}

// Restores the placement in steps that depend on their order: defaults, saved records on top,
// replacement of unusable values, and only then the engine calls. Placement is enabled last, when
// the distance and all positions are in place. Without the interface or a saved FPU state it
// returns before changing anything.
VOID CSoundSettings::LoadVirtualSpeakers(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  ISpeakerPlacement* placement = s.m_pSpeakerPlacement;
  if (!placement) return;
  FpuBracket fpu;
  if (!NT_SUCCESS(fpu.Status())) return;
  PDEVICE_OBJECT device = m->DeviceObject();
  RtlCopyMemory(s.m_VSpeaker, kDefaultSpeakers, sizeof(s.m_VSpeaker));
  ReadWriteSetting(device, SETTING_OPERATION_READ, s.m_VSpeaker, sizeof(s.m_VSpeaker), u"VSpeakerPos");
  ReadWriteSetting(device, SETTING_OPERATION_READ, s.m_HeadPos, sizeof(s.m_HeadPos), u"HeadPos");
  // Each speaker is checked alone, so one damaged entry does not cost the other seven their
  // positions. The whole entry is replaced, its Enabled byte included.
  for (ULONG i = 0; i < kSpeakers; ++i) {
    const float xyz[3] = {s.m_VSpeaker[i].X, s.m_VSpeaker[i].Y, s.m_VSpeaker[i].Z};
    if (!UsablePosition(xyz)) s.m_VSpeaker[i] = kDefaultSpeakers[i];
  }
  // One unusable coordinate sends the head back to the origin on all three axes, since a mix of
  // saved and default values would be a position nobody chose.
  if (!UsablePosition(s.m_HeadPos)) RtlZeroMemory(s.m_HeadPos, sizeof(s.m_HeadPos));
  ULONG enable = 0;
  ReadWriteSetting(device, SETTING_OPERATION_READ, &enable, sizeof(enable), u"EnablePexa3D");
  s.m_bEnablePexa3D = static_cast<UCHAR>(enable);
  float distance = 3.0f / 7.0f;
  ReadWriteSetting(device, SETTING_OPERATION_READ, &distance, sizeof(distance), u"PexaDist0dB");
  // Zero and negative distances fall below the lower bound, and NaN fails both comparisons, so
  // each of them ends up as 3/7, about 0.43.
  if (!(distance >= 0.001f && distance <= kStoredPositionLimit)) distance = 3.0f / 7.0f;
  s.m_PexaDist0dB = distance;
  placement->SetReferenceDistance(distance);
  const float* head = s.m_HeadPos;
  for (ULONG speaker : kLoadOrder) {
    const VirtualSpeaker& vs = s.m_VSpeaker[speaker];
    placement->SetSpeakerPosition(speaker, vs.X - head[0], vs.Y - head[1], vs.Z - head[2]);
    placement->ReservedPlacement7(speaker, speaker < 2 ? 1 : 0);
  }
  placement->EnableSpeakerPlacement(s.m_bEnablePexa3D);
}

// --- Karaoke ------------------------------------------------------------------------------------

NTSTATUS CSoundSettings::Karaoke(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  IKaraokeControl* karaoke = s.m_pKaraoke;
  // LoadKaraoke fetches this interface when the KaraokeSupport setting is on; without it, get and
  // set both end here.
  if (!karaoke) return STATUS_UNSUCCESSFUL;
  const ULONG item = static_cast<ULONG>(ReadLong(call.Value));
  // These tables run in parallel, indexed by item: exactly one of switches and levels is non-null
  // for each of the five, and that decides whether the value is a byte or a LONG. Item 2, for
  // example, has no switch and points to m_KeyShiftLevel. A new item needs an entry in both, in
  // kNames and in the engine switch below.
  UCHAR* switches[5] = {&s.m_bKaraoke, &s.m_bKeyShift, nullptr, &s.m_bVocalCancel, nullptr};
  LONG* levels[5] = {nullptr, nullptr, &s.m_KeyShiftLevel, nullptr, &s.m_VocalCancelLevel};
  static const PCWSTR kNames[5] = {u"EnableKaraoke", u"EnableKeyShift", u"KeyShiftLevel", u"EnableVocalCancel",
                                   u"VocalCancelLevel"};
  // This has to precede the first use of the tables; a negative item is a large unsigned number by
  // now and is refused as well.
  if (item >= 5) return STATUS_INVALID_PARAMETER;
  if (call.Verb == kVerbGet) {
    if (switches[item]) {
      call.Value[4] = *switches[item];
    } else {
      WriteLong(call.Value + 4, *levels[item]);
    }
    *call.ValueSize = 8;
    return STATUS_SUCCESS;
  }
  // Holds either kind of value in the 32 bits that are saved. A level of -3 travels as 0xFFFFFFFD,
  // and the casts back to LONG in the engine calls restore it.
  ULONG saved;
  if (switches[item]) {
    *switches[item] = call.Value[4];
    saved = call.Value[4];
  } else {
    *levels[item] = ReadLong(call.Value + 4);
    saved = static_cast<ULONG>(*levels[item]);
  }
  // The engine's answer does not undo the panel's choice.
  switch (item) {
    case 0: karaoke->EnableKaraoke(saved); break;
    case 1: karaoke->EnableKeyShift(saved); break;
    case 2: karaoke->SetKeyShiftLevel(static_cast<LONG>(saved)); break;
    case 3: karaoke->EnableVocalCancel(saved); break;
    default: karaoke->SetVocalCancelLevel(static_cast<LONG>(saved)); break;
  }
  ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, &saved, sizeof(saved), kNames[item]);
  return STATUS_SUCCESS;
}

VOID CSoundSettings::LoadKaraoke(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  // Without an engine or with KaraokeSupport at 0, no interface is fetched here and the settings
  // are not read.
  if (!m->SoundEngine() || !m->ReadSettingDword(u"KaraokeSupport", 0)) return;
  // Asked for only while the state holds no pointer, since each successful QueryInterface adds a
  // reference that would have to be released.
  if (!s.m_pKaraoke) m->SoundEngine()->QueryInterface(IID_IKaraokeControl, reinterpret_cast<PVOID*>(&s.m_pKaraoke));
  IKaraokeControl* karaoke = s.m_pKaraoke;
  if (!karaoke) return;
  s.m_bKaraoke = static_cast<UCHAR>(m->ReadSettingDword(u"EnableKaraoke", 0));
  karaoke->EnableKaraoke(s.m_bKaraoke);
  // The level goes to the engine before its switch, here and for vocal cancel below, so that an
  // effect that comes on starts with the saved level.
  s.m_KeyShiftLevel = static_cast<LONG>(m->ReadSettingDword(u"KeyShiftLevel", 0));
  karaoke->SetKeyShiftLevel(s.m_KeyShiftLevel);
  s.m_bKeyShift = static_cast<UCHAR>(m->ReadSettingDword(u"EnableKeyShift", 0));
  karaoke->EnableKeyShift(s.m_bKeyShift);
  s.m_VocalCancelLevel = static_cast<LONG>(m->ReadSettingDword(u"VocalCancelLevel", 50));
  karaoke->SetVocalCancelLevel(s.m_VocalCancelLevel);
  s.m_bVocalCancel = static_cast<UCHAR>(m->ReadSettingDword(u"EnableVocalCancel", 0));
  karaoke->EnableVocalCancel(s.m_bVocalCancel);
}

// --- Meters ---------------------------------------------------------------------------------------

NTSTATUS CSoundSettings::LevelMeters(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  WAVEFORMATEX format;
  ULONG speakerType = 0;
  m->ComputeOutputFormat(&format, &speakerType);
  ULONG count = 0;
  if (format.wFormatTag == WAVE_FORMAT_DOLBY_AC3_SPDIF || format.wFormatTag == WAVE_FORMAT_DTS) {
    // A compressed AC-3 or DTS output counts as six channels whatever format.nChannels says; the
    // cut to that number is made only in the other branch.
    count = 6;
  } else {
    // Only the low 16 bits name the speaker type. A 7.1 configuration on a six-channel format, for
    // example, gives 8 here and 6 after the cut below; an unlisted type gives 0.
    switch (static_cast<ULONG>(m->SpeakerConfig()) & 0xFFFF) {
      case kSpeakerTypeHeadphones:
      case kSpeakerTypeStereo: count = 2; break;
      case kSpeakerTypeQuad:
      case kSpeakerTypeSurround: count = 4; break;
      case kSpeakerType51:
      case kSpeakerTypeSixChannel:
      case kSpeakerTypeSixChannelFrontFold: count = 6; break;
      case kSpeakerType71: count = 8; break;
      default: count = 0; break;
    }
    // A configuration wider than the chip plays as the widest one it
    // carries: the engine's output, and so its peaks, have that many
    // channels, and it answers no other count.
    if (count > format.nChannels) count = format.nChannels;
  }
  // Output peaks go into slots 0 to 7 and the capture input levels start at slot 8, so count must
  // not exceed 8. A slot that nothing fills reads as 0.
  SHORT levels[10] = {};
  // With no engine users the output peaks are not asked for and stay 0.
  if (m->EngineUsers() && m->SoundEngine()) m->SoundEngine()->GetOutputPeakLevels(levels, count);
  // The capture function is an optional entry of the factory table, so the pointer is tested along
  // with the engine it is called for.
  if (m->CaptureEngine() && g_MiniportFactories.GetCaptureInputLevels) {
    g_MiniportFactories.GetCaptureInputLevels(m->CaptureEngine(), &levels[8]);
  }
  // The reply is 24 bytes: the channel count as a LONG, then all ten SHORTs from byte 4, whatever
  // the count is.
  RtlZeroMemory(call.Value, 24);
  WriteLong(call.Value, static_cast<LONG>(count));
  RtlCopyMemory(call.Value + 4, levels, sizeof(levels));
  *call.ValueSize = 24;
  return STATUS_SUCCESS;
}

NTSTATUS CSoundSettings::EqMeters(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  if (!m->SoundEngine()) return STATUS_UNSUCCESSFUL;
  // A set uses just the first LONG, as the switch for metering; a get returns ten LONGs, 40 bytes.
  if (call.Verb != kVerbGet) return EngineStatus(m->SoundEngine()->EnableEqMeters(static_cast<ULONG>(ReadLong(call.Value))));
  // The engine fills a local array, so a failed call leaves the request's value as it came.
  LONG meters[10] = {};
  const NTSTATUS status = EngineStatus(m->SoundEngine()->GetEqMeters(meters));
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(call.Value, meters, sizeof(meters));
  *call.ValueSize = sizeof(meters);
  return STATUS_SUCCESS;
}

// --- Matrix decoder and virtualisers ------------------------------------------------------------

NTSTATUS CSoundSettings::MatrixDecoder(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  if (!s.m_pMatrixDecoder) return STATUS_UNSUCCESSFUL;
  if (call.Verb == kVerbGet) {
    RtlCopyMemory(call.Value, s.m_Pl2xParam, sizeof(s.m_Pl2xParam));
    *call.ValueSize = sizeof(s.m_Pl2xParam);
    return STATUS_SUCCESS;
  }
  // A local copy, because the engine may write into the record it is given. The record is stored
  // and saved after that call, so a later get returns the engine's version, which can differ from
  // what the panel sent.
  LONG record[5];
  RtlCopyMemory(record, call.Value, sizeof(record));
  // The engine marks the words the mode leaves free; the panel keeps its marks.
  s.m_pMatrixDecoder->SetMatrixDecoder(record);
  RtlCopyMemory(s.m_Pl2xParam, record, sizeof(record));
  ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_WRITE, s.m_Pl2xParam, sizeof(s.m_Pl2xParam),
                   u"Pl2xParam");
  return STATUS_SUCCESS;
}

VOID CSoundSettings::LoadMatrixDecoder(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  // The decoder is fetched only when bit 0x02 of the function bits is set; as long as the pointer
  // is null, MatrixDecoder refuses requests.
  if (!m->SoundEngine() || !(m->PairInfo().ExtendedFunctionBits & 0x02)) return;
  if (!s.m_pMatrixDecoder) {
    m->SoundEngine()->QueryInterface(IID_IMatrixDecoderControl, reinterpret_cast<PVOID*>(&s.m_pMatrixDecoder));
  }
  if (!s.m_pMatrixDecoder) return;
  // The defaults have to be in place before the read, which puts a saved record over them.
  LONG record[5] = {0, 2, 7, 3, 0};
  ReadWriteSetting(m->DeviceObject(), SETTING_OPERATION_READ, record, sizeof(record), u"Pl2xParam");
  s.m_pMatrixDecoder->SetMatrixDecoder(record);
  // Copied after the engine call, as in a set, so the state carries the engine's marks; the saved
  // setting is not rewritten here.
  RtlCopyMemory(s.m_Pl2xParam, record, sizeof(record));
}

NTSTATUS CSoundSettings::Virtualizer(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  const BOOLEAN headphone = call.Id == KSPROPERTY_CP_HEADPHONE_VIRTUALIZER;
  // Only the interface the id needs is tested, so a missing stereo virtualizer does not block the
  // headphone one.
  if (headphone ? !s.m_pHeadphoneVirt : !s.m_pStereoVirt) return STATUS_UNSUCCESSFUL;
  // These are references into the state: the assignments further down change the stored fields
  // themselves, such as m_bDVSEnable and m_DVSMode for the stereo id.
  UCHAR& enable = headphone ? s.m_bDHEnable : s.m_bDVSEnable;
  LONG& level = headphone ? s.m_DHRoom : s.m_DVSMode;
  if (call.Verb == kVerbGet) {
    // The switch takes one byte and the level starts at byte 4; clearing first gives the three
    // bytes between them a defined value.
    RtlZeroMemory(call.Value, 8);
    call.Value[0] = enable;
    WriteLong(call.Value + 4, level);
    *call.ValueSize = 8;
    return STATUS_SUCCESS;
  }
  PDEVICE_OBJECT device = m->DeviceObject();
  enable = call.Value[0];
  // Widened to four bytes because LoadVirtualizers reads the switch back with ReadSettingDword.
  ULONG saved = enable;
  ReadWriteSetting(device, SETTING_OPERATION_WRITE, &saved, sizeof(saved), headphone ? u"DHEnable" : u"DVSEnable");
  level = ReadLong(call.Value + 4);
  ReadWriteSetting(device, SETTING_OPERATION_WRITE, &level, sizeof(level), headphone ? u"DHRoom" : u"DVSMode");
  if (headphone) {
    s.m_pHeadphoneVirt->EnableHeadphoneVirtualizer(enable);
    s.m_pHeadphoneVirt->SetHeadphoneVirtualizerLevel(level);
  } else {
    s.m_pStereoVirt->EnableStereoVirtualizer(enable);
    s.m_pStereoVirt->SetStereoVirtualizerLevel(level);
  }
  return STATUS_SUCCESS;
}

// Each virtualizer is loaded only when its interface is there, and its switch and level pass from
// the settings through the state to the engine in the order a set uses. Defaults are off for both,
// with level 1 for headphones and 5 for stereo.
VOID CSoundSettings::LoadVirtualizers(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  if (s.m_pHeadphoneVirt) {
    s.m_bDHEnable = static_cast<UCHAR>(m->ReadSettingDword(u"DHEnable", 0));
    s.m_DHRoom = static_cast<LONG>(m->ReadSettingDword(u"DHRoom", 1));
    s.m_pHeadphoneVirt->EnableHeadphoneVirtualizer(s.m_bDHEnable);
    s.m_pHeadphoneVirt->SetHeadphoneVirtualizerLevel(s.m_DHRoom);
  }
  if (s.m_pStereoVirt) {
    s.m_bDVSEnable = static_cast<UCHAR>(m->ReadSettingDword(u"DVSEnable", 0));
    s.m_DVSMode = static_cast<LONG>(m->ReadSettingDword(u"DVSMode", 5));
    s.m_pStereoVirt->EnableStereoVirtualizer(s.m_bDVSEnable);
    s.m_pStereoVirt->SetStereoVirtualizerLevel(s.m_DVSMode);
  }
}

// --- Bass management ----------------------------------------------------------------------------

NTSTATUS CSoundSettings::BassManagement(const ControlPanelCall& call) {
  ISoundSettingsOwner* m = call.Sound;
  SoundSettingsState& s = m->SoundSettings();
  if (call.Verb == kVerbGet) {
    // The reply is five LONGs: mode, a constant, corner frequency, a word this clear leaves at 0,
    // and the level at byte 16.
    RtlZeroMemory(call.Value, 20);
    WriteLong(call.Value, s.m_BassManagement);
    WriteLong(call.Value + 4, kBassLevelReported);
    WriteLong(call.Value + 8, s.m_BassCorner);
    WriteLong(call.Value + 16, s.m_BassBasedBLevel);
    *call.ValueSize = 20;
    return STATUS_SUCCESS;
  }
  // A set ignores the LONGs at bytes 4 and 12, so a panel can send back what it got from a get
  // without those two having an effect.
  return SetBassManagement(m, ReadLong(call.Value), ReadLong(call.Value + 8), ReadLong(call.Value + 16));
}

// Handles three independent values, each of which reaches the state, the settings and the engine
// only when it differs from the stored one. The engine and the gain effect are tested at each use,
// so without them a value is still stored and, outside loading, saved.
NTSTATUS CSoundSettings::SetBassManagement(ISoundSettingsOwner* m, LONG mode, LONG corner, LONG level) {
  SoundSettingsState& s = m->SoundSettings();
  PDEVICE_OBJECT device = m->DeviceObject();
  // While loading, all three values are sent even if the fields already match, and none is written
  // back to the settings it was read from.
  const BOOLEAN all = m->Loading();
  if (corner != s.m_BassCorner || all) {
    s.m_BassCorner = corner;
    if (!all) ReadWriteSetting(device, SETTING_OPERATION_WRITE, &corner, sizeof(corner), u"BassCornerFrequency");
    if (m->SoundEngine()) m->SoundEngine()->SetBassCornerFrequency(corner);
  }
  if (level != s.m_BassBasedBLevel || all) {
    s.m_BassBasedBLevel = level;
    if (!all) ReadWriteSetting(device, SETTING_OPERATION_WRITE, &level, sizeof(level), u"BassBasedBLevel");
    if (m->SpeakerGain()) m->SpeakerGain()->SetParameters(&level, sizeof(level));
  }
  if (mode != s.m_BassManagement || all) {
    s.m_BassManagement = mode;
    if (!all) ReadWriteSetting(device, SETTING_OPERATION_WRITE, &mode, sizeof(mode), u"BassManagement");
    // This must follow the level step, so that for mode 0 the zero is the last value the gain
    // effect receives: loading mode 0 with level 6 sends 6 and then 0, while m_BassBasedBLevel
    // keeps the 6.
    if (mode == 0 && m->SpeakerGain()) {
      LONG off = 0;
      m->SpeakerGain()->SetParameters(&off, sizeof(off));
    }
    if (m->SoundEngine()) m->SoundEngine()->SetBassManagement(mode, s.m_BassEnhancement);
  }
  return STATUS_SUCCESS;
}

VOID CSoundSettings::LoadBassManagement(ISoundSettingsOwner* m) {
  SoundSettingsState& s = m->SoundSettings();
  const LONG mode = static_cast<LONG>(m->ReadSettingDword(u"BassManagement", 0));
  const LONG corner = static_cast<LONG>(m->ReadSettingDword(u"BassCornerFrequency", 120));
  // The level already in the state serves as the default, so a missing setting leaves it
  // unchanged; mode and corner fall back to the fixed values 0 and 120.
  const LONG level = static_cast<LONG>(m->ReadSettingDword(u"BassBasedBLevel", static_cast<ULONG>(s.m_BassBasedBLevel)));
  SetBassManagement(m, mode, corner, level);
}
