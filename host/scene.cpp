#include "scene.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "driverplay.h"
#include "environmentsets.h"
#include "ksclient.h"
#include "machine.h"
#include "meters.h"
#include "sceneenvironment.h"
#include "scheduler.h"
#include "session.h"
#include "signals.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A key as one step of a JSON pointer.
std::string EscapeKey(const std::string& key) {
  std::string out;
  for (char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return out;
}

// --- Where each key of the scene stands -------------------------------------------------------

// The library's events carry no positions: each key and string is found in
// the text from where the previous one ended, which gives the line of every
// key in order. A JSON pointer ("/sources/2/position") maps to its key's line;
// an array element to the line of its first key.
class KeyLines : public json::json_sax_t {
 public:
  explicit KeyLines(const std::string& text) : text_(text) {}

  int LineOf(std::string pointer) const {
    for (;;) {
      auto it = lines_.find(pointer);
      if (it != lines_.end()) return it->second;
      const size_t slash = pointer.rfind('/');
      if (slash == std::string::npos || pointer.empty()) return 1;
      pointer.resize(slash);
    }
  }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& s) override {
    Find(json(s).dump());
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    Enter(false);
    return true;
  }
  bool key(string_t& k) override {
    const int line = Find(json(k).dump());
    path_.back().key = EscapeKey(k);
    const std::string at = Pointer();
    lines_.emplace(at, line);
    // The container an object belongs to takes the line of its first key.
    std::string up = at.substr(0, at.rfind('/'));
    lines_.emplace(up, line);
    return true;
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    Enter(true);
    return true;
  }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool array;
    size_t index;
    std::string key;
  };
  std::string Pointer() const {
    std::string p;
    for (const Level& l : path_) p += "/" + (l.array ? std::to_string(l.index) : l.key);
    return p;
  }
  void Enter(bool array) {
    if (!path_.empty() && path_.back().array) path_.back().key = std::to_string(path_.back().index);
    path_.push_back({array, 0, ""});
  }
  bool Leave() {
    path_.pop_back();
    return Value();
  }
  // A value ends an array element.
  bool Value() {
    if (!path_.empty() && path_.back().array) ++path_.back().index;
    return true;
  }
  int Find(const std::string& quoted) {
    const size_t at = text_.find(quoted, cursor_);
    if (at == std::string::npos) return LineAt(cursor_);
    cursor_ = at + quoted.size();
    return LineAt(at);
  }
  int LineAt(size_t offset) const {
    return 1 + int(std::count(text_.begin(), text_.begin() + std::min(offset, text_.size()), '\n'));
  }

  const std::string& text_;
  size_t cursor_ = 0;
  std::vector<Level> path_;
  std::map<std::string, int> lines_;
};

// A scene's faults, each one line: "NAME:LINE: KEY: what is wrong".
struct SceneError {
  std::string pointer;
  std::string message;
};

std::string KeyName(const std::string& pointer) {
  // "/sources/2/position" reads sources[2].position.
  std::string out;
  size_t at = 1;
  while (at <= pointer.size() && !pointer.empty()) {
    size_t next = pointer.find('/', at);
    if (next == std::string::npos) next = pointer.size();
    const std::string part = pointer.substr(at, next - at);
    const bool index = !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit);
    out += index ? "[" + part + "]" : (out.empty() ? "" : ".") + part;
    at = next + 1;
  }
  return out.empty() ? "the scene" : out;
}

class SceneReader {
 public:
  explicit SceneReader(const json& root) : root_(root) {}

  std::optional<Scene> Read(SceneError& error) {
    try {
      Scene s;
      Object(root_, "", {"seconds", "listener", "sources", "environment"});
      s.seconds = Number(Need(root_, "", "seconds"), "/seconds", 0, 3600, false);
      if (root_.contains("listener")) {
        const json& l = root_["listener"];
        Object(l, "/listener", {"position", "orientation", "velocity"});
        if (l.contains("position")) s.listenerPosition = Vector<3>(l["position"], "/listener/position");
        if (l.contains("velocity")) s.listenerVelocity = Vector<3>(l["velocity"], "/listener/velocity");
        if (l.contains("orientation")) {
          s.listenerOrientation = Vector<6>(l["orientation"], "/listener/orientation");
          const auto& o = s.listenerOrientation;
          if (o[0] == 0 && o[1] == 0 && o[2] == 0) Throw("/listener/orientation", "the front vector is zero");
          if (o[3] == 0 && o[4] == 0 && o[5] == 0) Throw("/listener/orientation", "the top vector is zero");
        }
      }
      const json& sources = Need(root_, "", "sources");
      if (!sources.is_array() || sources.empty()) Throw("/sources", "needs a list of at least one source");
      for (size_t i = 0; i < sources.size(); ++i) s.sources.push_back(Source(sources[i], "/sources/" + std::to_string(i)));
      if (root_.contains("environment")) s.environment = root_["environment"].dump();
      return s;
    } catch (const SceneError& e) {
      error = e;
      return std::nullopt;
    }
  }

 private:
  [[noreturn]] static void Throw(const std::string& pointer, const std::string& message) {
    throw SceneError{pointer, message};
  }
  static void Object(const json& j, const std::string& at, std::initializer_list<const char*> keys) {
    if (!j.is_object()) Throw(at, "needs an object {...}");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; })) {
        std::string known;
        for (const char* k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
        Throw(at + "/" + EscapeKey(it.key()), "is not a key here (known: " + known + ")");
      }
    }
  }
  static const json& Need(const json& j, const std::string& at, const char* key) {
    if (!j.contains(key)) Throw(at.empty() ? "" : at, std::string("needs the key '") + key + "'");
    return j[key];
  }
  // A finite number that a 32-bit float holds, within [low, high] (low
  // itself refused when `lowIncluded` is false).
  static double Number(const json& j, const std::string& at, double low, double high, bool lowIncluded = true) {
    if (!j.is_number()) Throw(at, "needs a number");
    const double v = j.get<double>();
    if (!std::isfinite(v) || !std::isfinite(float(v))) Throw(at, "needs a finite number");
    if (v < low || (!lowIncluded && v == low) || v > high) {
      std::ostringstream text;
      text << "needs a number " << (lowIncluded ? "from " : "more than ") << low << (lowIncluded ? " to " : " and at most ")
           << high << ", not " << j.dump();
      Throw(at, text.str());
    }
    return v;
  }
  template <size_t N>
  static std::array<float, N> Vector(const json& j, const std::string& at) {
    if (!j.is_array() || j.size() != N) Throw(at, "needs a list of " + std::to_string(N) + " numbers");
    std::array<float, N> v{};
    for (size_t i = 0; i < N; ++i) v[i] = float(Number(j[i], at + "/" + std::to_string(i), -1e6, 1e6));
    return v;
  }
  static SceneSource Source(const json& j, const std::string& at) {
    Object(j, at, {"file", "position", "velocity", "min_distance", "max_distance", "rolloff", "cone", "keyframes"});
    SceneSource s;
    const json& file = Need(j, at, "file");
    if (!file.is_string() || file.get<std::string>().empty()) Throw(at + "/file", "needs the name of a sound file");
    s.file = file.get<std::string>();
    if (j.contains("position")) s.position = Vector<3>(j["position"], at + "/position");
    if (j.contains("velocity")) s.velocity = Vector<3>(j["velocity"], at + "/velocity");
    if (j.contains("min_distance")) s.minDistance = float(Number(j["min_distance"], at + "/min_distance", 0, 1e9, false));
    if (j.contains("max_distance")) s.maxDistance = float(Number(j["max_distance"], at + "/max_distance", 0, 1e9, false));
    if (j.contains("rolloff")) s.rolloff = float(Number(j["rolloff"], at + "/rolloff", 0, 10));
    if (j.contains("cone")) {
      const json& c = j["cone"];
      Object(c, at + "/cone", {"inside", "outside", "outside_volume"});
      if (c.contains("inside")) s.coneInside = uint32_t(Number(c["inside"], at + "/cone/inside", 0, 360));
      if (c.contains("outside")) s.coneOutside = uint32_t(Number(c["outside"], at + "/cone/outside", 0, 360));
      if (c.contains("outside_volume"))
        s.coneOutsideVolume = int32_t(Number(c["outside_volume"], at + "/cone/outside_volume", -10000, 0));
      if (s.coneInside > s.coneOutside) Throw(at + "/cone", "the inside angle is wider than the outside one");
    }
    if (j.contains("keyframes")) {
      const json& k = j["keyframes"];
      if (!k.is_array()) Throw(at + "/keyframes", "needs a list of {t, position}");
      for (size_t i = 0; i < k.size(); ++i) {
        const std::string here = at + "/keyframes/" + std::to_string(i);
        Object(k[i], here, {"t", "position"});
        SceneKeyframe f;
        f.t = Number(Need(k[i], here, "t"), here + "/t", 0, 3600);
        f.position = Vector<3>(Need(k[i], here, "position"), here + "/position");
        if (!s.keyframes.empty() && f.t <= s.keyframes.back().t) Throw(here + "/t", "keyframe times must rise");
        s.keyframes.push_back(f);
      }
    }
    return s;
  }

  const json& root_;
};

// --- Playing the scene ------------------------------------------------------------------------

constexpr const char16_t* kWaveFilter = u"AA_Wave";
constexpr ULONG kRequestMs = 10;
constexpr size_t kRequests = 4;
constexpr int64_t kStepTicks = kRequestMs * plat::kTicksPerMs;
constexpr int64_t kDrainTicks = 300 * plat::kTicksPerMs;
// The longest reverb tail (20 s at an HF ratio of 2.0, a quarter more) and
// the silence that ends it.
constexpr int64_t kMostRingOutTicks = 60 * plat::kTicksPerSecond;
constexpr double kQuietSeconds = 0.1;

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

// What the device plays, passed on to the output file, with the length of
// the digital silence it ends in: the scene waits on it for the room's
// reverb to ring out.
class QuietWatch : public sim::AudioSink {
 public:
  explicit QuietWatch(std::shared_ptr<sim::AudioSink> out) : out_(std::move(out)) {}
  void Write(const sim::PcmFormat& format, std::span<const uint8_t> frames) override {
    out_->Write(format, frames);
    rate_ = format.rate;
    const size_t frameBytes = format.FrameBytes();
    if (frameBytes == 0) return;
    size_t end = frames.size();
    while (end >= frameBytes && std::all_of(frames.begin() + long(end - frameBytes), frames.begin() + long(end),
                                            [](uint8_t b) { return b == 0; })) {
      end -= frameBytes;
    }
    quiet_ = end == 0 ? quiet_ + frames.size() / frameBytes : (frames.size() - end) / frameBytes;
  }
  void Gap(const sim::PcmFormat& format, size_t frames) override {
    out_->Gap(format, frames);
    quiet_ += frames;
  }
  // Seconds of silence at the end of what was played.
  double QuietSeconds() const { return rate_ ? double(quiet_) / rate_ : 0; }

 private:
  std::shared_ptr<sim::AudioSink> out_;
  uint64_t quiet_ = 0;
  uint32_t rate_ = 0;
};

struct SourcePin {
  std::unique_ptr<InputFile> input;
  WAVEFORMATEX format{};
  HANDLE pin = nullptr;
  ULONG listener = 0;
  std::array<plat::ks::StreamRequest, kRequests> requests;
  std::array<std::vector<uint8_t>, kRequests> buffers;
  std::array<bool, kRequests> inFlight{};
  bool ended = false;
  std::array<float, 3> sent{};
};

class ScenePlay {
 public:
  ScenePlay(const Options& o, FILE* progress) : o_(o), progress_(progress), progressFile_(progress) {}

  SceneResult Run() {
    Execute();
    Teardown();
    result_.FailOnProblems(problems_);
    return result_;
  }

 private:
  bool Fail(int code, std::string error) { return result_.Fail(code, std::move(error)); }

  void Execute() {
    std::string error;
    std::string text;
    if (!ReadWholeFile(o_.file, text, error))
      return void(Fail(StopSignal() ? StopExitCode() : 2, "'" + o_.file + "' " + error));
    auto scene = ParseScene(text, o_.file, error);
    if (!scene) return void(Fail(2, error));
    scene_ = std::move(*scene);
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
    if (!scene_.environment.empty()) {
      const std::string refused = ApplySceneEnvironment(json::parse(scene_.environment),
                                                        [](const GUID&, ULONG, const void*, ULONG) { return std::string(); });
      if (!refused.empty()) return void(Fail(2, "'" + o_.file + "': " + refused));
    }
    if (!o_.out.empty() && !out_.Prepare("--out", o_.out, error)) return void(Fail(2, error));
    session_ = std::make_unique<Session>(o_, error);
    if (!error.empty()) return void(Fail(session_->busy() ? 1 : 2, error));
    chip_ = session_->chip();
    if (chip_ && out_.prepared()) {
      sink_ = std::make_shared<sim::WavSink>(out_.TakeOutput());
      watch_ = std::make_shared<QuietWatch>(sink_);
      chip_->SetRenderSink(watch_);
    }
    const NTSTATUS status = session_->StartDriver();
    if (!session_->loadError().empty()) return void(Fail(1, session_->loadError()));
    if (!NT_SUCCESS(status)) return void(Fail(1, "the driver did not start the device (status " + Status(status) + ")"));
    if (o_.meters && !meters_.Open(session_->fdo(), progressFile_, error)) return void(Fail(1, error));
    if (!OpenFilter() || !OpenSources() || !Play()) return;
    Finish();
  }

  bool OpenFilter() {
    NTSTATUS status = plat::ks::OpenFilter(session_->fdo(), kWaveFilter, &filter_);
    if (!NT_SUCCESS(status)) {
      filter_ = nullptr;
      return Fail(1, "the wave filter \"AA_Wave\" cannot be opened (status " + Status(status) + ")");
    }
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
                  ULONG verb = KSPROPERTY_TYPE_SET) {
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
    return plat::ks::Property(pin, &request, sizeof request, value, bytes, &returned);
  }

  bool Refused(size_t index, const char* what, NTSTATUS status) {
    return Fail(1, "source " + std::to_string(index) + " ('" + scene_.sources[index].file + "'): the driver refused " +
                       what + " (status " + Status(status) + ")");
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
      l.distanceFactor = 1.0f, l.rolloffFactor = s.rolloff, l.dopplerFactor = 1.0f;
      status = Node3d(p->pin, KSPROPSETID_DirectSound3DListener, 0, p->listener, &l, sizeof l);
      if (!NT_SUCCESS(status)) return Refused(i, "the listener's values", status);
      KsBufferAll b{};
      p->sent = ScenePositionAt(s, 0);
      std::memcpy(b.position, p->sent.data(), sizeof b.position);
      std::memcpy(b.velocity, s.velocity.data(), sizeof b.velocity);
      b.insideAngle = s.coneInside, b.outsideAngle = s.coneOutside;
      // The cone faces the listener's position from the source's first place.
      float toward[3] = {scene_.listenerPosition[0] - p->sent[0], scene_.listenerPosition[1] - p->sent[1],
                         scene_.listenerPosition[2] - p->sent[2]};
      if (toward[0] == 0 && toward[1] == 0 && toward[2] == 0) toward[2] = 1;
      std::memcpy(b.coneOrientation, toward, sizeof toward);
      b.outsideVolume = s.coneOutsideVolume;
      b.minDistance = s.minDistance, b.maxDistance = s.maxDistance, b.mode = 0;
      status = Node3d(p->pin, KSPROPSETID_DirectSound3DBuffer, 0, p->listener, &b, sizeof b);
      if (!NT_SUCCESS(status)) return Refused(i, "the source's 3D values", status);
      const size_t chunk = std::max<size_t>(1, size_t(p->format.nSamplesPerSec) * kRequestMs / 1000);
      for (auto& buffer : p->buffers) buffer.assign(chunk * p->format.nBlockAlign, 0);
      pins_.push_back(std::move(p));
    }
    // The room, through the first source's pin before the sources play: the
    // environment is the engine's one listener's, whichever buffer sets it.
    if (!scene_.environment.empty() && !pins_.empty()) {
      SourcePin* first = pins_.front().get();
      const std::string refused = ApplySceneEnvironment(
          json::parse(scene_.environment), [&](const GUID& set, ULONG id, const void* value, ULONG bytes) {
            std::vector<uint8_t> copy(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + bytes);
            const NTSTATUS status = Node3d(first->pin, set, id, first->listener, copy.data(), bytes);
            return NT_SUCCESS(status) ? std::string() : "the driver refused it (status " + Status(status) + ")";
          });
      if (!refused.empty()) return Fail(2, "'" + o_.file + "': " + refused);
      ringOutTicks_ = RoomDecayTicks(first);
    }
    for (size_t i = 0; i < pins_.size(); ++i) {
      const NTSTATUS status = plat::ks::SetState(pins_[i]->pin, KSSTATE_RUN);
      if (!NT_SUCCESS(status)) return Refused(i, "to run its pin (no voice free?)", status);
    }
    return true;
  }

  // How long the room rings after the sources stop, as the listener holds it
  // now: the decay time of its slowest band (an HF ratio above 1 lengthens
  // the highs'). A room's response can fall silent between late echoes for
  // longer than the quiet that ends a ring-out, so it lasts at least this.
  int64_t RoomDecayTicks(SourcePin* first) {
    const bool preset = json::parse(scene_.environment).is_string();
    const GUID& set = preset ? DSPROPSETID_EAX20_ListenerProperties : DSPROPSETID_I3DL2_ListenerProperties;
    float decay = 0.0f, ratio = 1.0f;
    if (!NT_SUCCESS(Node3d(first->pin, set, preset ? ULONG(DSPROPERTY_EAXLISTENER_DECAYTIME) : ULONG(I3DL2_LISTENER_DECAYTIME),
                           first->listener, &decay, sizeof decay, KSPROPERTY_TYPE_GET)) ||
        !NT_SUCCESS(Node3d(first->pin, set,
                           preset ? ULONG(DSPROPERTY_EAXLISTENER_DECAYHFRATIO) : ULONG(I3DL2_LISTENER_DECAYHFRATIO),
                           first->listener, &ratio, sizeof ratio, KSPROPERTY_TYPE_GET))) {
      return 0;
    }
    const double seconds = double(decay) * std::max(1.0, double(ratio));
    return std::isfinite(seconds) && seconds > 0.0 ? std::min(int64_t(seconds * plat::kTicksPerSecond), kMostRingOutTicks) : 0;
  }

  // Each source's keyframe position at the scene's time, sent when it moved.
  bool Move(double t) {
    for (size_t i = 0; i < pins_.size(); ++i) {
      const SceneSource& s = scene_.sources[i];
      if (s.keyframes.empty()) continue;
      std::array<float, 3> at = ScenePositionAt(s, t);
      if (at == pins_[i]->sent) continue;
      const NTSTATUS status = Node3d(pins_[i]->pin, KSPROPSETID_DirectSound3DBuffer, 1, pins_[i]->listener, at.data(),
                                     ULONG(sizeof(float) * 3));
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
      if (stoppedAt >= 0 && ((m.Now() - stoppedAt >= ringOutTicks_ && (!watch_ || watch_->QuietSeconds() >= kQuietSeconds)) ||
                             m.Now() - stoppedAt >= kMostRingOutTicks)) {
        break;
      }
      const double t = double(m.Now() - t0) / plat::kTicksPerSecond;
      if (endedAt < 0 && !Move(t)) return false;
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
            p.ended = true;
            continue;
          }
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
      if (StopSignal())
        return Fail(StopExitCode(), "stopped by " + StopSignalName() + KeepWhatArrived(chip_, sink_, out_, "the device played"));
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
    char text[512];
    std::snprintf(text, sizeof text,
                  "scene '%s': %zu 3D sources for %.3f s, %llu keyframe positions sent; %.3f s virtual in %.3f s "
                  "wall, %.0fx real time; device output %s.\n",
                  o_.file.c_str(), pins_.size(), scene_.seconds, static_cast<unsigned long long>(result_.updates),
                  result_.virtualSeconds, result_.wallSeconds,
                  result_.wallSeconds > 0 ? result_.virtualSeconds / result_.wallSeconds : 0.0, where.c_str());
    result_.summary = text + meters_.Text();
  }

  void Teardown() {
    if (session_)
      for (auto& p : pins_) CloseStreamingPin(session_->machine(), &p->pin, p->requests);
    pins_.clear();
    meters_.Close();
    if (filter_) plat::ks::CloseHandle(filter_), filter_ = nullptr;
    if (chip_) chip_->SetRenderSink(nullptr);
    if (session_) problems_ = session_->Finish();
  }

  const Options& o_;
  ProgressLine progress_;
  FILE* progressFile_;
  LevelMeters meters_;
  SceneResult result_;
  std::vector<std::string> problems_;
  Scene scene_;
  OutputFile out_;
  std::unique_ptr<Session> session_;
  sim::families::ChipDevice* chip_ = nullptr;
  std::shared_ptr<sim::WavSink> sink_;
  std::shared_ptr<QuietWatch> watch_;
  int64_t ringOutTicks_ = 0;  // the least ring-out: the room's decay time
  HANDLE filter_ = nullptr;
  ULONG node3d_ = ~0u;
  std::vector<std::unique_ptr<SourcePin>> pins_;
  Clock::time_point wall0_;
};

}  // namespace

std::optional<Scene> ParseScene(const std::string& text, const std::string& name, std::string& error) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    const size_t at = std::min<size_t>(e.byte, text.size());
    const int line = 1 + int(std::count(text.begin(), text.begin() + (at ? at - 1 : 0), '\n'));
    std::string what = e.what();
    const size_t cut = what.find("syntax error");
    error = name + ":" + std::to_string(line) + ": not JSON: " + (cut != std::string::npos ? what.substr(cut) : what);
    return std::nullopt;
  } catch (const json::exception& e) {
    // A number past the range of a double: the library names its text.
    std::string what = e.what();
    const size_t open = what.find('\''), close = what.rfind('\'');
    const std::string token = open != std::string::npos && close > open ? what.substr(open + 1, close - open - 1) : "";
    const size_t at = token.empty() ? std::string::npos : text.find(token);
    const int line = at == std::string::npos ? 1 : 1 + int(std::count(text.begin(), text.begin() + at, '\n'));
    error = name + ":" + std::to_string(line) + ": a number out of range" + (token.empty() ? "" : ": " + token);
    return std::nullopt;
  }
  SceneError fault;
  auto scene = SceneReader(root).Read(fault);
  if (!scene) {
    KeyLines lines(text);
    json::sax_parse(text, &lines);
    error = name + ":" + std::to_string(lines.LineOf(fault.pointer)) + ": " + KeyName(fault.pointer) + ": " +
            fault.message;
  }
  return scene;
}

std::array<float, 3> ScenePositionAt(const SceneSource& source, double t) {
  const auto& k = source.keyframes;
  if (k.empty()) return source.position;
  if (t <= k.front().t) return k.front().position;
  if (t >= k.back().t) return k.back().position;
  size_t i = 1;
  while (k[i].t < t) ++i;
  const double w = (t - k[i - 1].t) / (k[i].t - k[i - 1].t);
  std::array<float, 3> p{};
  for (int c = 0; c < 3; ++c) p[c] = float(k[i - 1].position[c] + w * (k[i].position[c] - k[i - 1].position[c]));
  return p;
}

std::string SceneExampleText() {
  return R"({
  "seconds": 2,
  "listener": {"position": [0, 0, 0], "orientation": [0, 0, 1, 0, 1, 0], "velocity": [0, 0, 0]},
  "sources": [
    {
      "file": "test-signal.wav",
      "position": [-4, 0, 2],
      "velocity": [4, 0, 0],
      "min_distance": 1, "max_distance": 100, "rolloff": 1,
      "cone": {"inside": 360, "outside": 360, "outside_volume": 0},
      "keyframes": [{"t": 0, "position": [-4, 0, 2]}, {"t": 2, "position": [4, 0, 2]}]
    },
    {
      "file": "test-signal.wav",
      "position": [0, 0, -3],
      "min_distance": 1, "max_distance": 50, "rolloff": 2
    }
  ]
}
)";
}

SceneResult RunScene(const Options& o, FILE* progress) { return ScenePlay(o, progress).Run(); }

}  // namespace host
