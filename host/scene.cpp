#include "scene.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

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

// A scene's faults, each one line: "NAME:LINE: KEY: what is wrong". A line
// of 0 is found from the pointer.
struct SceneError {
  std::string pointer;
  std::string message;
  int line = 0;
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

// --- Reading the text -------------------------------------------------------------------------

// The most a scene file may hold: an hour of 64 sources moving every 10 ms
// is about 1.1 GB of text, and a device or a pipe that never ends is read
// no further.
constexpr uint64_t kMostSceneBytes = uint64_t(1) << 30;
constexpr const char* kMostSceneText = "1 GiB";
// A scene's own shape is five levels deep; the values outside the keyframe
// lists are the listener's, the sources' and the room's.
constexpr size_t kMostDepth = 64;
constexpr size_t kMostValues = size_t(1) << 20;

// The text as the parser asks for it, from memory or read from a file a
// block at a time, counting lines on the way.
class SceneInput {
 public:
  explicit SceneInput(const std::string& text) : data_(text.data()), end_(text.size()) {}
  explicit SceneInput(FILE* file) : file_(file), block_(64 * 1024) { data_ = block_.data(); }

  bool More() {
    if (at_ < end_) return true;
    if (!file_ || tooLong_ || failed_) return false;
    if (read_ >= kMostSceneBytes) {
      tooLong_ = true;
      return false;
    }
    const size_t want = size_t(std::min<uint64_t>(block_.size(), kMostSceneBytes - read_));
    const size_t got = std::fread(block_.data(), 1, want, file_);
    if (got == 0 && std::ferror(file_)) failed_ = errno ? errno : EIO;
    at_ = 0, end_ = got;
    return got > 0;
  }
  char Peek() const { return data_[at_]; }
  void Advance() {
    if (data_[at_] == '\n') {
      ++lines_;
      before_ = last_, last_ = read_;
    }
    ++at_, ++read_;
  }

  // The line the parser stands on.
  int Line() const { return int(1 + lines_); }
  // The line of the `position`th character read (from 1), as the parser
  // reports where it failed; it reads at most two characters beyond.
  int LineOfPosition(uint64_t position) const {
    const int64_t at = int64_t(position) - 1;
    return Line() - (last_ >= at && last_ >= 0) - (before_ >= at && before_ >= 0);
  }
  bool tooLong() const { return tooLong_; }
  int failed() const { return failed_; }

 private:
  FILE* file_ = nullptr;
  std::vector<char> block_;
  const char* data_ = nullptr;
  size_t at_ = 0, end_ = 0;
  uint64_t read_ = 0, lines_ = 0;
  int64_t last_ = -1, before_ = -1;  // where the last two newlines were read
  bool tooLong_ = false;
  int failed_ = 0;
};

// What the parser reads the input through.
class SceneInputIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SceneInputIterator() = default;
  explicit SceneInputIterator(SceneInput* in) : in_(in) {}
  char operator*() const { return in_->Peek(); }
  SceneInputIterator& operator++() {
    in_->Advance();
    return *this;
  }
  // Only the end is ever compared with.
  bool operator==(const SceneInputIterator& other) const { return AtEnd() == other.AtEnd(); }
  bool operator!=(const SceneInputIterator& other) const { return !(*this == other); }

 private:
  bool AtEnd() const { return in_ == nullptr || !in_->More(); }
  SceneInput* in_ = nullptr;
};

// --- Checking the values ----------------------------------------------------------------------

[[noreturn]] void Throw(const std::string& pointer, const std::string& message) {
  throw SceneError{pointer, message};
}

void Object(const json& j, const std::string& at, std::initializer_list<const char*> keys) {
  if (!j.is_object()) Throw(at, "needs an object {...}");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; })) {
      std::string known;
      for (const char* k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
      Throw(at + "/" + EscapeKey(it.key()), "is not a key here (known: " + known + ")");
    }
  }
}

const json& Need(const json& j, const std::string& at, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) Throw(at, std::string("needs the key '") + key + "'");
  return *it;
}

// A finite number that a 32-bit float holds, within [low, high] (low
// itself refused when `lowIncluded` is false).
double Number(const json& j, const std::string& at, double low, double high, bool lowIncluded = true) {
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
std::array<float, N> Vector(const json& j, const std::string& at) {
  if (!j.is_array() || j.size() != N) Throw(at, "needs a list of " + std::to_string(N) + " numbers");
  std::array<float, N> v{};
  for (size_t i = 0; i < N; ++i) v[i] = float(Number(j[i], at + "/" + std::to_string(i), -1e6, 1e6));
  return v;
}

// One element of a keyframe list; pointers of its faults are relative to it.
SceneKeyframe Keyframe(const json& j, const SceneKeyframe* previous) {
  Object(j, "", {"t", "position"});
  SceneKeyframe f;
  f.t = Number(Need(j, "", "t"), "/t", 0, 3600);
  f.position = Vector<3>(Need(j, "", "position"), "/position");
  if (previous != nullptr && f.t <= previous->t) Throw("/t", "keyframe times must rise");
  return f;
}

// A source's keyframes as the parser met them, or the first fault among them.
struct KeyframeList {
  std::vector<SceneKeyframe> frames;
  std::optional<SceneError> fault;
};

// --- Parsing ----------------------------------------------------------------------------------

// The parser's events build the scene's value, except that each element of
// a source's keyframe list is checked and kept as a keyframe as soon as it
// ends, so that a long scene costs about its keyframes and not a value per
// number. The line of each key outside the keyframes is kept for the
// messages: a JSON pointer ("/sources/2/position") maps to its key's line,
// an array element or an object to the line of its first key.
class SceneBuilder : public json::json_sax_t {
 public:
  explicit SceneBuilder(SceneInput& in) : in_(in) {}

  json root;
  std::map<size_t, KeyframeList> keyframes;  // by source
  std::optional<SceneError> fault;            // what stopped the parse
  bool syntaxError = false;                   // the parser's own fault
  uint64_t errorPosition = 0;
  int errorId = 0;
  std::string errorText;

  int LineOf(std::string pointer) const {
    for (;;) {
      auto it = lines_.find(pointer);
      if (it != lines_.end()) return it->second;
      const size_t slash = pointer.rfind('/');
      if (slash == std::string::npos || pointer.empty()) return 1;
      pointer.resize(slash);
    }
  }

  bool null() override { return Value(json(nullptr)); }
  bool boolean(bool v) override { return Value(json(v)); }
  bool number_integer(number_integer_t v) override { return Value(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Value(json(v)); }
  bool string(string_t& s) override { return Value(json(std::move(s))); }
  bool binary(binary_t& b) override { return Value(json::binary(std::move(b))); }
  bool start_object(std::size_t) override { return Open(json::object(), false); }
  bool start_array(std::size_t) override { return Open(json::array(), true); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& k) override {
    Level& top = levels_.back();
    if (fast_.on && !KeyFast(k)) Materialize();
    if (!fast_.on) {
      slot_ = &(*top.value)[k];
      *slot_ = nullptr;  // a repeated key takes the later value
    }
    top.key = std::move(k);
    const int line = in_.Line();
    if (inElement_) {
      if (levels_.size() == elementBase_ + 1) {
        if (elementKeys_.size() <= elementKeyCount_) elementKeys_.resize(elementKeyCount_ + 1);
        elementKeys_[elementKeyCount_].first = top.key;
        elementKeys_[elementKeyCount_++].second = line;
      }
      if (elementLine_ == 0) elementLine_ = line;
      return true;
    }
    // A repeated "sources" or "keyframes" starts its list again.
    if (levels_.size() == 1 && top.key == "sources") keyframes.clear();
    if (InSource() && top.key == "keyframes") keyframes.erase(levels_[1].count - 1);
    const std::string at = Pointer();
    lines_.emplace(at, line);
    lines_.emplace(at.substr(0, at.rfind('/')), line);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    syntaxError = true;
    errorPosition = position;
    errorId = e.id;
    errorText = e.what();
    return false;
  }

 private:
  struct Level {
    json* value;
    bool array;
    bool keyframes;    // a source's keyframe list
    size_t count = 0;  // elements placed so far
    std::string key;   // the key being read
  };

  // Inside a source's object, where its keys are.
  bool InSource() const {
    return levels_.size() == 3 && !levels_[0].array && levels_[0].key == "sources" && levels_[1].array &&
           !levels_[2].array;
  }

  std::string Pointer() const {
    std::string p;
    for (const Level& l : levels_) {
      p += '/';
      p += l.array ? std::to_string(l.count - 1) : EscapeKey(l.key);
    }
    return p;
  }

  bool Stop(std::string message) {
    const std::string top = levels_.empty() || levels_[0].array ? "" : "/" + EscapeKey(levels_[0].key);
    fault = SceneError{top, std::move(message), in_.Line()};
    return false;
  }

  // Places a value; null when it was a keyframe, taken whole.
  json* Place(json&& v, bool& refused) {
    refused = false;
    // A keyframe's values are counted apart, as there is no end to them.
    const bool startsKeyframe = !levels_.empty() && levels_.back().keyframes && !inElement_;
    if (startsKeyframe) elementValues_ = 0;
    size_t& count = inElement_ || startsKeyframe ? elementValues_ : values_;
    if (++count > kMostValues) {
      refused = true;
      Stop(inElement_ || startsKeyframe ? "a keyframe holds more than " + std::to_string(kMostValues) + " values"
                      : "the scene holds more than " + std::to_string(kMostValues) + " values besides its keyframes");
      return nullptr;
    }
    if (levels_.empty()) {
      root = std::move(v);
      return &root;
    }
    Level& top = levels_.back();
    ++top.count;
    if (startsKeyframe) {
      inElement_ = true;
      elementBase_ = levels_.size();
      elementLine_ = 0;
      elementKeyCount_ = 0;
      if (v.is_object()) {
        fast_.on = true;
        fast_.seenT = fast_.seenPosition = fast_.haveT = false;
        fast_.position = -1;
        return nullptr;
      }
      element_ = std::move(v);
      return &element_;
    }
    if (fast_.on) {
      if (json* kept = nullptr; PlaceFast(v, kept)) return kept;
      Materialize();
    }
    if (top.array) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool Value(json&& v) {
    bool refused = false;
    Place(std::move(v), refused);
    if (refused) return false;
    if (inElement_ && levels_.size() == elementBase_) EndElement();
    return true;
  }

  bool Open(json&& v, bool array) {
    if (levels_.size() >= kMostDepth) return Stop("is nested more than " + std::to_string(kMostDepth) + " levels deep");
    const bool list = !inElement_ && array && InSource() && levels_[2].key == "keyframes";
    bool refused = false;
    json* at = Place(std::move(v), refused);
    if (refused) return false;
    levels_.push_back({at, array, list});
    if (list) keyframes[levels_[1].count - 1];
    return true;
  }

  bool Close() {
    levels_.pop_back();
    if (inElement_ && levels_.size() == elementBase_) EndElement();
    return true;
  }

  // --- A keyframe of the usual shape, {"t": T, "position": [X, Y, Z]} in
  // either order, is read without a value of its own; anything else makes
  // the value it would have been and goes on as any other.

  bool KeyFast(const std::string& k) {
    if (k == "t" && !fast_.seenT) return fast_.seenT = true;
    if (k == "position" && !fast_.seenPosition) return fast_.seenPosition = true;
    return false;
  }

  bool PlaceFast(const json& v, json*& at) {
    if (levels_.size() == elementBase_ + 1) {
      const std::string& k = levels_.back().key;
      if (k == "t" && v.is_number()) {
        fast_.t = v;
        fast_.haveT = true;
        at = &fast_.t;
        return true;
      }
      if (k == "position" && v.is_array()) {
        fast_.position = 0;
        at = nullptr;
        return true;
      }
      return false;
    }
    if (levels_.size() == elementBase_ + 2 && v.is_number() && fast_.position >= 0 && fast_.position < 3) {
      at = &fast_.xyz[fast_.position];
      *at = v;
      ++fast_.position;
      return true;
    }
    return false;
  }

  // The value the keyframe read so far would have been.
  void Materialize() {
    fast_.on = false;
    element_ = json::object();
    if (fast_.seenT) element_["t"] = fast_.haveT ? fast_.t : json();
    if (fast_.seenPosition) {
      json& p = element_["position"];
      if (fast_.position >= 0) {
        p = json::array();
        for (int i = 0; i < fast_.position; ++i) p.push_back(fast_.xyz[i]);
      }
    }
    if (levels_.size() > elementBase_) {
      levels_[elementBase_].value = &element_;
      if (!levels_[elementBase_].key.empty()) slot_ = &element_[levels_[elementBase_].key];
    }
    if (levels_.size() > elementBase_ + 1) levels_[elementBase_ + 1].value = &element_["position"];
  }

  SceneKeyframe FastKeyframe(const SceneKeyframe* previous) const {
    static const std::string kT = "/t", kXyz[3] = {"/position/0", "/position/1", "/position/2"};
    SceneKeyframe f;
    f.t = Number(fast_.t, kT, 0, 3600);
    for (int i = 0; i < 3; ++i) f.position[size_t(i)] = float(Number(fast_.xyz[i], kXyz[i], -1e6, 1e6));
    if (previous != nullptr && f.t <= previous->t) Throw(kT, "keyframe times must rise");
    return f;
  }

  // A keyframe has ended: checked against the one before it and kept.
  void EndElement() {
    inElement_ = false;
    KeyframeList& list = keyframes[levels_[1].count - 1];
    const size_t index = levels_[3].count - 1;
    if (!list.fault) {
      try {
        const SceneKeyframe* previous = list.frames.empty() ? nullptr : &list.frames.back();
        if (fast_.on && fast_.haveT && fast_.position == 3) {
          list.frames.push_back(FastKeyframe(previous));
        } else {
          if (fast_.on) Materialize();
          list.frames.push_back(Keyframe(element_, previous));
        }
      } catch (const SceneError& e) {
        const std::string here = "/sources/" + std::to_string(levels_[1].count - 1) + "/keyframes/" + std::to_string(index);
        SceneError at{here + e.pointer, e.message, elementLine_};
        const std::string first = e.pointer.substr(e.pointer.empty() ? 0 : 1, e.pointer.find('/', 1) - 1);
        for (size_t k = 0; k < elementKeyCount_; ++k)
          if (!e.pointer.empty() && EscapeKey(elementKeys_[k].first) == first) at.line = elementKeys_[k].second;
        if (at.line == 0) at.line = LineOf(here);
        list.fault = std::move(at);
        list.frames = {};
      }
    }
    fast_.on = false;
    element_ = nullptr;
  }

  SceneInput& in_;
  std::vector<Level> levels_;
  json* slot_ = nullptr;
  size_t values_ = 0;
  std::map<std::string, int> lines_;
  // The keyframe being read.
  bool inElement_ = false;
  size_t elementBase_ = 0, elementValues_ = 0;
  int elementLine_ = 0;
  std::vector<std::pair<std::string, int>> elementKeys_;  // its own keys (raw) and their lines
  size_t elementKeyCount_ = 0;
  json element_;
  struct {
    bool on = false;  // no value made yet
    bool seenT = false, seenPosition = false, haveT = false;
    int position = -1;  // numbers of the position read, -1 before its list
    json t, xyz[3];
  } fast_;
};

class SceneReader {
 public:
  SceneReader(json& root, std::map<size_t, KeyframeList>& keyframes) : root_(root), keyframes_(keyframes) {}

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
      for (size_t i = 0; i < sources.size(); ++i) s.sources.push_back(Source(sources[i], i));
      if (root_.contains("environment"))
        s.environment = std::make_shared<const json>(std::move(root_["environment"]));
      return s;
    } catch (const SceneError& e) {
      error = e;
      return std::nullopt;
    }
  }

 private:
  SceneSource Source(const json& j, size_t index) {
    const std::string at = "/sources/" + std::to_string(index);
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
      // What the parser kept, then any element it left in the value.
      if (auto it = keyframes_.find(index); it != keyframes_.end()) {
        if (it->second.fault) throw *it->second.fault;
        s.keyframes = std::move(it->second.frames);
      }
      for (size_t i = 0; i < k.size(); ++i) {
        const std::string here = at + "/keyframes/" + std::to_string(i);
        try {
          s.keyframes.push_back(Keyframe(k[i], s.keyframes.empty() ? nullptr : &s.keyframes.back()));
        } catch (const SceneError& e) {
          Throw(here + e.pointer, e.message);
        }
      }
    }
    return s;
  }

  json& root_;
  std::map<size_t, KeyframeList>& keyframes_;
};

// Parses the text `in` gives; on a fault returns nullopt with one line
// naming `name`, the line and the key.
std::optional<Scene> Parse(SceneInput& in, const std::string& name, std::string& error) {
  SceneBuilder builder(in);
  const bool parsed = json::sax_parse(SceneInputIterator(&in), SceneInputIterator(), &builder);
  if (in.failed() != 0) {
    error = "'" + name + "' cannot be read (" + std::strerror(in.failed()) + ")";
    return std::nullopt;
  }
  if (in.tooLong()) {
    error = "'" + name + "': larger than " + kMostSceneText + ", more than a scene holds";
    return std::nullopt;
  }
  if (builder.fault) {
    error = name + ":" + std::to_string(builder.fault->line) + ": " + KeyName(builder.fault->pointer) + ": " +
            builder.fault->message;
    return std::nullopt;
  }
  if (!parsed || builder.syntaxError) {
    const int line = in.LineOfPosition(builder.errorPosition);
    const std::string& what = builder.errorText;
    if (builder.errorId == 406) {
      // A number past the range of a double: the library names its text.
      const size_t open = what.find('\''), close = what.rfind('\'');
      const std::string token = open != std::string::npos && close > open ? what.substr(open + 1, close - open - 1) : "";
      error = name + ":" + std::to_string(line) + ": a number out of range" + (token.empty() ? "" : ": " + token);
    } else {
      const size_t cut = what.find("syntax error");
      error = name + ":" + std::to_string(line) + ": not JSON: " + (cut != std::string::npos ? what.substr(cut) : what);
    }
    return std::nullopt;
  }
  SceneError fault;
  auto scene = SceneReader(builder.root, builder.keyframes).Read(fault);
  if (!scene) {
    const int line = fault.line != 0 ? fault.line : builder.LineOf(fault.pointer);
    error = name + ":" + std::to_string(line) + ": " + KeyName(fault.pointer) + ": " + fault.message;
  }
  return scene;
}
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
  size_t keyframe = 0;  // where the keyframe search goes on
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
    auto scene = ReadSceneFile(o_.file, error);
    if (!scene) return void(Fail(StopSignal() ? StopExitCode() : 2, error));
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
    if (scene_.environment) {
      const std::string refused = ApplySceneEnvironment(*scene_.environment,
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
    if (scene_.environment && !pins_.empty()) {
      SourcePin* first = pins_.front().get();
      const std::string refused = ApplySceneEnvironment(
          *scene_.environment, [&](const GUID& set, ULONG id, const void* value, ULONG bytes) {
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
    const bool preset = scene_.environment->is_string();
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
      std::array<float, 3> at = ScenePositionAt(s, t, pins_[i]->keyframe);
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
  SceneInput in(text);
  return Parse(in, name, error);
}

std::optional<Scene> ReadSceneFile(const std::string& path, std::string& error) {
  // Opened as every file of a run is, so that a FIFO without a writer is
  // waited for where a stop signal ends the wait.
  const int fd = OpenSeeingStop(path, O_RDONLY);
  if (fd < 0) {
    error = "'" + path + "' " + (errno == EINTR && StopSignal()
                                     ? "stopped by " + StopSignalName() + " while waiting for a writer"
                                     : std::string("cannot be read: ") + std::strerror(errno));
    return std::nullopt;
  }
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    error = "'" + path + "' cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  SceneInput in(file);
  auto scene = Parse(in, path, error);
  std::fclose(file);
  // A read that a stop signal broke off is no fault of the scene's.
  if (!scene && StopSignal()) error = "'" + path + "' stopped by " + StopSignalName() + " while reading it";
  return scene;
}

std::array<float, 3> ScenePositionAt(const SceneSource& source, double t) {
  size_t cursor = 0;
  return ScenePositionAt(source, t, cursor);
}

std::array<float, 3> ScenePositionAt(const SceneSource& source, double t, size_t& cursor) {
  const auto& k = source.keyframes;
  if (k.empty()) return source.position;
  if (t <= k.front().t) return k.front().position;
  if (t >= k.back().t) return k.back().position;
  // The first keyframe at or after `t`: the search goes on from the last
  // one found while the time rises, and starts again when it went back.
  size_t i = cursor;
  if (i < 1 || i >= k.size() || !(k[i - 1].t < t)) i = 1;
  while (k[i].t < t) ++i;
  cursor = i;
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
