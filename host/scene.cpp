#include "scene.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "commandrun.h"
#include "driverplay.h"
#include "environmentsets.h"
#include "ksclient.h"
#include "machine.h"
#include "meters.h"
#include "ringout.h"
#include "sceneenvironment.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "statustext.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;


constexpr const char16_t* kWaveFilter = u"AA_Wave";
constexpr ULONG kRequestMs = 10;
constexpr size_t kRequests = 4;
constexpr int64_t kStepTicks = kRequestMs * plat::kTicksPerMs;
constexpr int64_t kDrainTicks = 300 * plat::kTicksPerMs;

// The DirectSound 3D records as the KS sets carry them: the published
// record without its size word.
#pragma pack(push, 4)
struct KsListenerAll {
  float position[3], velocity[3], front[3], top[3];
  float distanceFactor, rolloffFactor, dopplerFactor;
};
struct KsBufferAll {
  float position[3], velocity[3];
  ULONG insideAngle, outsideAngle;
  float coneOrientation[3];
  LONG outsideVolume;
  float minDistance, maxDistance;
  ULONG mode;
};
#pragma pack(pop)
static_assert(sizeof(KsListenerAll) == 60 && sizeof(KsBufferAll) == 60, "the 60 value bytes of the KS sets");

struct SourcePin {
  std::unique_ptr<InputFile> input;
  WAVEFORMATEX format{};
  HANDLE pin = nullptr;
  ULONG listener = 0;
  std::array<plat::ks::StreamRequest, kRequests> requests;
  std::array<std::vector<uint8_t>, kRequests> buffers;
  std::array<bool, kRequests> inFlight{};
  // The position sent a hundred times a second keeps its IRP, as the data
  // requests do.
  plat::ks::PropertyRequest move;
  bool ended = false;
  bool endedEarly = false;  // its file ended before the scene's time
  uint64_t frames = 0;      // of its file, sent
  std::array<float, 3> sent{};
  size_t keyframe = 0;  // where the keyframe search goes on
  size_t change = 0;    // the next of its changes to send
};

class ScenePlay final : public CommandRun<SceneResult> {
 public:
  using CommandRun::CommandRun;

 private:
  void Execute() override {
    std::string error;
    auto scene = ReadSceneFile(o_.file, error);
    if (!scene) return void(Fail(StopSignal() ? StopExitCode() : 2, error));
    scene_ = std::move(*scene);
    for (const std::string& note : scene_.notes) std::fprintf(stderr, "kt540: note: '%s': %s\n", o_.file.c_str(), note.c_str());
    // Every sound file is read once before the machine starts, so that a
    // missing one costs nothing.
    std::vector<std::string> checked;
    for (size_t i = 0; i < scene_.sources.size(); ++i) {
      const std::string file = SourcePath(scene_.sources[i]);
      if (std::find(checked.begin(), checked.end(), file) != checked.end()) continue;
      // The system's file names end at a NUL: one inside would name another file.
      if (file.find('\0') != std::string::npos)
        return void(Fail(2, "'" + o_.file + "': sources[" + std::to_string(i) + "].file: a file name holds no NUL character"));
      InputFile probe;
      if (!probe.Open(file, error))
        return void(Fail(StopSignal() ? StopExitCode() : 2,
                         "'" + o_.file + "': sources[" + std::to_string(i) + "].file: " + error));
      checked.push_back(file);
    }
    // The room's values are checked before the machine starts: a refused
    // one costs nothing (the driver still judges them when they are set).
    if (scene_.environment) {
      const std::string refused = ApplySceneEnvironment(*scene_.environment,
                                                        [](const GUID&, ULONG, const void*, ULONG) { return std::string(); });
      if (!refused.empty()) return void(Fail(2, "'" + o_.file + "': " + refused));
    }
    if (!o_.out.empty() && !out_.Prepare("--out", o_.out, error)) return void(Fail(2, error));
    if (!OpenSession()) return;
    if (chip_ && out_.prepared()) {
      sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput());
      watch_ = std::make_shared<QuietWatch>(sink_);
      chip_->SetRenderSink(watch_);
    }
    if (!StartDriver()) return;
    // The engine's output dither (a test seam) keeps silence within a step.
    if (watch_ && session_->DriverSetting(u"TestDither").value_or(0) != 0) watch_->SetQuietLevel(1);
    if (o_.meters && !meters_.Open(session_->fdo(), progressFile_, error)) return void(Fail(1, error));
    if (!OpenFilter() || !OpenSources() || !Play()) return;
    Finish();
  }

  bool OpenFilter() {
    NTSTATUS status = plat::ks::OpenFilter(session_->fdo(), kWaveFilter, &filter_);
    if (!NT_SUCCESS(status)) {
      filter_ = nullptr;
      return Fail(1, "the wave filter \"AA_Wave\" cannot be opened (" + StatusName(status) + ")");
    }
    // A device that only records has nothing a source could play into.
    if (!HasPcmRenderPin(filter_))
      return Fail(2, "'" + o_.file + "': the device (" + session_->deviceName() + ") has no render pin on \"AA_Wave\": it "
                         "only records (kt540 record)");
    std::vector<uint8_t> nodes;
    if (NT_SUCCESS(plat::ks::GetMultipleItem(filter_, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, nullptr, &nodes)) &&
        nodes.size() >= sizeof(KSMULTIPLE_ITEM)) {
      KSMULTIPLE_ITEM list;
      std::memcpy(&list, nodes.data(), sizeof list);
      for (ULONG i = 0; i < list.Count && sizeof list + (i + 1) * sizeof(GUID) <= nodes.size(); ++i) {
        GUID type;
        std::memcpy(&type, nodes.data() + sizeof list + i * sizeof type, sizeof type);
        if (IsEqualGUIDAligned(type, KSNODETYPE_3D_EFFECTS)) node3d_ = i;
      }
    }
    if (node3d_ == ~0u) return Fail(1, "the wave filter has no 3D node (\"ControlFlags\" leaves it out)");
    return true;
  }

  NTSTATUS Node3d(HANDLE pin, const GUID& set, ULONG id, ULONG instance, void* value, ULONG bytes,
                  ULONG verb = KSPROPERTY_TYPE_SET, plat::ks::PropertyRequest* kept = nullptr) {
    struct {
      KSNODEPROPERTY node;
      ULONG instance;
    } request{};
    request.node.Property.Set = set;
    request.node.Property.Id = id;
    request.node.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
    request.node.NodeId = node3d_;
    request.instance = instance;
    ULONG returned = 0;
    if (kept != nullptr) return kept->Send(pin, &request, sizeof request, value, bytes, &returned);
    return plat::ks::Property(pin, &request, sizeof request, value, bytes, &returned);
  }

  bool Refused(size_t index, const char* what, NTSTATUS status) {
    return Fail(1, "source " + std::to_string(index) + " ('" + scene_.sources[index].file + "'): the driver refused " +
                       what + " (" + StatusName(status) + ")");
  }

  // A source's file, found beside the scene unless its name is absolute.
  std::string SourcePath(const SceneSource& s) const {
    return fs::path(s.file).is_absolute() ? s.file : (fs::path(o_.file).parent_path() / s.file).string();
  }

  bool OpenSources() {
    for (size_t i = 0; i < scene_.sources.size(); ++i) {
      const SceneSource& s = scene_.sources[i];
      auto p = std::make_unique<SourcePin>();
      p->input = std::make_unique<InputFile>();
      std::string error;
      if (!p->input->Open(SourcePath(s), error))
        return Fail(2, "'" + o_.file + "': sources[" + std::to_string(i) + "].file: " + error);
      p->input->ConvertToPinFormat();
      p->format = p->input->format;
      // A 3D voice is one position: it takes mono or stereo 16-bit data.
      if (p->format.nChannels > 2 || p->format.wBitsPerSample != 16)
        return Fail(2, "'" + o_.file + "': sources[" + std::to_string(i) + "].file: a 3D source needs mono or stereo "
                       "16-bit sound, not " + FormatText(p->format));
      ULONG pinId = 0;
      if (!FindRenderPin(filter_, p->format, &pinId))
        return Fail(2, "sources[" + std::to_string(i) + "]: the device plays no " + FormatText(p->format) + " stream");
      const std::vector<uint8_t> format = PinDataFormat(p->format);
      NTSTATUS status = plat::ks::CreatePin(filter_, pinId, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &p->pin);
      if (!NT_SUCCESS(status)) {
        p->pin = nullptr;
        return Refused(i, ("a pin for it, after " + std::to_string(i) + " sources").c_str(), status);
      }
      // Its own listener: DirectSound keeps the rolloff on the listener.
      p->listener = ULONG(i + 1);
      ULONG one = 1;
      status = Node3d(p->pin, KSPROPSETID_DirectSound3DListener, 8, p->listener, &one, sizeof one);
      if (!NT_SUCCESS(status)) return Refused(i, "its listener", status);
      KsListenerAll l{};
      std::memcpy(l.position, scene_.listenerPosition.data(), sizeof l.position);
      std::memcpy(l.velocity, scene_.listenerVelocity.data(), sizeof l.velocity);
      std::memcpy(l.front, scene_.listenerOrientation.data(), sizeof l.front);
      std::memcpy(l.top, scene_.listenerOrientation.data() + 3, sizeof l.top);
      l.distanceFactor = scene_.distanceFactor, l.dopplerFactor = scene_.dopplerFactor;
      l.rolloffFactor = s.rolloffGiven ? s.rolloff : scene_.rolloffFactor;
      if (!(scene_.listenerDeferred ? SendListenerBatch(*p, i, l) : SendListener(*p, i, 0, &l, sizeof l, "its values")))
        return false;
      KsBufferAll b{};
      p->sent = ScenePositionAt(s, 0);
      std::memcpy(b.position, p->sent.data(), sizeof b.position);
      std::memcpy(b.velocity, s.velocity.data(), sizeof b.velocity);
      b.insideAngle = s.coneInside, b.outsideAngle = s.coneOutside;
      // The cone points where the scene says, or faces the listener's
      // position from the source's first place.
      float toward[3] = {scene_.listenerPosition[0] - p->sent[0], scene_.listenerPosition[1] - p->sent[1],
                         scene_.listenerPosition[2] - p->sent[2]};
      if (toward[0] == 0 && toward[1] == 0 && toward[2] == 0) toward[2] = 1;
      if (s.coneOrientation) std::memcpy(toward, s.coneOrientation->data(), sizeof toward);
      std::memcpy(b.coneOrientation, toward, sizeof toward);
      b.outsideVolume = s.coneOutsideVolume;
      b.minDistance = s.minDistance, b.maxDistance = s.maxDistance, b.mode = s.mode;
      status = Node3d(p->pin, KSPROPSETID_DirectSound3DBuffer, 0, p->listener, &b, sizeof b);
      if (!NT_SUCCESS(status)) return Refused(i, "the source's 3D values", status);
      const size_t chunk = std::max<size_t>(1, size_t(p->format.nSamplesPerSec) * kRequestMs / 1000);
      for (auto& buffer : p->buffers) buffer.assign(chunk * p->format.nBlockAlign, 0);
      // Each request is issued a hundred times a second: it keeps its IRP,
      // as the player's do, and gives it back when its pin closes.
      for (auto& request : p->requests) request.KeepIrp();
      pins_.push_back(std::move(p));
    }
    // The room, through the first source's pin before the sources play: the
    // environment is the engine's one listener's, whichever buffer sets it.
    if (scene_.environment && !pins_.empty()) {
      SourcePin* first = pins_.front().get();
      const bool whole = WholeEnvironmentRecord(*scene_.environment);
      const std::string refused = ApplySceneEnvironment(
          *scene_.environment, [&](const GUID& set, ULONG id, const void* value, ULONG bytes) {
            const std::vector<uint8_t> sent(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + bytes);
            std::vector<uint8_t> copy = sent;
            const NTSTATUS status = Node3d(first->pin, set, id, first->listener, copy.data(), bytes);
            if (!NT_SUCCESS(status)) return "the driver refused it (" + StatusName(status) + ")";
            if (whole) NoteEnvironmentRecord(*first, set, id, sent);
            return std::string();
          });
      if (!refused.empty()) return Fail(2, "'" + o_.file + "': " + refused);
    }
    // The listener's environment values over the room, then each source's,
    // as a game sets them once its buffers exist.
    if (!pins_.empty() && !SendValues(*pins_.front(), scene_.listenerValues, "listener.")) return false;
    for (size_t i = 0; i < pins_.size(); ++i)
      if (!SendValues(*pins_[i], scene_.sources[i].values, "sources[" + std::to_string(i) + "].")) return false;
    if (!pins_.empty() && scene_.model != SceneModel::kNone) ringOut_.leastTicks = RoomDecayTicks(pins_.front().get());
    for (size_t i = 0; i < pins_.size(); ++i) {
      const NTSTATUS status = plat::ks::SetState(pins_[i]->pin, KSSTATE_RUN);
      if (!NT_SUCCESS(status)) return Refused(i, "to run its pin (no voice free?)", status);
    }
    return true;
  }

  // The room's record as the listener holds it, where it differs from the
  // one the scene sent (the listener limits its values as it applies them).
  void NoteEnvironmentRecord(SourcePin& first, const GUID& set, ULONG id, const std::vector<uint8_t>& sent) {
    std::vector<uint8_t> held(sent.size());
    if (!NT_SUCCESS(Node3d(first.pin, set, id, first.listener, held.data(), ULONG(held.size()), KSPROPERTY_TYPE_GET)))
      return;
    static constexpr ScenePropertyRow kLevel = {"", 0, ScenePropertyRow::kLevel, 0, 0};
    static constexpr ScenePropertyRow kFloat = {"", 0, ScenePropertyRow::kFloat, 0, 0};
    std::vector<RecordField> fields;
    for (size_t i = 0; I3dl2ListenerFieldName(i) != nullptr && 4 * (i + 1) <= sent.size(); ++i)
      fields.push_back({I3dl2ListenerFieldName(i), I3dl2ListenerFieldIsLevel(i) ? &kLevel : &kFloat, int(4 * i)});
    NoteRecord("'" + o_.file + "': environment", STATUS_SUCCESS, fields, sent, sent, held);
  }

  // How long the room rings after the sources stop, as the listener holds it
  // now: the decay time of its slowest band (an HF ratio above 1 lengthens
  // the highs'). A room's response can fall silent between late echoes for
  // longer than the quiet that ends a ring-out, so it lasts at least this.
  int64_t RoomDecayTicks(SourcePin* first) {
    float decay = 0.0f, ratio = 1.0f;
    auto get = [&](const GUID& set, ULONG id, float* value) {
      return NT_SUCCESS(Node3d(first->pin, set, id, first->listener, value, sizeof *value, KSPROPERTY_TYPE_GET));
    };
    switch (scene_.model) {
      case SceneModel::kEax2:
        if (!get(DSPROPSETID_EAX20_ListenerProperties, DSPROPERTY_EAXLISTENER_DECAYTIME, &decay) ||
            !get(DSPROPSETID_EAX20_ListenerProperties, DSPROPERTY_EAXLISTENER_DECAYHFRATIO, &ratio))
          return 0;
        break;
      case SceneModel::kI3dl2:
        if (!get(DSPROPSETID_I3DL2_ListenerProperties, I3DL2_LISTENER_DECAYTIME, &decay) ||
            !get(DSPROPSETID_I3DL2_ListenerProperties, I3DL2_LISTENER_DECAYHFRATIO, &ratio))
          return 0;
        break;
      case SceneModel::kEax1:
        if (!get(DSPROPSETID_EAX_ReverbProperties, DSPROPERTY_EAX_DECAYTIME, &decay)) return 0;
        break;
      default: return 0;
    }
    return RingOut::LeastTicks(decay, ratio);
  }

  // One request of the DirectSound 3D listener set on a source's listener.
  bool SendListener(SourcePin& p, size_t index, ULONG id, void* value, ULONG bytes, const char* what) {
    const NTSTATUS status = Node3d(p.pin, KSPROPSETID_DirectSound3DListener, id, p.listener, value, bytes);
    return NT_SUCCESS(status) || Refused(index, (std::string("the listener's ") + what).c_str(), status);
  }

  // The listener's values as a batch: each on its own while the listener is
  // deferred, all applied at once when the batch ends.
  bool SendListenerBatch(SourcePin& p, size_t index, KsListenerAll& l) {
    ULONG batch = 1;
    float orientation[6];
    std::memcpy(orientation, l.front, sizeof l.front);
    std::memcpy(orientation + 3, l.top, sizeof l.top);
    if (!SendListener(p, index, 7, &batch, sizeof batch, "batch") ||
        !SendListener(p, index, 1, l.position, sizeof l.position, "position") ||
        !SendListener(p, index, 2, l.velocity, sizeof l.velocity, "velocity") ||
        !SendListener(p, index, 3, orientation, sizeof orientation, "orientation") ||
        !SendListener(p, index, 4, &l.distanceFactor, 4, "distance factor") ||
        !SendListener(p, index, 5, &l.rolloffFactor, 4, "rolloff factor") ||
        !SendListener(p, index, 6, &l.dopplerFactor, 4, "Doppler factor"))
      return false;
    batch = 0;
    return SendListener(p, index, 7, &batch, sizeof batch, "batch's end");
  }

  // Environment values through a pin: EAX 2.0 ones stored with the deferred
  // bit and committed together, as a game's EAX 2.0 does; the others one at
  // a time. `where` names them in a refusal ("sources[0].").
  bool SendValues(SourcePin& p, const std::vector<SceneValue>& values, const std::string& where) {
    if (values.empty()) return true;
    if (values.front().whole) return SendRecord(p, values, where);
    const SceneFamily family = values.front().family;
    const bool deferred = Deferrable(family);
    for (const SceneValue& v : values) {
      uint32_t bits = v.bits;
      const NTSTATUS status =
          Node3d(p.pin, SetOf(family), v.row->id | (deferred ? kEax2Deferred : 0), p.listener, &bits, sizeof bits);
      if (!NT_SUCCESS(status))
        return Fail(1, "'" + o_.file + "': " + where + FamilyKey(family) + "." + v.row->name + ": the driver refused " +
                           ValueText(v) + " (" + StatusName(status) + ")");
    }
    if (!deferred) return true;
    // The commit: the set's id 0 without the deferred bit.
    const NTSTATUS status = Node3d(p.pin, SetOf(family), 0, p.listener, nullptr, 0);
    return NT_SUCCESS(status) ||
           Fail(1, "'" + o_.file + "': " + where + FamilyKey(family) + ": the driver refused the commit (" +
                       StatusName(status) + ")");
  }

  // An object's values as one request of their set's record, over what the
  // driver holds: a game's set-all. The driver judges the values as it
  // judges a game's; a record it refuses for a value (or holds otherwise
  // than sent) is a note, and the scene plays on with what it keeps.
  bool SendRecord(SourcePin& p, const std::vector<SceneValue>& values, const std::string& where) {
    const SceneFamily family = values.front().family;
    const SceneRecord record = RecordOf(values);
    const std::string key = "'" + o_.file + "': " + where + FamilyKey(family);
    std::vector<uint8_t> before(record.bytes), sent, held(record.bytes);
    NTSTATUS status = Node3d(p.pin, SetOf(family), record.id, p.listener, before.data(), record.bytes, KSPROPERTY_TYPE_GET);
    if (!NT_SUCCESS(status)) return Fail(1, key + ": the driver refused to read its record (" + StatusName(status) + ")");
    sent = before;
    for (const SceneValue& v : values) std::memcpy(sent.data() + OffsetIn(record, *v.row), &v.bits, 4);
    std::vector<uint8_t> copy = sent;
    const NTSTATUS set = Node3d(p.pin, SetOf(family), record.id, p.listener, copy.data(), record.bytes);
    // A refusal of anything but a value is the scene's end, as any other.
    if (!NT_SUCCESS(set) && !ValueRefused(set))
      return Fail(1, key + ": the driver refused the record (" + StatusName(set) + ")");
    status = Node3d(p.pin, SetOf(family), record.id, p.listener, held.data(), record.bytes, KSPROPERTY_TYPE_GET);
    if (!NT_SUCCESS(status)) return Fail(1, key + ": the driver refused to read its record (" + StatusName(status) + ")");
    std::vector<RecordField> fields;
    for (const ScenePropertyRow* row : RecordRows(family, record)) fields.push_back({row->name, row, OffsetIn(record, *row)});
    NoteRecord(key, set, fields, before, sent, held);
    return true;
  }

  // The driver's answer to a value out of its range: the engine's
  // E_INVALIDARG, as the property path passes it on, or the KS status.
  static bool ValueRefused(NTSTATUS status) {
    return status == NTSTATUS(E_INVALIDARG) || status == STATUS_INVALID_PARAMETER;
  }
  static std::string RefusalName(NTSTATUS status) {
    return status == NTSTATUS(E_INVALIDARG) ? "E_INVALIDARG" : StatusName(status);
  }

  struct RecordField {
    const char* name;
    const ScenePropertyRow* row;  // how its word reads
    int offset;
  };

  // Says what the driver made of a record: refused, the fields it changes
  // as the driver holds them; taken, those it holds otherwise than sent.
  static void NoteRecord(const std::string& key, NTSTATUS status, const std::vector<RecordField>& fields,
                         const std::vector<uint8_t>& before, const std::vector<uint8_t>& sent,
                         const std::vector<uint8_t>& held) {
    std::string list;
    for (const RecordField& f : fields) {
      uint32_t b, s, h;
      std::memcpy(&b, before.data() + f.offset, 4);
      std::memcpy(&s, sent.data() + f.offset, 4);
      std::memcpy(&h, held.data() + f.offset, 4);
      if (h == s && (NT_SUCCESS(status) || s == b)) continue;
      list += (list.empty() ? "" : ", ") + std::string(f.name) + " " + WordText(*f.row, h) +
              (h != s ? " (not " + WordText(*f.row, s) + ")" : NT_SUCCESS(status) ? "" : " (as sent)");
    }
    if (NT_SUCCESS(status) && list.empty()) return;
    const std::string what = NT_SUCCESS(status) ? ": the driver took the record and holds "
                                                : ": the driver refused the record (" + RefusalName(status) + ") and holds ";
    std::fprintf(stderr, "kt540: note: %s%s%s\n", key.c_str(), what.c_str(), list.empty() ? "what it held" : list.c_str());
  }

  // What the keyframes change at the scene's time `t`, each once.
  bool Change(double t) {
    for (size_t i = 0; i < pins_.size(); ++i) {
      SourcePin& p = *pins_[i];
      const auto& changes = scene_.sources[i].changes;
      for (; p.change < changes.size() && changes[p.change].t <= t; ++p.change) {
        const SceneChange& c = changes[p.change];
        if (c.mode) {
          ULONG mode = *c.mode;
          const NTSTATUS status = Node3d(p.pin, KSPROPSETID_DirectSound3DBuffer, 8, p.listener, &mode, sizeof mode);
          if (!NT_SUCCESS(status)) return Refused(i, "a keyframe's mode", status);
        }
        std::ostringstream where;
        where << "sources[" << i << "].keyframes (t = " << c.t << ").";
        if (!SendValues(p, c.values, where.str())) return false;
      }
    }
    for (; listenerChange_ < scene_.listenerChanges.size() && scene_.listenerChanges[listenerChange_].t <= t;
         ++listenerChange_) {
      const SceneListenerChange& c = scene_.listenerChanges[listenerChange_];
      // Every source's listener takes the factors, in a batch when the
      // listener's values are deferred.
      for (size_t i = 0; i < pins_.size(); ++i) {
        SourcePin& p = *pins_[i];
        ULONG batch = 1;
        if (scene_.listenerDeferred && !SendListener(p, i, 7, &batch, sizeof batch, "batch")) return false;
        float v;
        if (c.distanceFactor && !SendListener(p, i, 4, &(v = *c.distanceFactor), 4, "distance factor")) return false;
        if (c.rolloffFactor && !SendListener(p, i, 5, &(v = *c.rolloffFactor), 4, "rolloff factor")) return false;
        if (c.dopplerFactor && !SendListener(p, i, 6, &(v = *c.dopplerFactor), 4, "Doppler factor")) return false;
        batch = 0;
        if (scene_.listenerDeferred && !SendListener(p, i, 7, &batch, sizeof batch, "batch's end")) return false;
      }
      std::ostringstream where;
      where << "listener.keyframes (t = " << c.t << ").";
      if (!pins_.empty() && !SendValues(*pins_.front(), c.values, where.str())) return false;
    }
    return true;
  }

  // Each source's keyframe position at the scene's time, sent when it moved.
  bool Move(double t) {
    for (size_t i = 0; i < pins_.size(); ++i) {
      const SceneSource& s = scene_.sources[i];
      if (s.keyframes.empty()) continue;
      std::array<float, 3> at = ScenePositionAt(s, t, pins_[i]->keyframe);
      if (at == pins_[i]->sent) continue;
      const NTSTATUS status = Node3d(pins_[i]->pin, KSPROPSETID_DirectSound3DBuffer, 1, pins_[i]->listener, at.data(),
                                     ULONG(sizeof(float) * 3), KSPROPERTY_TYPE_SET, &pins_[i]->move);
      if (!NT_SUCCESS(status)) return Refused(i, "a keyframe position", status);
      pins_[i]->sent = at;
      ++result_.updates;
    }
    return true;
  }

  bool Play() {
    plat::Machine& m = session_->machine();
    const int64_t t0 = m.Now();
    const int64_t sceneTicks = int64_t(scene_.seconds * plat::kTicksPerSecond);
    wall0_ = Clock::now();
    progress_.Start();
    int64_t endedAt = -1, stoppedAt = -1;
    for (;;) {
      // The sources have ended and their last data has played: their pins
      // stop, as a game stops its buffers, and the room's reverb rings out
      // until the device plays silence.
      if (endedAt >= 0 && stoppedAt < 0 && m.Now() - endedAt >= kDrainTicks) {
        for (size_t i = 0; i < pins_.size(); ++i) {
          const NTSTATUS status = plat::ks::SetState(pins_[i]->pin, KSSTATE_PAUSE);
          if (!NT_SUCCESS(status)) return Refused(i, "to stop its pin", status);
        }
        stoppedAt = m.Now();
      }
      if (stoppedAt >= 0 && ringOut_.Done(m.Now() - stoppedAt, watch_.get())) break;
      const double t = double(m.Now() - t0) / plat::kTicksPerSecond;
      if (endedAt < 0 && (!Change(t) || !Move(t))) return false;
      bool pending = false;
      for (size_t i = 0; i < pins_.size(); ++i) {
        SourcePin& p = *pins_[i];
        // A source is fed while the scene's time runs, as a game feeds a
        // stream: one whose pitch the Doppler shift raises reads faster.
        if (t >= scene_.seconds) p.ended = true;
        for (size_t r = 0; r < kRequests; ++r) {
          if (!p.requests[r].Done()) {
            pending = true;
            continue;
          }
          if (p.inFlight[r]) {
            p.inFlight[r] = false;
            const NTSTATUS done = p.requests[r].Status();
            if (!NT_SUCCESS(done)) return Refused(i, "its data", done);
          }
          if (p.ended) continue;
          const size_t chunk = p.buffers[r].size() / p.format.nBlockAlign;
          const size_t got = p.input->Read(p.buffers[r].data(), chunk);
          if (got == 0) {
            p.ended = p.endedEarly = true;
            continue;
          }
          p.frames += got;
          const NTSTATUS status = p.requests[r].Write(p.pin, p.buffers[r].data(), ULONG(got * p.format.nBlockAlign));
          if (status != STATUS_PENDING && !NT_SUCCESS(status)) return Refused(i, "its data", status);
          p.inFlight[r] = true;
          pending = true;
        }
      }
      const bool allEnded = std::all_of(pins_.begin(), pins_.end(), [](const auto& p) { return p->ended; });
      if ((allEnded && !pending) || (m.Now() - t0 > sceneTicks + kDrainTicks)) {
        if (endedAt < 0) endedAt = m.Now();
      }
      m.RunFor(kStepTicks);
      if (o_.meters) meters_.Poll(m.Now());
      // Ended early, the run keeps what the device played until then.
      if (StopSignal()) {
        if (o_.meters) result_.facts["meters"] = meters_.Json();
        return Fail(StopExitCode(), "stopped by " + StopSignalName() + KeepWhatArrived(chip_, sink_, out_, "the device played"));
      }
      if (!session_->deviceConnected())
        return Fail(1, "the device went away (unplugged?)" + KeepWhatArrived(chip_, sink_, out_, "the device played"));
      progress_.Show("playing", std::min(t, scene_.seconds), scene_.seconds);
    }
    result_.virtualSeconds = double(m.Now() - t0) / plat::kTicksPerSecond;
    result_.wallSeconds = std::chrono::duration<double>(Clock::now() - wall0_).count();
    progress_.End();
    return true;
  }

  void Finish() {
    std::string error;
    if (!CloseDeviceSink(chip_, sink_, error)) return void(Fail(1, error));
    if (out_.prepared() && !out_.Commit(error)) return void(Fail(1, error));
    const std::string where = out_.path().empty() ? "not kept (give --out)" : "in " + out_.path().string();
    // Sources whose files all ended before the scene's time: the scene
    // lasted as long as the longest of them.
    double played = 0;
    bool early = !pins_.empty();
    for (const auto& p : pins_) {
      early = early && p->endedEarly;
      if (p->format.nSamplesPerSec) played = std::max(played, double(p->frames) / p->format.nSamplesPerSec);
    }
    played = early ? std::min(played, scene_.seconds) : scene_.seconds;
    char length[96];
    if (played < scene_.seconds)
      std::snprintf(length, sizeof length, "%.3f s (the sources' files ended; the scene gives %.3f s)", played,
                    scene_.seconds);
    else
      std::snprintf(length, sizeof length, "%.3f s", scene_.seconds);
    char text[640];
    std::snprintf(text, sizeof text,
                  "scene '%s': %zu 3D sources for %s, %llu keyframe positions sent; %.3f s virtual in %.3f s "
                  "wall, %.0fx real time; device output %s.\n",
                  o_.file.c_str(), pins_.size(), length, static_cast<unsigned long long>(result_.updates),
                  result_.virtualSeconds, result_.wallSeconds,
                  result_.wallSeconds > 0 ? result_.virtualSeconds / result_.wallSeconds : 0.0, where.c_str());
    result_.summary = text + meters_.Text();
    nlohmann::json& j = result_.facts;
    j["pin"] = "3D render pins";
    j["sources"] = pins_.size();
    j["seconds"] = played;
    j["scene_seconds"] = scene_.seconds;
    j["keyframe_positions"] = result_.updates;
    j["virtual_seconds"] = result_.virtualSeconds;
    j["wall_seconds"] = result_.wallSeconds;
    j["device"] = {{"model", session_->stateDevice()}};
    if (chip_) {
      const sim::IsoEndpoint& ep = chip_->renderEndpoint();
      j["device"]["format"] = ep.format().ToString();
      j["device"]["frames_received"] = ep.counters().frames;
    }
    j["out"] = out_.path().empty() ? nlohmann::json(nullptr) : nlohmann::json(out_.path().string());
    if (o_.meters) j["meters"] = meters_.Json();
  }

  void Release() override {
    if (session_)
      for (auto& p : pins_) {
        p->move.Release();
        CloseStreamingPin(session_->machine(), &p->pin, p->requests);
      }
    pins_.clear();
    meters_.Close();
    if (filter_) plat::ks::CloseHandle(filter_), filter_ = nullptr;
    if (chip_) chip_->SetRenderSink(nullptr);
  }

  LevelMeters meters_;
  Scene scene_;
  OutputFile out_;
  std::shared_ptr<sim::WavSink> sink_;
  std::shared_ptr<QuietWatch> watch_;
  RingOut ringOut_;  // its least: the room's decay time
  HANDLE filter_ = nullptr;
  ULONG node3d_ = ~0u;
  size_t listenerChange_ = 0;  // the listener's next change to send
  std::vector<std::unique_ptr<SourcePin>> pins_;
  Clock::time_point wall0_;
};

}  // namespace


std::array<float, 3> ScenePositionAt(const SceneSource& source, double t) {
  size_t cursor = 0;
  return ScenePositionAt(source, t, cursor);
}

std::array<float, 3> ScenePositionAt(const SceneSource& source, double t, size_t& cursor) {
  const auto& k = source.keyframes;
  if (k.empty()) return source.position;
  size_t i = cursor;
  // While the time rises the last keyframe found is at most a step behind:
  // `t` lies past it and, the next keyframe or the one after at or past `t`,
  // before the last. The list's ends are then not looked at, which with a
  // keyframe every few milliseconds lie far apart in memory (a scene moves
  // dozens of sources each step).
  if (i >= 1 && i < k.size() && k[i - 1].t < t) {
    if (k[i].t < t && i + 1 < k.size()) ++i;
    if (!(t <= k[i].t && (t < k[i].t || (i + 1 < k.size() && t < k[i + 1].t)))) i = 0;
  } else {
    i = 0;
  }
  if (i == 0) {
    if (t <= k.front().t) return k.front().position;
    if (t >= k.back().t) return k.back().position;
    // The first keyframe at or after `t`: the search goes on from the last
    // one found while the time rises, and starts again when it went back.
    i = cursor;
    if (i < 1 || i >= k.size() || !(k[i - 1].t < t)) i = 1;
    while (k[i].t < t) ++i;
  }
  cursor = i;
  const double w = (t - k[i - 1].t) / (k[i].t - k[i - 1].t);
  std::array<float, 3> p{};
  for (int c = 0; c < 3; ++c) p[c] = float(k[i - 1].position[c] + w * (k[i].position[c] - k[i - 1].position[c]));
  return p;
}

std::string SceneExampleText() {
  return R"({
  "seconds": 2,
  "listener": {"position": [0, 0, 0], "orientation": [0, 0, 1, 0, 1, 0], "velocity": [0, 0, 0],
               "doppler_factor": 1},
  "environment": "living-room",
  "sources": [
    {
      "file": "test-signal.wav",
      "position": [-4, 0, 2],
      "velocity": [4, 0, 0],
      "min_distance": 1, "max_distance": 100, "rolloff": 1,
      "cone": {"inside": 360, "outside": 360, "outside_volume": 0},
      "keyframes": [{"t": 0, "position": [-4, 0, 2]}, {"t": 1, "eax": {"obstruction": -2000}},
                    {"t": 2, "position": [4, 0, 2]}]
    },
    {
      "file": "test-signal.wav",
      "position": [0, 0, -3],
      "min_distance": 1, "max_distance": 50, "rolloff": 2,
      "eax": {"occlusion": -3000, "occlusion_lf_ratio": 0.25}
    }
  ]
}
)";
}

SceneResult RunScene(const Options& o, FILE* progress) { return ScenePlay(o, progress).Run(); }

}  // namespace host
