#include "sceneparser.h"

#include <nlohmann/json.hpp>
#if defined(__clang__)
// The parser's stack adds to its null top before its first allocation
// (harmless, but undefined): the checks of pointer arithmetic pass over its code.
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "signals.h"

namespace host {
namespace {

using nlohmann::json;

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

// A pointer's steps as the keys were written: its "~1" a '/', its "~0" a '~'.
std::vector<std::string> PointerSteps(const std::string& pointer) {
  std::vector<std::string> steps;
  for (size_t at = 1; at <= pointer.size() && !pointer.empty();) {
    size_t next = pointer.find('/', at);
    if (next == std::string::npos) next = pointer.size();
    std::string& step = steps.emplace_back();
    for (size_t i = at; i < next; ++i) {
      if (pointer[i] == '~' && i + 1 < next && (pointer[i + 1] == '0' || pointer[i + 1] == '1'))
        step += pointer[++i] == '1' ? '/' : '~';
      else
        step += pointer[i];
    }
    at = next + 1;
  }
  return steps;
}

std::string KeyName(const std::string& pointer) {
  // "/sources/2/position" reads sources[2].position.
  std::string out;
  for (const std::string& part : PointerSteps(pointer)) {
    const bool index =
        !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    out += index ? "[" + part + "]" : (out.empty() ? "" : ".") + part;
  }
  return out.empty() ? "the scene" : out;
}

// --- Reading the text -------------------------------------------------------------------------

// How the scene's JSON is read: in place (see SceneInput), strings checked
// to be UTF-8. The parser's own reading of a number is kept where it is
// the nearest double to the text (see SceneBuilder::Double); its reading
// to full precision is not used, as some exponents make it read outside
// its tables.
constexpr unsigned kSceneParseFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag;

// The most a scene file may hold: an hour of 64 sources moving every 10 ms
// is about 1.1 GB of text, and a device or a pipe that never ends is read
// no further.
constexpr uint64_t kMostSceneBytes = uint64_t(1) << 30;
constexpr const char* kMostSceneText = "1 GiB";
// A scene's own shape is five levels deep; the values outside the keyframe
// lists are the listener's, the sources' and the room's.
constexpr size_t kMostDepth = 64;
constexpr size_t kMostValues = size_t(1) << 20;
// A scene's strings name files, presets and keys: none is longer than the
// longest path the system takes. A longer one is refused where it ends,
// before it is kept or repeated in a message.
constexpr size_t kMostString = PATH_MAX;
// Nor is any of its numbers longer than that: a number crossing a block's
// end is kept whole in front of the next block, and a run of digits without
// end would be moved again with every block.
constexpr size_t kMostNumber = PATH_MAX;
// No scene has a megabyte of blanks and brackets in a row (nor a string of
// nothing else): a file or a device of nothing but those is read no further.
constexpr uint64_t kMostBetweenValues = uint64_t(1) << 20;
constexpr const char* kMostBetweenValuesText = "1 MiB";

// The text as the parser asks for it, from memory or read from a file a
// block at a time: the parser's input stream (a character looked at, then
// taken, and the count taken so far). That step is kept to a test and a
// load: the lines are counted only when asked for, and a block's run of
// blanks and brackets is measured once when it is read, which marks the
// character where the text is cut.
class SceneInput {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  explicit SceneInput(const std::string& text) : data_(text.data()), end_(text.size()) {
    Measure();
    at_ = data_, stopAt_ = data_ + stop_;
  }
  explicit SceneInput(FILE* file) : file_(file), block_(kBlock + 256) { data_ = at_ = stopAt_ = block_.data(); }

  // The stream the parser reads: the character it stands on, '\0' at the
  // end (and at a NUL in the text, which AtNul tells apart), then taken.
  using Ch = char;
  [[gnu::always_inline]] Ch Peek() { return at_ < stopAt_ || Refill() ? *at_ : '\0'; }
  [[gnu::always_inline]] Ch Take() { return at_ < stopAt_ || Refill() ? *at_++ : '\0'; }
  size_t Tell() const { return size_t(blockStart_ + At()); }
  // The parser reads the text "in place": a string is written as it is
  // read into a buffer of the longest one a scene keeps. A longer one is
  // counted, not kept: it is refused by its length alone. A number's text
  // stays where it stands (Behind).
  Ch* PutBegin() {
    put_ = 0;
    return string_;
  }
  [[gnu::always_inline]] void Put(Ch c) {
    if (put_ < sizeof string_) string_[put_] = c;
    ++put_;
    putAt_ = at_;
  }
  void Flush() {}
  size_t PutEnd(Ch*) { return put_; }
  // The `length` characters just taken (a number's, which a new block
  // keeps with the characters that follow them).
  const Ch* Behind(size_t length) const { return at_ - length; }

  // Passes the blanks (as the parser's own step: ' ', '\t', '\n', '\r')
  // with the place kept in registers, a block at a time. The parser passes
  // the blanks before each value, so a value begins where they end:
  // ValueLength tells a number's length by it.
  [[gnu::always_inline]] void SkipBlanks() {
    for (;;) {
      const char* p = at_;
      const char* const stop = stopAt_;
      while (p < stop && Blank(*p)) ++p;
      at_ = p;
      if (p < stop || !Refill()) {
        valueAt_ = p;
        return;
      }
    }
  }
  // The characters taken since the value began: a number's whole text when
  // the parser hands it over (which a new block keeps in one piece).
  size_t ValueLength() const { return size_t(at_ - valueAt_); }

  // The parser stands on a NUL character of the text, not at its end.
  bool AtNul() { return Peek() == '\0' && at_ < stopAt_; }

  // The line the parser stands on.
  int Line() const {
    if (counted_ != At()) Count();
    return int(1 + lines_);
  }
  // The line of the character at `offset` (from 0), at or before where the
  // parser stands, as it reports where it failed: the newlines between are
  // still in the block.
  int LineAt(uint64_t offset) const {
    int line = Line();
    if (offset >= blockStart_ && offset < blockStart_ + At())
      line -= int(std::count(data_ + (offset - blockStart_), at_, '\n'));
    return line;
  }
  // The characters of the number that begins at `offset`, as far as the
  // block holds them ("" where it began in an earlier block).
  std::string NumberAt(uint64_t offset) const {
    std::string text;
    if (offset < blockStart_ + kept_) return text;
    for (size_t i = size_t(offset - blockStart_); i < end_ && text.size() < 64; ++i) {
      const char c = data_[i];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      text += c;
    }
    return text;
  }
  // Called before a block's text is replaced by the next's, while LineAt
  // still finds the lines of its characters.
  void OnBlockEnd(void (*call)(void*), void* arg) { onBlockEnd_ = call, onBlockEndArg_ = arg; }
  bool tooLong() const { return tooLong_; }
  // A number longer than any a scene has was cut where the block ended.
  bool numberCut() const { return numberCut_; }
  // A run of blanks and brackets longer than any scene has was met.
  bool tooEmpty() const { return cut_ && at_ == stopAt_; }
  int failed() const { return failed_; }

 private:
  static bool Between(char c) {
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case '[': case ']': case '{': case '}': case ':': case ',':
        return true;
      default:
        return false;
    }
  }

  // Where in the new block (its characters from `from` on, after what the
  // last block kept) the run of blanks and brackets (going on from the last
  // block's) passes the most a scene has: the text ends after that character.
  void Measure(size_t from = 0) {
    stop_ = end_;
    size_t lead = from;
    while (lead < end_ && Between(data_[lead])) ++lead;
    if (between_ + (lead - from) > kMostBetweenValues) return Cut(from + size_t(kMostBetweenValues - between_));
    if (lead == end_) {
      between_ += lead - from;
      return;
    }
    // A run inside a block read from a file is shorter than the block, and
    // so than the limit; text given whole is looked through.
    if (end_ - from > kMostBetweenValues) {
      between_ = 0;
      for (size_t i = lead; i < end_; ++i) {
        if (!Between(data_[i])) {
          between_ = 0;
        } else if (++between_ > kMostBetweenValues) {
          return Cut(i);
        }
      }
      return;
    }
    size_t tail = 0;
    while (Between(data_[end_ - 1 - tail])) ++tail;
    between_ = tail;
  }
  void Cut(size_t at) {
    stop_ = at + 1;
    cut_ = true;
  }

  [[gnu::noinline]] bool Refill() {
    // Past the character that passed the limit the parser sees the end,
    // and the run says why.
    if (cut_ || !file_ || tooLong_ || failed_) return false;
    Count();
    const uint64_t read = blockStart_ + At();
    // A stop signal ends the read between blocks: the run says what stopped it.
    if (StopSignal()) return false;
    if (read >= kMostSceneBytes) {
      tooLong_ = true;
      return false;
    }
    // The characters a number may have at the block's end go on before the
    // next block's, so that a number's text is in one piece when it ends.
    // A longer number than the room left after it grows the block.
    if (onBlockEnd_ != nullptr) onBlockEnd_(onBlockEndArg_);
    // A string's characters are in its buffer already: a block that ends
    // inside one keeps nothing.
    size_t keep = 0;
    if (putAt_ != at_)
      while (keep < end_ && NumberCharacter(data_[end_ - 1 - keep])) ++keep;
    // A number longer than a scene has: the text ends here, and the number's
    // reading says why.
    if (keep > kMostNumber) {
      numberCut_ = true;
      return false;
    }
    // The value being read, a number crossing the block's end, begins
    // among the kept characters.
    const uintptr_t keptFrom = uintptr_t(data_ + end_ - keep);
    const size_t valueFrom = uintptr_t(valueAt_) >= keptFrom ? size_t(uintptr_t(valueAt_) - keptFrom) : 0;
    std::memmove(block_.data(), data_ + end_ - keep, keep);
    if (block_.size() < keep + kBlock) block_.resize(std::max(keep + kBlock, 2 * block_.size()));
    data_ = block_.data();
    const size_t want = size_t(std::min<uint64_t>(kBlock, kMostSceneBytes - read));
    const size_t got = std::fread(block_.data() + keep, 1, want, file_);
    if (got == 0 && std::ferror(file_)) failed_ = errno ? errno : EIO;
    blockStart_ = read - keep;
    kept_ = keep;
    counted_ = keep, end_ = keep + got;
    Measure(keep);
    at_ = data_ + keep, stopAt_ = data_ + stop_;
    valueAt_ = data_ + valueFrom;
    return got > 0;
  }

  size_t At() const { return size_t(at_ - data_); }

  // ' ', '\t', '\n' or '\r': most characters are told by one test.
  static bool Blank(char c) {
    constexpr uint64_t kBlanks = (uint64_t(1) << ' ') | (uint64_t(1) << '\t') | (uint64_t(1) << '\n') | (uint64_t(1) << '\r');
    return static_cast<unsigned char>(c) <= ' ' && ((kBlanks >> static_cast<unsigned char>(c)) & 1) != 0;
  }

  static bool NumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  // Counts the newlines read since the last count.
  [[gnu::noinline]] void Count() const {
    const char* from = data_ + counted_;
    const char* to = at_;
    while (from < to) {
      const void* nl = std::memchr(from, '\n', size_t(to - from));
      if (nl == nullptr) break;
      ++lines_;
      from = static_cast<const char*>(nl) + 1;
    }
    counted_ = At();
  }

  FILE* file_ = nullptr;
  std::vector<char> block_;
  const char* data_ = nullptr;
  size_t stop_ = 0, end_ = 0;
  // The character the parser stands on, and where the text it may read ends (data_ + stop_).
  const char* at_ = nullptr;
  const char* stopAt_ = nullptr;
  const char* valueAt_ = nullptr;  // where the value being read began
  uint64_t blockStart_ = 0;   // characters read before the block
  size_t kept_ = 0;           // of them, at its start, the last block's end kept
  // The string being read.
  char string_[kMostString + 1];
  size_t put_ = 0;
  const char* putAt_ = nullptr;  // where the string's last character was taken
  bool numberCut_ = false;
  uint64_t between_ = 0;      // blanks and brackets in a row up to the block's end
  bool cut_ = false;          // the text ends at stop_
  void (*onBlockEnd_)(void*) = nullptr;
  void* onBlockEndArg_ = nullptr;
  bool tooLong_ = false;
  int failed_ = 0;
  // The lines counted so far, up to counted_ in the block.
  mutable size_t counted_ = 0;
  mutable uint64_t lines_ = 0;
};

}  // namespace
}  // namespace host

// The parser's step over blanks for this input, as the library has its own
// for its string streams: as the scene is read without comments, its step
// over blanks and comments, made where it is taken (the compiler left it a
// call).
template <>
template <>
[[gnu::always_inline]] inline void
rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>::SkipWhitespaceAndComments<
    host::kSceneParseFlags, host::SceneInput>(host::SceneInput& is) {
  static_assert((host::kSceneParseFlags & rapidjson::kParseCommentsFlag) == 0);
  is.SkipBlanks();
}

namespace host {
namespace {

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

// A number within [low, high] (low itself refused when `lowIncluded` is
// false), which a 32-bit float holds as every bound here is one.
double Number(const json& j, const std::string& at, double low, double high, bool lowIncluded = true) {
  if (!j.is_number()) Throw(at, "needs a number");
  const double v = j.get<double>();
  if (!(v >= low && v <= high) || (!lowIncluded && v == low)) {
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

// The environment values of a key of `family` at `at`.
void Values(SceneFamily family, const json& j, const std::string& at, std::vector<SceneValue>& out) {
  std::string key, error;
  if (!ReadSceneValues(family, j, out, key, error)) Throw(key.empty() ? at : at + "/" + EscapeKey(key), error);
}

// A source's keys of environment values, by family.
constexpr struct {
  const char* key;
  SceneFamily family;
} kSourceValueKeys[] = {
    {"eax", SceneFamily::kEax2Buffer}, {"eax1", SceneFamily::kEax1Buffer}, {"i3dl2", SceneFamily::kI3dl2Buffer}};
constexpr struct {
  const char* key;
  SceneFamily family;
} kListenerValueKeys[] = {{"eax", SceneFamily::kEax2Listener}, {"eax1", SceneFamily::kEax1Listener}};

// The DirectSound 3D buffer modes by their names.
constexpr const char* kModes[] = {"normal", "head_relative", "disabled"};

uint32_t Mode(const json& j, const std::string& at) {
  for (uint32_t i = 0; i < 3; ++i)
    if (j.is_string() && j.get<std::string>() == kModes[i]) return i;
  Throw(at, "needs one of \"normal\", \"head_relative\", \"disabled\", not " + j.dump());
}

// A source's keyframes as the parser met them, or the first fault among them.
struct KeyframeList {
  std::vector<SceneKeyframe> frames;  // those with a position
  std::vector<SceneChange> changes;   // those with anything else
  std::optional<SceneError> fault;
  bool any = false;  // a keyframe so far, the last at lastT
  double lastT = 0;
};

// One element of a keyframe list, kept in `list`; pointers of its faults
// are relative to it. A keyframe gives a position, or something else to
// change at its time, or both.
void Keyframe(const json& j, KeyframeList& list) {
  Object(j, "", {"t", "position", "mode", "eax", "eax1", "i3dl2"});
  SceneChange change;
  change.t = Number(Need(j, "", "t"), "/t", 0, 3600);
  if (j.contains("mode")) change.mode = Mode(j["mode"], "/mode");
  for (const auto& k : kSourceValueKeys)
    if (j.contains(k.key)) Values(k.family, j[k.key], std::string("/") + k.key, change.values);
  const bool changes = change.mode || !change.values.empty();
  SceneKeyframe f;
  f.t = change.t;
  if (!changes || j.contains("position")) f.position = Vector<3>(Need(j, "", "position"), "/position");
  if (list.any && f.t <= list.lastT) Throw("/t", "keyframe times must rise");
  if (!changes || j.contains("position")) list.frames.push_back(f);
  if (changes) list.changes.push_back(std::move(change));
  list.any = true, list.lastT = f.t;
}

// --- Parsing ----------------------------------------------------------------------------------

// The line of each key outside the keyframes, for the messages, in a tree
// of the keys' own names: a name is held once however deep its value goes
// and however many keys lie below it, so the lines cost about the scene's
// text and finding a pointer's line takes a step per part of it.
class KeyLines {
 public:
  static constexpr uint32_t kRoot = 0, kNone = UINT32_MAX;

  // The node below `parent` named `step` (a key, or an element's index).
  uint32_t Child(uint32_t parent, const std::string& step) {
    const auto [it, made] = children_.try_emplace(Step{parent, step}, uint32_t(lines_.size()));
    if (made) lines_.push_back(0);
    return it->second;
  }
  // A node keeps the first line it is given.
  void Mark(uint32_t node, int line) {
    if (lines_[node] == 0) lines_[node] = line;
  }
  // The line of the deepest node on the pointer's way that has one
  // ("/sources/2/position/0" the line of its position key); 1 for none.
  int LineOf(const std::string& pointer) const {
    int line = lines_[kRoot] != 0 ? lines_[kRoot] : 1;
    uint32_t node = kRoot;
    for (std::string& name : PointerSteps(pointer)) {
      const auto it = children_.find(Step{node, std::move(name)});
      if (it == children_.end()) break;
      node = it->second;
      if (lines_[node] != 0) line = lines_[node];
    }
    return line;
  }

 private:
  struct Step {
    uint32_t parent;
    std::string name;
    bool operator==(const Step& other) const { return parent == other.parent && name == other.name; }
  };
  struct StepHash {
    size_t operator()(const Step& s) const {
      return std::hash<std::string>()(s.name) ^ static_cast<size_t>(s.parent * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<Step, uint32_t, StepHash> children_;
  std::vector<int> lines_ = std::vector<int>(1, 0);  // by node; 0 until one is given
};

// The parser's events build the scene's value, except that each element of
// a source's keyframe list is checked and kept as a keyframe as soon as it
// ends, so that a long scene costs about its keyframes and not a value per
// number. The line of each key outside the keyframes is kept for the
// messages: a JSON pointer ("/sources/2/position") maps to its key's line,
// an array element or an object to the line of its first key.
class SceneBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SceneBuilder> {
 public:
  explicit SceneBuilder(SceneInput& in) : in_(in) {
    in_.OnBlockEnd(
        [](void* self) {
          if (static_cast<SceneBuilder*>(self)->inElement_) static_cast<SceneBuilder*>(self)->FindLines();
        },
        this);
  }

  json root;
  std::map<size_t, KeyframeList> keyframes;  // by source
  std::optional<SceneError> fault;            // what stopped the parse
  // A number no double holds (the parser's own faults are its error code).
  std::string outOfRange;
  int outOfRangeLine = 0;

  int LineOf(const std::string& pointer) const { return lines_.LineOf(pointer); }

  // The parser's events.
  bool Null() { return Value(json(nullptr)); }
  bool Bool(bool v) { return Value(json(v)); }
  // A number, as JSON's own reading gives it: a whole number without a sign
  // unsigned, with one signed, either as a double where 64 bits do not hold
  // it, and any other the nearest double. (A number past a double's range
  // is refused: by the parser's own scan, or where its text is read; one
  // too small is read as zero.)
  bool Int(int v) { return WholeNumber(int64_t(v)); }
  bool Int64(int64_t v) { return WholeNumber(v); }
  bool Uint(unsigned v) { return WholeNumber(uint64_t(v)); }
  bool Uint64(uint64_t v) { return WholeNumber(v); }
  bool Double(double v) {
    // The parser's reading is exact for a text of 16 characters (at most 15
    // digits, which a double holds) whose value lies between 1e-7 and 1e16:
    // its power of ten is then at most 22, which a double holds too, and
    // the one product or quotient of the two is rounded once. Any other
    // number is read from its text.
    const size_t length = in_.ValueLength();
    const double size = std::fabs(v);
    if (length > 16 || !(v == 0 || (size >= 1e-7 && size < 1e16))) [[unlikely]]
      return TextDouble(length);
    return FastNumber(v) || Value(json(v));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (length > kMostString) return Stop(LongString("a string", length));
    return Value(json(std::string(text, length)));
  }
  bool StartObject() { return OpenFastKeyframe() || Open(json::object(), false); }
  bool StartArray() { return OpenFastPosition() || Open(json::array(), true); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (length > kMostString) {
      if (levels_.size() == 1) levels_[0].key.clear();  // the scene's own key: named as the scene
      return Stop(LongString("a key", length));
    }
    Level& top = levels_.back();
    // A keyframe's keys are kept with where they end in the text, their
    // lines found only for a message (or before their block is read over);
    // one of the usual shape's two keys is kept as which it is, not copied.
    if (fast_.on) {
      if (KeyFast(text, length)) return true;
      Materialize();
    }
    top.key.assign(text, length);
    // A key given twice would leave one of its values unheard.
    if (top.value->contains(top.key)) return Stop(Pointer(), "is given twice (an object holds each key once)");
    slot_ = &(*top.value)[top.key];
    if (inElement_) {
      const Where here{in_.Tell()};
      if (levels_.size() == elementBase_ + 1) {
        if (elementKeys_.size() <= elementKeyCount_) elementKeys_.resize(elementKeyCount_ + 1);
        elementKeys_[elementKeyCount_].first = top.key;
        elementKeys_[elementKeyCount_++].second = here;
      }
      if (!elementFirst_.set()) elementFirst_ = here;
      return true;
    }
    const int line = in_.Line();
    top.keyNode = lines_.Child(top.node, top.key);
    lines_.Mark(top.keyNode, line);
    lines_.Mark(top.node, line);
    return true;
  }

 private:
  // Where a key of a keyframe ends in the text, and its line once found
  // (0 until then).
  struct Where {
    uint64_t offset = UINT64_MAX;
    int line = 0;
    bool set() const { return offset != UINT64_MAX; }
  };
  enum class FastKey : uint8_t { kNone, kT, kPosition };

  // The keys a keyframe of the usual shape read, as the general steps keep them.
  void KeepFastKeys() {
    for (int i = 0; i < fast_.keyCount; ++i) {
      if (elementKeys_.size() <= elementKeyCount_) elementKeys_.resize(elementKeyCount_ + 1);
      elementKeys_[elementKeyCount_].first = Name(fast_.keys[i].key);
      elementKeys_[elementKeyCount_++].second = fast_.keys[i].where;
    }
    fast_.keyCount = 0;
  }

  // The lines of the keyframe's keys not yet found, while the text they
  // are in is held.
  void FindLines() {
    auto find = [&](Where& w) {
      if (w.set() && w.line == 0) w.line = in_.LineAt(w.offset);
    };
    find(elementFirst_);
    for (int i = 0; i < fast_.keyCount; ++i) find(fast_.keys[i].where);
    for (; foundKeys_ < elementKeyCount_; ++foundKeys_) find(elementKeys_[foundKeys_].second);
  }

  struct Level {
    // Made in place (a level of a keyframe opens twice a keyframe).
    Level(json* v, bool isArray, bool isKeyframes) : value(v), array(isArray), keyframes(isKeyframes) {}
    json* value;
    bool array;
    bool keyframes;    // a source's keyframe list
    size_t count = 0;  // elements placed so far
    std::string key;   // the key being read
    // Where the value and its key being read are in the lines' tree
    // (KeyLines::kNone inside a keyframe).
    uint32_t node = KeyLines::kNone, keyNode = KeyLines::kNone;
  };

  // Inside a source's object, where its keys are.
  bool InSource() const {
    return levels_.size() == 3 && !levels_[0].array && levels_[0].key == "sources" && levels_[1].array &&
           !levels_[2].array;
  }

  static std::string LongNumber() {
    return "a number of more than " + std::to_string(kMostNumber) + " characters, longer than any a scene holds";
  }
  static std::string LongString(const char* what, size_t bytes) {
    return std::string(what) + " of " + std::to_string(bytes) + " bytes, longer than any name a scene holds (at most " +
           std::to_string(kMostString) + ")";
  }

  bool Stop(std::string message) {
    const std::string top = levels_.empty() || levels_[0].array ? "" : "/" + EscapeKey(levels_[0].key);
    return Stop(top, std::move(message));
  }
  bool Stop(std::string pointer, std::string message) {
    fault = SceneError{std::move(pointer), std::move(message), in_.Line()};
    return false;
  }

  // The pointer of the value being read: each level's key, or its element's index.
  std::string Pointer() const {
    std::string pointer;
    for (const Level& l : levels_) pointer += "/" + (l.array ? std::to_string(l.count - 1) : EscapeKey(l.key));
    return pointer;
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
      // An object here is taken by OpenFastKeyframe.
      BeginElement();
      element_ = std::move(v);
      return &element_;
    }
    // A keyframe read so far without a value of its own meets what the
    // fast steps do not take.
    if (fast_.on) Materialize();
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
    uint32_t node = KeyLines::kNone;
    if (levels_.empty()) {
      node = KeyLines::kRoot;
    } else if (!inElement_) {
      const Level& top = levels_.back();
      node = top.array ? lines_.Child(top.node, std::to_string(top.count - 1)) : top.keyNode;
    }
    levels_.emplace_back(at, array, list);
    levels_.back().node = node;
    if (list) list_ = &keyframes[levels_[1].count - 1];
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

  // A keyframe's key is one of its two names (a test the compiler makes of
  // the length and the bytes, where a string's comparison is a call).
  static bool Is(const char* k, size_t length, std::string_view name) {
    return length == name.size() && std::memcmp(k, name.data(), name.size()) == 0;
  }

  // One of a keyframe's two keys, the first time: kept as which it is and
  // where it ends, without its name's copy.
  bool KeyFast(const char* k, size_t length) {
    FastKey key;
    if (Is(k, length, "t") && !fast_.seenT) {
      fast_.seenT = true, key = FastKey::kT;
    } else if (Is(k, length, "position") && !fast_.seenPosition) {
      fast_.seenPosition = true, key = FastKey::kPosition;
    } else {
      return false;
    }
    fast_.key = key;
    const Where here{in_.Tell()};
    fast_.keys[fast_.keyCount++] = {key, here};
    if (!elementFirst_.set()) elementFirst_ = here;
    return true;
  }
  static const char* Name(FastKey key) { return key == FastKey::kT ? "t" : "position"; }

  // The same steps as Open and Value take for these parts of a keyframe of
  // the usual shape, without making the values they would drop: true when
  // taken, false where the general path is to take the event.

  // A keyframe list's next element begins.
  void BeginElement() {
    inElement_ = true;
    elementBase_ = levels_.size();
    elementFirst_ = Where{};
    elementKeyCount_ = foundKeys_ = 0;
    fast_.keyCount = 0;
  }

  // A keyframe list's next element is an object.
  bool OpenFastKeyframe() {
    if (levels_.empty() || !levels_.back().keyframes || inElement_ || levels_.size() >= kMostDepth) return false;
    ++levels_.back().count;
    elementValues_ = 1;
    BeginElement();
    fast_.on = true;
    fast_.seenT = fast_.seenPosition = fast_.haveT = false;
    fast_.position = -1;
    fast_.key = FastKey::kNone;
    levels_.emplace_back(nullptr, false, false);
    return true;
  }

  // The keyframe's position list opens.
  bool OpenFastPosition() {
    if (!fast_.on || levels_.size() != elementBase_ + 1 || levels_.size() >= kMostDepth ||
        elementValues_ >= kMostValues || fast_.key != FastKey::kPosition)
      return false;
    ++elementValues_;
    ++levels_.back().count;
    fast_.position = 0;
    levels_.emplace_back(nullptr, true, false);
    return true;
  }

  // A number read from its text, the nearest double to it.
  [[gnu::noinline]] bool TextDouble(size_t length) {
    if (length > kMostNumber) return Stop(LongNumber());
    const char* text = in_.Behind(length);
    const char* end = text + length;
    double v = 0;
    if (const auto r = std::from_chars(text, end, v); r.ec != std::errc() || r.ptr != end) {
      // Past a double's range either way: the C library's reading (the
      // program keeps the "C" locale) tells a number too small, read as
      // zero, from one too large.
      v = std::strtod(std::string(text, length).c_str(), nullptr);
      if (!std::isfinite(v)) {
        outOfRange.assign(text, length);
        outOfRangeLine = in_.Line();
        return false;
      }
    }
    return FastNumber(v) || Value(json(v));
  }

  // A whole number the parser hands over is 20 characters at most: longer
  // ones reach it as doubles.
  template <typename T>
  bool WholeNumber(T v) {
    return FastNumber(v) || Value(json(v));
  }

  // The keyframe's time, or a number of its position.
  template <typename T>
  bool FastNumber(T v) {
    if (!fast_.on || elementValues_ >= kMostValues) return false;
    FastValue* at = nullptr;
    if (levels_.size() == elementBase_ + 1 && fast_.key == FastKey::kT) {
      at = &fast_.t;
      fast_.haveT = true;
    } else if (levels_.size() == elementBase_ + 2 && fast_.position >= 0 && fast_.position < 3) {
      at = &fast_.xyz[fast_.position++];
    } else {
      return false;
    }
    ++elementValues_;
    ++levels_.back().count;
    at->Set(v);
    return true;
  }

  // A number of a keyframe of the usual shape, as the value it would have
  // been (a whole number keeps its kind, for the messages) and as a double.
  struct FastValue {
    enum { kUnsigned, kSigned, kFloat } kind = kFloat;
    uint64_t whole = 0;
    double number = 0;
    void Set(uint64_t v) { kind = kUnsigned, whole = v, number = double(v); }
    void Set(int64_t v) { kind = kSigned, whole = uint64_t(v), number = double(v); }
    void Set(double v) { kind = kFloat, number = v; }
    json Value() const { return kind == kUnsigned ? json(whole) : kind == kSigned ? json(int64_t(whole)) : json(number); }
    // What Number takes without a word: a finite number a float holds, from
    // `low` to `high` (which a float holds, so that a number between them
    // is finite as a float too, and NaN is never between them).
    bool Within(double low, double high) const { return number >= low && number <= high; }
  };

  // The value the keyframe read so far would have been.
  void Materialize() {
    fast_.on = false;
    KeepFastKeys();
    if (fast_.key != FastKey::kNone && levels_.size() > elementBase_) levels_[elementBase_].key = Name(fast_.key);
    element_ = json::object();
    if (fast_.seenT) element_["t"] = fast_.haveT ? fast_.t.Value() : json();
    if (fast_.seenPosition) {
      json& p = element_["position"];
      if (fast_.position >= 0) {
        p = json::array();
        for (int i = 0; i < fast_.position; ++i) p.push_back(fast_.xyz[i].Value());
      }
    }
    if (levels_.size() > elementBase_) {
      levels_[elementBase_].value = &element_;
      if (!levels_[elementBase_].key.empty()) slot_ = &element_[levels_[elementBase_].key];
    }
    if (levels_.size() > elementBase_ + 1) levels_[elementBase_ + 1].value = &element_["position"];
  }

  SceneKeyframe FastKeyframe(const KeyframeList& list) const {
    static const std::string kT = "/t", kXyz[3] = {"/position/0", "/position/1", "/position/2"};
    SceneKeyframe f;
    f.t = fast_.t.Within(0, 3600) ? fast_.t.number : Number(fast_.t.Value(), kT, 0, 3600);
    for (int i = 0; i < 3; ++i) {
      const FastValue& v = fast_.xyz[i];
      f.position[size_t(i)] = float(v.Within(-1e6, 1e6) ? v.number : Number(v.Value(), kXyz[i], -1e6, 1e6));
    }
    if (list.any && f.t <= list.lastT) Throw(kT, "keyframe times must rise");
    return f;
  }

  // A keyframe has ended: checked against the one before it and kept.
  void EndElement() {
    inElement_ = false;
    KeyframeList& list = *list_;
    const size_t index = levels_[3].count - 1;
    if (!list.fault) {
      try {
        if (fast_.on && fast_.haveT && fast_.position == 3) {
          list.frames.push_back(FastKeyframe(list));
          list.any = true, list.lastT = list.frames.back().t;
        } else {
          if (fast_.on) Materialize();
          Keyframe(element_, list);
        }
      } catch (const SceneError& e) {
        const std::string here = "/sources/" + std::to_string(levels_[1].count - 1) + "/keyframes/" + std::to_string(index);
        if (fast_.on) KeepFastKeys();
        FindLines();
        SceneError at{here + e.pointer, e.message, elementFirst_.line};
        const std::string first = e.pointer.substr(e.pointer.empty() ? 0 : 1, e.pointer.find('/', 1) - 1);
        for (size_t k = 0; k < elementKeyCount_; ++k)
          if (!e.pointer.empty() && EscapeKey(elementKeys_[k].first) == first) at.line = elementKeys_[k].second.line;
        if (at.line == 0) at.line = LineOf(here);
        list.fault = std::move(at);
        list.frames = {};
        list.changes = {};
      }
    }
    fast_.on = false;
    element_ = nullptr;
  }

  SceneInput& in_;
  std::vector<Level> levels_;
  json* slot_ = nullptr;
  KeyframeList* list_ = nullptr;  // the keyframe list open, which map nodes keep in place
  size_t values_ = 0;
  KeyLines lines_;
  // The keyframe being read.
  bool inElement_ = false;
  size_t elementBase_ = 0, elementValues_ = 0;
  Where elementFirst_;  // its first key, at any depth
  std::vector<std::pair<std::string, Where>> elementKeys_;  // its own keys (raw) and where they are
  size_t elementKeyCount_ = 0;
  size_t foundKeys_ = 0;  // of them, those whose lines are found
  json element_;
  struct {
    bool on = false;  // no value made yet
    bool seenT = false, seenPosition = false, haveT = false;
    int position = -1;  // numbers of the position read, -1 before its list
    FastValue t, xyz[3];
    FastKey key = FastKey::kNone;  // the last key read
    struct {
      FastKey key;
      Where where;
    } keys[2];  // its keys in their order
    int keyCount = 0;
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
      // An environment by its name is an EAX 2.0 one, of values an I3DL2 one.
      if (root_.contains("environment"))
        Use(root_["environment"].is_string() ? SceneModel::kEax2 : SceneModel::kI3dl2, "/environment");
      if (root_.contains("listener")) {
        const json& l = root_["listener"];
        Object(l, "/listener", {"position", "orientation", "velocity", "distance_factor", "rolloff_factor",
                                "doppler_factor", "deferred", "eax", "eax1", "keyframes"});
        if (l.contains("position")) s.listenerPosition = Vector<3>(l["position"], "/listener/position");
        if (l.contains("velocity")) s.listenerVelocity = Vector<3>(l["velocity"], "/listener/velocity");
        if (l.contains("orientation")) {
          s.listenerOrientation = Vector<6>(l["orientation"], "/listener/orientation");
          const auto& o = s.listenerOrientation;
          if (o[0] == 0 && o[1] == 0 && o[2] == 0) Throw("/listener/orientation", "the front vector is zero");
          if (o[3] == 0 && o[4] == 0 && o[5] == 0) Throw("/listener/orientation", "the top vector is zero");
        }
        Listener(l, s);
        if (std::string note = PastTheEnd(s.listenerChanges, s.seconds); !note.empty()) s.notes.push_back(note);
      }
      const json& sources = Need(root_, "", "sources");
      if (!sources.is_array() || sources.empty()) Throw("/sources", "needs a list of at least one source");
      for (size_t i = 0; i < sources.size(); ++i) {
        s.sources.push_back(Source(sources[i], i));
        if (std::string note = PastTheEnd(s.sources.back(), i, s.seconds); !note.empty()) s.notes.push_back(note);
      }
      if (root_.contains("environment"))
        s.environment = std::make_shared<const json>(std::move(root_["environment"]));
      s.model = model_;
      return s;
    } catch (const SceneError& e) {
      error = e;
      return std::nullopt;
    }
  }

 private:
  // The driver's listener follows the latest kind of environment request:
  // a scene that mixed them would hear the last kind's defaults in place of
  // what it set before, so it keeps to one.
  void Use(SceneModel model, const std::string& at) {
    if (model_ == SceneModel::kNone) {
      model_ = model, modelAt_ = at;
    } else if (model != model_) {
      Throw(at, std::string("an ") + ModelName(model) + " value in a scene that " + KeyName(modelAt_) + " made " +
                    ModelName(model_) + " (the driver follows the latest kind of request, so a scene keeps to one)");
    }
  }
  void Use(const std::vector<SceneValue>& values, const std::string& at) {
    if (!values.empty()) Use(ModelOf(values.front().family), at);
  }

  // A factor of the listener's: the distance factor (metres per unit) more
  // than 0, the rolloff and Doppler factors DirectSound's 0 to 10.
  static float Factor(const json& j, const std::string& at, const char* key) {
    return std::strcmp(key, "distance_factor") == 0 ? float(Number(j, at, 0, 1e6, false)) : float(Number(j, at, 0, 10));
  }

  void Listener(const json& l, Scene& s) {
    if (l.contains("distance_factor")) s.distanceFactor = Factor(l["distance_factor"], "/listener/distance_factor", "distance_factor");
    if (l.contains("rolloff_factor")) s.rolloffFactor = Factor(l["rolloff_factor"], "/listener/rolloff_factor", "rolloff_factor");
    if (l.contains("doppler_factor")) s.dopplerFactor = Factor(l["doppler_factor"], "/listener/doppler_factor", "doppler_factor");
    if (l.contains("deferred")) {
      if (!l["deferred"].is_boolean()) Throw("/listener/deferred", "needs true or false");
      s.listenerDeferred = l["deferred"].get<bool>();
    }
    for (const auto& k : kListenerValueKeys) {
      if (!l.contains(k.key)) continue;
      const std::string at = std::string("/listener/") + k.key;
      Values(k.family, l[k.key], at, s.listenerValues);
      Use(ModelOf(k.family), at);
    }
    if (!l.contains("keyframes")) return;
    const json& k = l["keyframes"];
    if (!k.is_array()) Throw("/listener/keyframes", "needs a list of {t, and what changes then}");
    for (size_t i = 0; i < k.size(); ++i) {
      const std::string here = "/listener/keyframes/" + std::to_string(i);
      const json& e = k[i];
      Object(e, here, {"t", "distance_factor", "rolloff_factor", "doppler_factor", "eax", "eax1"});
      SceneListenerChange c;
      c.t = Number(Need(e, here, "t"), here + "/t", 0, 3600);
      if (!s.listenerChanges.empty() && c.t <= s.listenerChanges.back().t) Throw(here + "/t", "keyframe times must rise");
      const std::pair<const char*, std::optional<float>*> factors[] = {
          {"distance_factor", &c.distanceFactor}, {"rolloff_factor", &c.rolloffFactor}, {"doppler_factor", &c.dopplerFactor}};
      for (const auto& [key, factor] : factors)
        if (e.contains(key)) *factor = Factor(e[key], here + "/" + key, key);
      for (const auto& f : kListenerValueKeys) {
        if (!e.contains(f.key)) continue;
        Values(f.family, e[f.key], here + "/" + f.key, c.values);
        Use(ModelOf(f.family), here + "/" + f.key);
      }
      if (!c.distanceFactor && !c.rolloffFactor && !c.dopplerFactor && c.values.empty())
        Throw(here, "needs something to change (distance_factor, rolloff_factor, doppler_factor, eax or eax1)");
      s.listenerChanges.push_back(std::move(c));
    }
  }

  SceneSource Source(const json& j, size_t index) {
    const std::string at = "/sources/" + std::to_string(index);
    Object(j, at, {"file", "position", "velocity", "min_distance", "max_distance", "rolloff", "cone", "mode", "eax",
                   "eax1", "i3dl2", "keyframes"});
    SceneSource s;
    const json& file = Need(j, at, "file");
    if (!file.is_string() || file.get<std::string>().empty()) Throw(at + "/file", "needs the name of a sound file");
    s.file = file.get<std::string>();
    if (j.contains("position")) s.position = Vector<3>(j["position"], at + "/position");
    if (j.contains("velocity")) s.velocity = Vector<3>(j["velocity"], at + "/velocity");
    if (j.contains("min_distance")) s.minDistance = float(Number(j["min_distance"], at + "/min_distance", 0, 1e9, false));
    if (j.contains("max_distance")) s.maxDistance = float(Number(j["max_distance"], at + "/max_distance", 0, 1e9, false));
    // The sound falls off from the least distance to the most, so the most
    // is at least the least (given or 1); the default most is the largest.
    if (s.minDistance > s.maxDistance) {
      std::ostringstream text;
      text << "needs a number from min_distance (" << s.minDistance << ") up, not " << s.maxDistance;
      Throw(at + "/max_distance", text.str());
    }
    if (j.contains("rolloff")) s.rolloff = float(Number(j["rolloff"], at + "/rolloff", 0, 10)), s.rolloffGiven = true;
    if (j.contains("mode")) s.mode = Mode(j["mode"], at + "/mode");
    for (const auto& k : kSourceValueKeys) {
      if (!j.contains(k.key)) continue;
      Values(k.family, j[k.key], at + "/" + k.key, s.values);
      Use(ModelOf(k.family), at + "/" + k.key);
    }
    if (j.contains("cone")) {
      const json& c = j["cone"];
      Object(c, at + "/cone", {"inside", "outside", "outside_volume", "orientation"});
      if (c.contains("orientation")) {
        s.coneOrientation = Vector<3>(c["orientation"], at + "/cone/orientation");
        const auto& o = *s.coneOrientation;
        if (o[0] == 0 && o[1] == 0 && o[2] == 0) Throw(at + "/cone/orientation", "the direction is zero");
      }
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
      KeyframeList list;
      if (auto it = keyframes_.find(index); it != keyframes_.end()) {
        if (it->second.fault) throw *it->second.fault;
        list = std::move(it->second);
      }
      for (size_t i = 0; i < k.size(); ++i) {
        const std::string here = at + "/keyframes/" + std::to_string(i);
        try {
          Keyframe(k[i], list);
        } catch (const SceneError& e) {
          Throw(here + e.pointer, e.message);
        }
      }
      s.keyframes = std::move(list.frames);
      s.changes = std::move(list.changes);
      for (const SceneChange& c : s.changes) Use(c.values, at + "/keyframes");
    }
    return s;
  }

  // The keyframes a scene of `seconds` never reaches (`times`, rising): a
  // source holds the last position it reaches meanwhile, and what they
  // would change is never sent.
  static std::string PastTheEnd(const std::string& where, const std::vector<double>& times, double seconds) {
    const auto first = std::find_if(times.begin(), times.end(), [&](double t) { return t > seconds; });
    if (first == times.end()) return "";
    const size_t past = size_t(times.end() - first);
    std::ostringstream text;
    text << where << ".keyframes: " << past << (past == 1 ? " keyframe" : " keyframes") << " from t = " << *first
         << " on " << (past == 1 ? "comes" : "come") << " after the scene's end (seconds: " << seconds << ") and "
         << (past == 1 ? "is" : "are") << " not played";
    return text.str();
  }
  static std::string PastTheEnd(const SceneSource& s, size_t index, double seconds) {
    // A keyframe with a position and changes is in both lists, at one time.
    std::vector<double> times;
    for (const SceneKeyframe& k : s.keyframes) times.push_back(k.t);
    for (const SceneChange& c : s.changes) times.push_back(c.t);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return PastTheEnd("sources[" + std::to_string(index) + "]", times, seconds);
  }
  static std::string PastTheEnd(const std::vector<SceneListenerChange>& changes, double seconds) {
    std::vector<double> times;
    for (const SceneListenerChange& c : changes) times.push_back(c.t);
    return PastTheEnd("listener", times, seconds);
  }

  json& root_;
  std::map<size_t, KeyframeList>& keyframes_;
  SceneModel model_ = SceneModel::kNone;
  std::string modelAt_;  // the key that set it
};

// What the parser found wrong with the text, as the messages say it.
std::string SyntaxFault(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "no value";
    case rapidjson::kParseErrorDocumentRootNotSingular: return "more after the scene's value";
    case rapidjson::kParseErrorValueInvalid: return "not a value (a string, a number, a list, an object, true, false or null)";
    case rapidjson::kParseErrorObjectMissName: return "a key (a string) is missing";
    case rapidjson::kParseErrorObjectMissColon: return "a ':' is missing after a key";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket: return "a ',' or '}' is missing after a value";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket: return "a ',' or ']' is missing after a value";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "a \\u escape without four hex digits";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid: return "a \\u escape of half a surrogate pair";
    case rapidjson::kParseErrorStringEscapeInvalid: return "an escape JSON does not have";
    case rapidjson::kParseErrorStringMissQuotationMark: return "a string without its closing '\"'";
    case rapidjson::kParseErrorStringInvalidEncoding: return "a string that is not UTF-8, or holds a control character";
    case rapidjson::kParseErrorNumberMissFraction: return "a number without digits after its '.'";
    case rapidjson::kParseErrorNumberMissExponent: return "a number without digits in its exponent";
    default: return "a syntax error";
  }
}

// Parses the text `in` gives; on a fault returns nullopt with one line
// naming `name`, the line and the key.
std::optional<Scene> Parse(SceneInput& in, const std::string& name, std::string& error) {
  SceneBuilder builder(in);
  // The parser recurses for each list and object it opens, and the builder
  // refuses to open more than a scene's depth.
  rapidjson::Reader reader;
  const rapidjson::ParseResult parsed = reader.Parse<kSceneParseFlags>(in, builder);
  if (in.failed() != 0) {
    error = "'" + name + "' cannot be read (" + std::strerror(in.failed()) + ")";
    return std::nullopt;
  }
  if (in.tooLong()) {
    error = "'" + name + "': larger than " + kMostSceneText + ", more than a scene holds";
    return std::nullopt;
  }
  if (in.tooEmpty()) {
    error = name + ":" + std::to_string(in.Line()) + ": more than " + kMostBetweenValuesText +
            " of blanks and brackets without a value between them, more than a scene holds";
    return std::nullopt;
  }
  if (builder.fault) {
    error = name + ":" + std::to_string(builder.fault->line) + ": " + KeyName(builder.fault->pointer) + ": " +
            builder.fault->message;
    return std::nullopt;
  }
  if (in.numberCut()) {
    error = name + ":" + std::to_string(in.Line()) + ": a number of more than " + std::to_string(kMostNumber) +
            " characters, longer than any a scene holds";
    return std::nullopt;
  }
  if (!builder.outOfRange.empty()) {
    error = name + ":" + std::to_string(builder.outOfRangeLine) + ": a number out of range: " + builder.outOfRange;
    return std::nullopt;
  }
  if (parsed.IsError()) {
    const int line = in.LineAt(parsed.Offset());
    if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) {
      const std::string token = in.NumberAt(parsed.Offset());
      error = name + ":" + std::to_string(line) + ": a number out of range" + (token.empty() ? "" : ": " + token);
    } else {
      error = name + ":" + std::to_string(line) + ": not JSON: " + (in.AtNul() ? "a NUL character" : SyntaxFault(parsed.Code()));
    }
    return std::nullopt;
  }
  // The parser takes a NUL for the text's end.
  if (in.AtNul()) {
    error = name + ":" + std::to_string(in.Line()) + ": not JSON: a NUL character after the scene";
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

}  // namespace host
