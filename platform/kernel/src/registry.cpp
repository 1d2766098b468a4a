/*
 * Keeps a registry tree in memory and serves it in two ways: by absolute path through the Registry
 * methods, and by handle through the Zw entry points at the end. Each key holds its values in an
 * insertion-ordered store with a hash index, and its subkeys in a set ordered by upper-cased name.
 * One mutex guards the tree, and even lookups need it, because some of them compact a store or
 * move a cursor. A Zw call runs its entry checks, resolves the handle or name, takes the lock,
 * tests for a deleted key and only then works on it. Deleting a key unlinks and marks it, while
 * open handles keep the object itself alive.
 */
#include "registry.h"

#include <algorithm>

#include "faults.h"
#include "machine.h"
#include "objects.h"
#include "registry_internal.h"
#include "rtl.h"
#include "zw_handles.h"
#include "zwapi.h"

namespace plat {
namespace reg {

namespace {

// FNV-1a over the upper-cased UTF-16 units: names that compare equal without
// case hash alike.
uint32_t NameHash(std::u16string_view name) {
  // Both bytes of each upper-cased unit go in, low byte first, so names that differ only in the
  // high byte still get different input. The result is stored beside each value and reused by
  // Rebuild and Erase.
  uint32_t h = 2166136261u;
  for (char16_t c : name) {
    const unsigned u = RtlUpcaseUnicodeChar(c);
    h = (h ^ (u & 0xFF)) * 16777619u;
    h = (h ^ (u >> 8)) * 16777619u;
  }
  return h;
}

}  // namespace

// Linear probing over a table whose size is a power of two, so the mask replaces a modulo. An
// entry is slot + 1, and 0 means free. A miss returns table.size(), which is also what the 0 for
// an empty table amounts to, so callers test the result against table.size(). The loop ends only
// because the table keeps free entries; PutValue sees to that.
size_t Key::ValueStore::Find(std::u16string_view name, uint32_t h) const {
  if (table.empty()) return 0;
  const size_t mask = table.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t entry = table[i];
    if (entry == 0) return table.size();
    const size_t slot = entry - 1;
    // The stored hash is compared first, so the slower caseless comparison runs only for likely
    // matches.
    if (hash[slot] == h && EqualNoCase(values[slot].name, name)) return i;
  }
}

// Puts a slot into the first free entry from its home position. It does not look for duplicates,
// so the name must already be known to be absent, hash[slot] must be set and the table must have a
// free entry.
void Key::ValueStore::Insert(uint32_t slot) {
  const size_t mask = table.size() - 1;
  size_t i = hash[slot] & mask;
  while (table[i] != 0) i = (i + 1) & mask;
  table[i] = slot + 1;
}

// Backward-shift deletion: the entries after the gap whose home is not
// between the gap and them move into it, so no probe sequence is broken and
// no tombstones build up.
void Key::ValueStore::Erase(size_t position) {
  const size_t mask = table.size() - 1;
  size_t gap = position;
  for (size_t j = (gap + 1) & mask; table[j] != 0; j = (j + 1) & mask) {
    const size_t home = hash[table[j] - 1] & mask;
    // An entry may stay only if its home lies cyclically after the gap and up to j; otherwise a
    // search starting at its home would stop at the gap. With 8 entries, the gap at 6 and j
    // wrapped round to 1, a home of 7 stays, while a home of 5 moves into the gap.
    const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    table[gap] = table[j];
    gap = j;
  }
  table[gap] = 0;
}

// Makes a fresh table at least twice as large as live + 1, so 4 live values need 10 and get 16
// entries. Slot numbers do not change; holes are left out, so Find cannot reach them.
void Key::ValueStore::Rebuild(size_t live) {
  size_t size = 8;
  while (size < 2 * (live + 1)) size *= 2;
  table.assign(size, 0);
  for (size_t slot = 0; slot < values.size(); ++slot) {
    if (!hole[slot]) Insert(static_cast<uint32_t>(slot));
  }
}

// Callers get a plain vector, so the holes left by removals must be closed first. That moves
// values although the method is const, and it makes earlier pointers from FindValue or ValueAt
// stale.
const std::vector<RegistryValue>& Key::Values() const {
  static const std::vector<RegistryValue> kNone;
  if (!values_) return kNone;
  CloseHoles();
  return values_->values;
}

// The pointer leads into the values vector. It holds only until a value is added or removed or the
// holes are closed, so use it under the same lock as the lookup.
RegistryValue* Key::FindValue(std::u16string_view valueName) {
  if (!values_) return nullptr;
  ValueStore& vs = *values_;
  const size_t at = vs.Find(valueName, NameHash(valueName));
  return at >= vs.table.size() ? nullptr : &vs.values[vs.table[at] - 1];
}

// Replaces the type and data of an existing value in place, which keeps its position in the
// enumeration and the spelling of its first name. A new value is appended in a new slot; holes are
// not reused, since that would break insertion order.
void Key::PutValue(std::u16string_view valueName, ULONG type, std::vector<UCHAR> data, int64_t time) {
  if (!values_) values_ = std::make_unique<ValueStore>();
  ValueStore& vs = *values_;
  const uint32_t h = NameHash(valueName);
  const size_t at = vs.Find(valueName, h);
  if (at < vs.table.size()) {
    RegistryValue& v = vs.values[vs.table[at] - 1];
    v.type = type;
    v.data = std::move(data);
    lastWrite = time;
    return;
  }
  const size_t slot = vs.values.size();
  vs.values.push_back(RegistryValue{std::u16string(valueName), type, std::move(data)});
  vs.hole.push_back(false);
  vs.hash.push_back(h);
  // The tree of live counts exists only once LiveSlot has built it. While it exists it must grow
  // with the slots, or LiveSlot would search with counts that miss the new value.
  if (!vs.live.empty()) {
    // Node n covers slots (n - lowbit(n), n]: the new value and the live
    // ones before it in that range.
    const size_t n = vs.live.size();
    const size_t low = n & (~n + 1);
    uint32_t count = 1;
    // Adds up the nodes that tile the range below n. For n = 6 the low bit is 2, so only node 5 is
    // added; for n = 8 nodes 7, 6 and 4 are.
    for (size_t i = n - 1; i > n - low; i &= i - 1) count += vs.live[i];
    vs.live.push_back(count);
  }
  const size_t live = vs.values.size() - vs.holes;
  // Keeps the table at most half full. With 8 entries a fourth value is inserted directly, while a
  // fifth gives 10 > 8 and a rebuild to 16. The rebuild indexes the new slot too, so Insert runs
  // only in the other case.
  if (2 * live > vs.table.size()) vs.Rebuild(live);
  else vs.Insert(static_cast<uint32_t>(slot));
  lastWrite = time;
}

// Removes a value by leaving a hole, so the later slots keep their numbers and the table entries
// for them stay right. Returns false, with lastWrite untouched, when there is no such value.
bool Key::RemoveValue(std::u16string_view valueName, int64_t time) {
  if (!values_) return false;
  ValueStore& vs = *values_;
  const size_t position = vs.Find(valueName, NameHash(valueName));
  if (position >= vs.table.size()) return false;
  // The slot must be read before Erase, which overwrites this table entry.
  const size_t at = vs.table[position] - 1;
  vs.Erase(position);
  vs.values[at] = RegistryValue{};  // its data goes now
  vs.hole[at] = true;
  ++vs.holes;
  if (!vs.live.empty()) {
    // Takes one off every node whose range includes the slot. In a tree over 8 slots, removing
    // slot 4 starts at node 5 and goes on to 6 and 8.
    for (size_t i = at + 1; i < vs.live.size(); i += i & (~i + 1)) --vs.live[i];
  }
  // Compacts once more than half of the slots are holes, for example after 3 removals out of 5.
  // This spreads the cost of moving values over the removals that caused it.
  if (vs.holes * 2 > vs.values.size()) CloseHoles();
  lastWrite = time;
  return true;
}

// Slides the live values down over the holes in their order, so enumeration order survives. It is
// const for the sake of the readers that need it, and it requires an existing store.
void Key::CloseHoles() const {
  ValueStore& vs = *values_;
  if (vs.holes == 0) return;
  size_t to = 0;
  for (size_t from = 0; from < vs.values.size(); ++from) {
    if (vs.hole[from]) continue;
    if (to != from) {
      vs.values[to] = std::move(vs.values[from]);
      vs.hash[to] = vs.hash[from];
    }
    ++to;
  }
  vs.values.resize(to);
  vs.hash.resize(to);
  // The hole flags must be reset before Rebuild, which skips the slots they mark. The table needs
  // rebuilding because the slot numbers in it have changed; the tree of counts is just dropped,
  // and LiveSlot makes a new one when needed.
  vs.hole.assign(to, false);
  vs.holes = 0;
  vs.live.clear();
  vs.Rebuild(to);
}

// Finds the index-th live value without closing the holes, so a caller that enumerates and deletes
// in turn does not pay for a compaction at each step. With no holes the index is the slot.
const RegistryValue* Key::ValueAt(size_t index) const {
  if (index >= ValueCount()) return nullptr;
  return &values_->values[values_->holes == 0 ? index : LiveSlot(index)];
}

// Maps an index among the live values to its slot with a Fenwick tree of live counts, built at
// first use. The index must be below the number of live values.
size_t Key::LiveSlot(size_t index) const {
  ValueStore& vs = *values_;
  const size_t slots = vs.values.size();
  if (vs.live.empty()) {
    vs.live.assign(slots + 1, 0);
    // Builds the tree in one pass: each node adds its own slot to what its children have already
    // passed up, then passes its sum to its parent.
    for (size_t i = 1; i <= slots; ++i) {
      vs.live[i] += vs.hole[i - 1] ? 0 : 1;
      const size_t up = i + (i & (~i + 1));
      if (up <= slots) vs.live[up] += vs.live[i];
    }
  }
  // The first slot whose count of live values up to it is index + 1.
  size_t pos = 0;
  size_t rest = index + 1;
  size_t step = 1;
  while (step * 2 <= slots) step *= 2;
  // Goes down by halving steps, skipping a range whenever all its live values come before the
  // wanted one. With 4 slots and slot 1 a hole, nodes 1 to 4 hold 1, 1, 1, 3. For index 1, rest is
  // 2: node 4 is too big, node 2 is skipped leaving rest 1, node 3 is not below 1, and the result
  // is slot 2.
  for (; step != 0; step /= 2) {
    if (pos + step <= slots && vs.live[pos + step] < rest) {
      pos += step;
      rest -= vs.live[pos];
    }
  }
  return pos;
}

// The class name lives in the same store as the values, so it is taken out before the store is
// dropped and put back after. Without a class name the key ends up with no store at all.
void Key::ClearValues() {
  if (!values_) return;
  std::u16string keep = std::move(values_->className);
  values_.reset();
  SetClassName(keep);
}

// An empty name on a key without a store changes nothing, so no store is allocated just to hold an
// empty string.
void Key::SetClassName(std::u16string_view text) {
  if (text.empty() && !values_) return;
  if (!values_) values_ = std::make_unique<ValueStore>();
  values_->className = std::u16string(text);
}

// Orders names by their upper-cased units, and a name that is a prefix of another comes first. The
// subkey set relies on this order, so a key's name must not change while the key is in it.
bool Key::ByUpcasedName::Less(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const WCHAR x = RtlUpcaseUnicodeChar(a[i]), y = RtlUpcaseUnicodeChar(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

const Key::SubkeyMap& Key::Subkeys() const {
  static const SubkeyMap kNone;
  return subkeys_ ? subkeys_->map : kNone;
}

Key* Key::FindSubkey(std::u16string_view keyName) const {
  if (!subkeys_) return nullptr;
  auto it = subkeys_->map.find(keyName);
  return it == subkeys_->map.end() ? nullptr : it->get();
}

// Returns the subkey at a position in name order, or null past the end. The set has no random
// access, so a cursor remembers the last position and sequential enumeration costs one step per
// call. The method is const but moves that cursor, so two threads must not run it on one key at
// once.
Key* Key::SubkeyAt(size_t index) const {
  if (!subkeys_) return nullptr;
  SubkeyStore& ss = *subkeys_;
  const size_t count = ss.map.size();
  if (index >= count) return nullptr;
  // Walk from whichever of the first subkey, the cursor and the end is nearest.
  const size_t fromCursor = index > ss.cursorIndex ? index - ss.cursorIndex : ss.cursorIndex - index;
  // With 100 subkeys and the cursor at 40, index 90 is 50 steps from the cursor but 10 from the
  // end, so the walk starts at the end. Index 41 is one step from the cursor and leaves it in
  // place.
  if (index <= fromCursor && index <= count - index) {
    ss.cursor = ss.map.begin();
    ss.cursorIndex = 0;
  } else if (count - index < fromCursor) {
    ss.cursor = ss.map.end();
    ss.cursorIndex = count;
  }
  for (; ss.cursorIndex < index; ++ss.cursorIndex) ++ss.cursor;
  for (; ss.cursorIndex > index; --ss.cursorIndex) --ss.cursor;
  return ss.cursor->get();
}

// Adds a child, or replaces the one whose name is equal without case. It does not touch the
// child's parent pointer; NewKey has set that.
void Key::AddSubkey(std::u16string_view keyName, std::shared_ptr<Key> child) {
  if (!subkeys_) subkeys_ = std::make_unique<SubkeyStore>();
  SubkeyStore& ss = *subkeys_;
  auto it = ss.map.find(keyName);
  if (it != ss.map.end()) {
    // The same name in the same place: the order cannot change.
    const_cast<std::shared_ptr<Key>&>(*it) = std::move(child);
    return;
  }
  it = ss.map.insert(std::move(child)).first;
  // Keeps cursorIndex true to the cursor. A key that sorts before the cursor pushes it up by one,
  // and an end cursor has every key before it: with the cursor on M at index 1 after A, adding C
  // makes it 2.
  if (ss.cursor == ss.map.end() || ss.map.key_comp()(*it, *ss.cursor)) ++ss.cursorIndex;
}

void Key::EraseSubkey(SubkeyMap::const_iterator it) {
  SubkeyStore& ss = *subkeys_;
  // The cursor must leave the element before the erase, which would invalidate it. Removing an
  // earlier key lowers the cursor's index by one, while removing a later one changes nothing.
  if (it == ss.cursor) {
    ++ss.cursor;  // the next subkey now has this index
  } else if (ss.cursor == ss.map.end() || ss.map.key_comp()(*it, *ss.cursor)) {
    --ss.cursorIndex;
  }
  ss.map.erase(it);
}

// Children that a handle still holds outlive this call, so their parent pointers must be cleared
// first, as DeleteTree does.
void Key::ClearSubkeys() { subkeys_.reset(); }

// Every open handle is named by its key's path: measured first, then written
// from its end back to the root, instead of a copy of the parent's path at
// every level.
std::u16string Key::Path() const {
  const Key* root = this;
  size_t length = 0;
  for (; root->parent != nullptr; root = root->parent) length += 1 + root->name.size();
  // A deleted key has no parent and so becomes its own root here; its path is the bare name
  // without a leading backslash. A key in the tree gets the full form: for \Registry\Machine\Soft
  // the size is 1 + 8 + 13 = 22.
  const size_t lead = root->deleted ? 0 : 1;
  std::u16string path(lead + root->name.size() + length, u'\\');
  size_t end = path.size();
  for (const Key* k = this; k != root; k = k->parent) {
    end -= k->name.size();
    k->name.copy(path.data() + end, k->name.size());
    --end;  // the separator, already there
  }
  root->name.copy(path.data() + lead, root->name.size());
  return path;
}

// Splits at backslashes after dropping one leading and one trailing separator. An empty path, or a
// single backslash, succeeds with no parts; an empty component in the middle, as in A\\B, fails.
// The parts are views into the caller's text, which must outlive them.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  parts.clear();
  if (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(u'\\', start);
    std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (part.empty()) return false;
    parts.push_back(part);
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace reg

namespace {

constexpr std::u16string_view kRootName = u"Registry";

// The key knows its parent, but the parent does not know the key until AddSubkey is called with
// the same name.
std::shared_ptr<reg::Key> NewKey(std::u16string_view name, reg::Key* parent, bool isVolatile, int64_t time) {
  auto k = std::make_shared<reg::Key>();
  k->name = std::u16string(name);
  k->parent = parent;
  k->isVolatile = isVolatile;
  k->lastWrite = time;
  return k;
}

// "\Registry\..." split into the components below \Registry; false when the
// path is not of that form.
bool SplitAbsolute(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  if (path.empty() || path.front() != u'\\') return false;
  if (!reg::SplitPath(path, parts) || parts.empty() || !EqualNoCase(parts.front(), kRootName)) return false;
  // \Registry alone therefore succeeds with no parts, and callers that cannot work on the root
  // have to test for that.
  parts.erase(parts.begin());
  for (auto p : parts) {
    if (p.size() > reg::kMaxKeyNameChars) return false;
  }
  return true;
}

// Follows the first count parts down from k. It gives null at the first missing one and k itself
// when count is 0.
reg::Key* Walk(reg::Key* k, const std::vector<std::u16string_view>& parts, size_t count) {
  for (size_t i = 0; i < count && k != nullptr; ++i) k = k->FindSubkey(parts[i]);
  return k;
}

// Empties a key from the bottom up. Each descendant is marked and cut off from its parent before
// the set lets go of it, so a handle that still holds one sees a deleted key and no stale parent
// pointer. The key passed in is not marked; that is left to the caller.
void DeleteTree(reg::Key& k) {
  for (auto& child : k.Subkeys()) {
    DeleteTree(*child);
    child->deleted = true;
    child->parent = nullptr;
  }
  k.ClearSubkeys();
  k.ClearValues();
}

// The vector starts zeroed and one unit longer than the text, which supplies the terminator: "AB"
// gives 6 bytes.
std::vector<UCHAR> StringData(std::u16string_view s) {
  std::vector<UCHAR> data((s.size() + 1) * sizeof(char16_t));
  std::memcpy(data.data(), s.data(), s.size() * sizeof(char16_t));
  return data;
}

}  // namespace

Registry::Registry(Machine& machine) : machine_(machine), root_(NewKey(kRootName, nullptr, false, 0)) {
  const int64_t t = machine_.config().bootSystemTime;
  root_->lastWrite = t;
  // These are the only keys directly below the root that path or Zw creation can rely on, since
  // both refuse to add others there.
  for (auto name : {u"Machine", u"User"}) root_->AddSubkey(name, NewKey(name, root_.get(), false, t));
  const auto& dir = machine_.config().stateDir;
  if (!dir.empty()) {
    const auto file = dir / "registry.reg";
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      std::string error;
      if (!Load(file, &error)) {
        loadError_ = file.string() + ": " + error;
        SetAside(file);
      }
    }
  }
  // From here on SystemTime adds the machine's running time; until now it returned the plain boot
  // time.
  booting_ = false;
}

Registry::~Registry() {
  // Handles may still refer to keys; detach everything so that they see
  // deleted keys rather than a half-destroyed tree.
  DeleteTree(*root_);
}

// A file that cannot be read would otherwise stay in the way of every later
// save: it moves to the first free "registry.reg.bad", "registry.reg.bad2",
// ... beside it, kept for the user to look at, and this run starts afresh.
void Registry::SetAside(const std::filesystem::path& file) {
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path to = file;
    to += n == 1 ? ".bad" : ".bad" + std::to_string(n);
    // symlink_status does not follow links, so a dangling link also counts as a taken name. A
    // failed query is treated as taken too, and the next number is tried.
    if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) continue;
    std::filesystem::rename(file, to, ec);
    // A failed rename ends the search with setAside_ still empty, which is how Teardown knows that
    // it must not write over the file.
    if (ec) break;
    setAside_ = to;
    loadError_ += "; set aside as " + to.string();
    return;
  }
  loadError_ += "; it could not be set aside" + (ec ? ": " + ec.message() : std::string()) +
                ", so this run's registry is not saved";
}

// Without a state directory nothing is loaded or saved. A load error alone does not prevent the
// save: once the unreadable file has been moved away, its name is free again.
void Registry::Teardown(std::vector<std::string>& problems) {
  const auto& dir = machine_.config().stateDir;
  // A file we could not read and could not move away is kept as it is.
  if (dir.empty() || (!loadError_.empty() && setAside_.empty())) return;
  std::string error;
  if (!Save(dir / "registry.reg", &error)) problems.push_back("registry: not saved: " + error);
}

void Registry::SetAccessChecks(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  accessChecks_ = on;
}

// Takes the registry mutex, which is not recursive, so it must not be called by code that already
// holds the lock.
bool Registry::AccessChecks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accessChecks_;
}

int64_t Registry::SystemTime() const {
  return machine_.config().bootSystemTime + (booting_ ? 0 : machine_.Now());
}

// --- Direct access ------------------------------------------------------------------

bool Registry::KeyExists(std::u16string_view path) const {
  std::vector<std::u16string_view> parts;
  if (!SplitAbsolute(path, parts)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return Walk(root_.get(), parts, parts.size()) != nullptr;
}

// Creates each missing key along the path, not just the last one, and returns the last. The root
// itself, an unknown first component and paths deeper than the limit give null. An existing key is
// returned as it is, whatever isVolatile says.
reg::Key* reg::CreatePath(reg::Key* root, std::u16string_view path, bool isVolatile, int64_t time) {
  std::vector<std::u16string_view> parts;
  if (!SplitAbsolute(path, parts) || parts.empty() || parts.size() > reg::kMaxKeyDepth) return nullptr;
  reg::Key* k = root->FindSubkey(parts[0]);  // \Registry\Machine or \Registry\User: never created
  for (size_t i = 1; i < parts.size() && k != nullptr; ++i) {
    reg::Key* next = k->FindSubkey(parts[i]);
    if (next == nullptr) {
      // A child of a volatile key becomes volatile even when the caller did not ask for it,
      // whereas ZwCreateKey refuses that request.
      auto child = NewKey(parts[i], k, isVolatile || k->isVolatile, time);
      next = child.get();
      k->AddSubkey(parts[i], std::move(child));
      k->lastWrite = time;
    }
    k = next;
  }
  return k;
}

// Deletes a key with everything below it, while ZwDeleteKey insists on a key without subkeys.
// Paths of fewer than two parts are refused, which protects \Registry and its two roots.
bool reg::DeletePath(reg::Key* root, std::u16string_view path) {
  std::vector<std::u16string_view> parts;
  if (!SplitAbsolute(path, parts) || parts.size() < 2) return false;
  reg::Key* k = Walk(root, parts, parts.size());
  if (k == nullptr) return false;
  DeleteTree(*k);
  // The parent is read before the link is cleared, and the erase comes last because it may free k.
  reg::Key* parent = k->parent;
  k->deleted = true;
  k->parent = nullptr;
  parent->EraseSubkey(parent->Subkeys().find(std::u16string_view(k->name)));  // releases k unless a handle holds it
  return true;
}

bool Registry::CreateKey(std::u16string_view path, bool isVolatile) {
  const int64_t t = SystemTime();
  std::lock_guard<std::mutex> lock(mutex_);
  return reg::CreatePath(root_.get(), path, isVolatile, t) != nullptr;
}

bool Registry::DeleteKey(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return reg::DeletePath(root_.get(), path);
}

// Creates the key path when it is missing. The name length is tested first, so a name that is too
// long leaves no new keys behind. The size is not checked against the type.
bool Registry::SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data,
                        size_t size) {
  if (name.size() > reg::kMaxValueNameChars) return false;
  const int64_t t = SystemTime();
  std::lock_guard<std::mutex> lock(mutex_);
  reg::Key* k = reg::CreatePath(root_.get(), path, false, t);
  if (k == nullptr) return false;
  k->PutValue(name, type, std::vector<UCHAR>(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + size), t);
  return true;
}

bool Registry::SetDword(std::u16string_view path, std::u16string_view name, ULONG value) {
  return SetValue(path, name, REG_DWORD, &value, sizeof value);
}

bool Registry::SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value, ULONG type) {
  auto data = StringData(value);
  return SetValue(path, name, type, data.data(), data.size());
}

// Each string gets its own terminator and StringData adds the final one: "a" and "bc" become 6
// units, or 12 bytes. An empty list gives a single terminator.
bool Registry::SetMultiString(std::u16string_view path, std::u16string_view name,
                              const std::vector<std::u16string>& values) {
  std::u16string all;
  for (const auto& v : values) {
    all += v;
    all += u'\0';
  }
  auto data = StringData(all);  // the closing empty string
  return SetValue(path, name, REG_MULTI_SZ, data.data(), data.size());
}

bool Registry::SetBinary(std::u16string_view path, std::u16string_view name, const std::vector<UCHAR>& data) {
  return SetValue(path, name, REG_BINARY, data.data(), data.size());
}

bool Registry::DeleteValue(std::u16string_view path, std::u16string_view name) {
  std::vector<std::u16string_view> parts;
  if (!SplitAbsolute(path, parts)) return false;
  const int64_t t = SystemTime();
  std::lock_guard<std::mutex> lock(mutex_);
  reg::Key* k = Walk(root_.get(), parts, parts.size());
  return k != nullptr && k->RemoveValue(name, t);
}

// Returns a copy, so the caller can use it after the lock is released.
std::optional<RegistryValue> Registry::GetValue(std::u16string_view path, std::u16string_view name) const {
  std::vector<std::u16string_view> parts;
  if (!SplitAbsolute(path, parts)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  reg::Key* k = Walk(root_.get(), parts, parts.size());
  if (k == nullptr) return std::nullopt;
  RegistryValue* v = k->FindValue(name);
  return v ? std::optional<RegistryValue>(*v) : std::nullopt;
}

std::optional<ULONG> Registry::GetDword(std::u16string_view path, std::u16string_view name) const {
  auto v = GetValue(path, name);
  // The size must be exactly that of a ULONG, so a value stored as a DWORD with other data reads
  // as absent. The copy below avoids an unaligned read from the byte vector.
  if (!v || v->type != REG_DWORD || v->data.size() != sizeof(ULONG)) return std::nullopt;
  ULONG x;
  std::memcpy(&x, v->data.data(), sizeof x);
  return x;
}

std::optional<std::u16string> Registry::GetString(std::u16string_view path, std::u16string_view name) const {
  auto v = GetValue(path, name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  // An odd last byte is dropped, so 7 bytes give 3 units. The resize then cuts at the first
  // terminator; data stored without one is also fine, because the string supplies its own.
  std::u16string s(v->data.size() / sizeof(char16_t), u'\0');
  std::memcpy(s.data(), v->data.data(), s.size() * sizeof(char16_t));
  s.resize(std::char_traits<char16_t>::length(s.c_str()));
  return s;
}

// The names come in upper-cased order. A missing key and a key without subkeys both give an empty
// list.
std::vector<std::u16string> Registry::SubKeys(std::u16string_view path) const {
  std::vector<std::u16string_view> parts;
  std::vector<std::u16string> names;
  if (!SplitAbsolute(path, parts)) return names;
  std::lock_guard<std::mutex> lock(mutex_);
  if (reg::Key* k = Walk(root_.get(), parts, parts.size())) {
    for (const auto& child : k->Subkeys()) names.push_back(child->name);
  }
  return names;
}

std::vector<RegistryValue> Registry::Values(std::u16string_view path) const {
  std::vector<std::u16string_view> parts;
  if (!SplitAbsolute(path, parts)) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  reg::Key* k = Walk(root_.get(), parts, parts.size());
  return k ? k->Values() : std::vector<RegistryValue>{};
}

}  // namespace plat

// --- Zw entry points -------------------------------------------------------------------

namespace {

using plat::reg::Key;

// What a key handle refers to. The shared pointer keeps a deleted key readable, so later calls on
// the handle can still see its deleted flag.
struct KeyObject {
  std::shared_ptr<Key> key;
};

// Turns generic rights into key rights and drops bits that are neither. Nothing is refused here;
// MAXIMUM_ALLOWED simply grants full key access.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
  ACCESS_MASK granted = desired & (KEY_ALL_ACCESS | SYNCHRONIZE);
  if (desired & GENERIC_READ) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
  return granted;
}

// The common start of every registry call: IRQL, injected failure, machine.
NTSTATUS EnterRegistryCall(const char* call, const void* site, plat::Machine** machine) {
  plat::Machine& m = plat::Machine::Require();
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, call);
  if (m.faults().ShouldFail(plat::FaultKind::Registry, 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  *machine = &m;
  return STATUS_SUCCESS;
}

// A key handle, checked for the access the call needs and for a deleted key.
// The registry lock must be held while the key is used.
struct OpenedKey {
  plat::detail::HandleRef ref;
  // Valid only while ref holds the handle's object, so the two travel together.
  Key* key = nullptr;
};

// Requires all the needed bits, so a needed mask of 0 accepts any key handle. It must run before
// the registry lock is taken, since AccessChecks takes it too. For the same reason the deleted
// flag is not tested here; each caller does that once it holds the lock.
NTSTATUS OpenKeyHandle(plat::Machine& m, HANDLE handle, ACCESS_MASK needed, OpenedKey& out) {
  NTSTATUS status = out.ref.Open(m, handle, *CmKeyObjectType);
  if (!NT_SUCCESS(status)) return status;
  out.key = out.ref.get<KeyObject>()->key.get();
  if (m.registry().AccessChecks() && (out.ref.granted() & needed) != needed) return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

// The common start of every call on an open key: the registry call's checks,
// then the handle with the access the call needs. `site` is the caller's
// return address, taken in the entry point itself.
NTSTATUS EnterKeyCall(const char* call, const void* site, HANDLE handle, ACCESS_MASK needed, plat::Machine** machine,
                      OpenedKey& key) {
  NTSTATUS status = EnterRegistryCall(call, site, machine);
  if (!NT_SUCCESS(status)) return status;
  return OpenKeyHandle(**machine, handle, needed, key);
}

// The KeyObject, and with it a reference to the key, passes to the handle, and the callback frees
// it. The key's path at this moment becomes the object's name.
HANDLE NewKeyHandle(plat::Machine& m, std::shared_ptr<Key> key, ACCESS_MASK granted) {
  auto* obj = new KeyObject{std::move(key)};
  std::string name = plat::Utf16ToUtf8(obj->key->Path());
  return plat::detail::CreateObjectHandle(
      m, obj, *CmKeyObjectType, granted, [](PVOID p) { delete static_cast<KeyObject*>(p); }, std::move(name));
}

// A key has no shared pointer to itself, so the owning one is looked up in the parent's set. The
// root and deleted keys have no parent and give null. Call it with the registry lock held.
std::shared_ptr<Key> SharedOf(Key* k) {
  if (k->parent == nullptr) return nullptr;
  return *k->parent->Subkeys().find(std::u16string_view(k->name));
}

// Resolves ObjectAttributes into a starting key and the components below it.
NTSTATUS ParseName(plat::Machine& m, POBJECT_ATTRIBUTES oa, OpenedKey& root, Key*& start,
                   std::vector<std::u16string_view>& parts) {
  if (oa == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string_view name = plat::View(oa->ObjectName);
  if (oa->RootDirectory != nullptr) {
    NTSTATUS status = OpenKeyHandle(m, oa->RootDirectory, 0, root);
    if (!NT_SUCCESS(status)) return status;
    // A name relative to a handle must not start with a backslash, while an absolute one must. An
    // empty relative name leaves no parts, so it stands for the handle's own key.
    if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!plat::reg::SplitPath(name, parts)) return STATUS_OBJECT_NAME_INVALID;
    start = root.key;
  } else {
    if (name.empty() || name.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!plat::reg::SplitPath(name, parts)) return STATUS_OBJECT_NAME_INVALID;
    if (parts.empty() || !plat::EqualNoCase(parts.front(), u"Registry")) return STATUS_OBJECT_PATH_NOT_FOUND;
    parts.erase(parts.begin());
    start = &m.registry().root();
  }
  for (auto p : parts) {
    if (p.size() > plat::reg::kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
  }
  return STATUS_SUCCESS;
}

// Rounds up to a multiple of 4: 34 becomes 36, and 36 stays.
ULONG Align4(ULONG n) { return (n + 3u) & ~3u; }

// Sorts a buffer length into three cases and reports the full size in each. With a fixed part of
// 12 and a total of 20, a length of 8 is too small, 12 to 19 overflows and 20 succeeds. The
// callers write nothing in the first case, only the fixed part in the second and everything in the
// third.
NTSTATUS Finish(ULONG fixed, ULONG total, ULONG length, PULONG resultLength) {
  if (resultLength != nullptr) *resultLength = total;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  if (length < total) return STATUS_BUFFER_OVERFLOW;
  return STATUS_SUCCESS;
}

// The head arrays list the ULONG fields of each structure in order, the first being the title
// index, reported as 0. An information class without a case is rejected before resultLength is
// written.
NTSTATUS FillValueInformation(const plat::RegistryValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer,
                              ULONG length, PULONG resultLength) {
  auto* out = static_cast<PUCHAR>(buffer);
  const auto nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
  const auto dataBytes = static_cast<ULONG>(v.data.size());
  switch (cls) {
    case KeyValueBasicInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      NTSTATUS status = Finish(fixed, fixed + nameBytes, length, resultLength);
      if (status == STATUS_BUFFER_TOO_SMALL) return status;
      const ULONG head[3] = {0, v.type, nameBytes};
      std::memcpy(out, head, fixed);
      if (NT_SUCCESS(status)) std::memcpy(out + fixed, v.name.data(), nameBytes);
      return status;
    }
    case KeyValueFullInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // The data starts on a 4-byte boundary after the name. With 20 fixed bytes and a 10-byte
      // name it starts at 32, and 4 bytes of data make a total of 36. The gap is zeroed below, so
      // no old buffer contents are passed off as output.
      const ULONG dataOffset = Align4(fixed + nameBytes);
      NTSTATUS status = Finish(fixed, dataOffset + dataBytes, length, resultLength);
      if (status == STATUS_BUFFER_TOO_SMALL) return status;
      const ULONG head[5] = {0, v.type, dataOffset, dataBytes, nameBytes};
      std::memcpy(out, head, fixed);
      if (NT_SUCCESS(status)) {
        std::memcpy(out + fixed, v.name.data(), nameBytes);
        std::memset(out + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
        if (dataBytes != 0) std::memcpy(out + dataOffset, v.data.data(), dataBytes);
      }
      return status;
    }
    case KeyValuePartialInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      NTSTATUS status = Finish(fixed, fixed + dataBytes, length, resultLength);
      if (status == STATUS_BUFFER_TOO_SMALL) return status;
      const ULONG head[3] = {0, v.type, dataBytes};
      std::memcpy(out, head, fixed);
      if (NT_SUCCESS(status) && dataBytes != 0) std::memcpy(out + fixed, v.data.data(), dataBytes);
      return status;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS FillKeyInformation(const Key& k, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                            PULONG resultLength) {
  auto* out = static_cast<PUCHAR>(buffer);
  const auto nameBytes = static_cast<ULONG>(k.name.size() * sizeof(WCHAR));
  const auto classBytes = static_cast<ULONG>(k.ClassName().size() * sizeof(WCHAR));
  LARGE_INTEGER time;
  time.QuadPart = k.lastWrite;
  switch (cls) {
    case KeyBasicInformation: {
      const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
      NTSTATUS status = Finish(fixed, fixed + nameBytes, length, resultLength);
      if (status == STATUS_BUFFER_TOO_SMALL) return status;
      KEY_BASIC_INFORMATION head{};
      head.LastWriteTime = time;
      head.NameLength = nameBytes;
      // Copies only the fixed part, not sizeof head, which also counts the start of Name and any
      // padding and could run past a buffer that has room for the fixed part alone.
      std::memcpy(out, &head, fixed);
      if (NT_SUCCESS(status)) std::memcpy(out + fixed, k.name.data(), nameBytes);
      return status;
    }
    case KeyNodeInformation: {
      const ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
      NTSTATUS status = Finish(fixed, fixed + nameBytes + classBytes, length, resultLength);
      if (status == STATUS_BUFFER_TOO_SMALL) return status;
      KEY_NODE_INFORMATION head{};
      head.LastWriteTime = time;
      // Without a class the offset is all ones, so that it cannot be taken for a position in the
      // buffer. The class text follows the name directly.
      head.ClassOffset = classBytes != 0 ? fixed + nameBytes : 0xFFFFFFFFu;
      head.ClassLength = classBytes;
      head.NameLength = nameBytes;
      std::memcpy(out, &head, fixed);
      if (NT_SUCCESS(status)) {
        std::memcpy(out + fixed, k.name.data(), nameBytes);
        if (classBytes != 0) std::memcpy(out + fixed + nameBytes, k.ClassName().data(), classBytes);
      }
      return status;
    }
    case KeyFullInformation: {
      const ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
      NTSTATUS status = Finish(fixed, fixed + classBytes, length, resultLength);
      if (status == STATUS_BUFFER_TOO_SMALL) return status;
      KEY_FULL_INFORMATION head{};
      head.LastWriteTime = time;
      head.ClassOffset = fixed;
      head.ClassLength = classBytes;
      head.SubKeys = static_cast<ULONG>(k.Subkeys().size());
      // The maxima are in bytes, without terminators, and let a caller size one buffer for the
      // whole enumeration.
      for (const auto& child : k.Subkeys()) {
        head.MaxNameLen = std::max<ULONG>(head.MaxNameLen, static_cast<ULONG>(child->name.size() * sizeof(WCHAR)));
        head.MaxClassLen =
            std::max<ULONG>(head.MaxClassLen, static_cast<ULONG>(child->ClassName().size() * sizeof(WCHAR)));
      }
      head.Values = static_cast<ULONG>(k.Values().size());
      for (const auto& v : k.Values()) {
        head.MaxValueNameLen = std::max<ULONG>(head.MaxValueNameLen, static_cast<ULONG>(v.name.size() * sizeof(WCHAR)));
        head.MaxValueDataLen = std::max<ULONG>(head.MaxValueDataLen, static_cast<ULONG>(v.data.size()));
      }
      std::memcpy(out, &head, fixed);
      if (NT_SUCCESS(status) && classBytes != 0) std::memcpy(out + fixed, k.ClassName().data(), classBytes);
      return status;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Levels below \Registry: 1 for its two roots.
size_t Depth(const Key& k) {
  size_t depth = 0;
  for (const Key* p = k.parent; p != nullptr; p = p->parent) ++depth;
  return depth;
}

// True for \Registry and its two roots, but also for a deleted key, which has no parent. Test the
// deleted flag first to tell the two apart.
bool IsTopKey(const Key& k) { return k.parent == nullptr || k.parent->parent == nullptr; }

}  // namespace

// Opens a key or creates its last component; missing keys further up are an error, unlike in
// CreatePath. The lookup and the insertion happen under one lock, so two callers cannot both
// create the same key.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  plat::Machine* m = nullptr;
  NTSTATUS status = EnterRegistryCall("ZwCreateKey", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return status;
  if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  if (CreateOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK | REG_OPTION_CREATE_LINK))
    return STATUS_INVALID_PARAMETER;
  // Of the other accepted options only the volatile one has an effect below.
  if (CreateOptions & REG_OPTION_CREATE_LINK) return STATUS_NOT_SUPPORTED;
  plat::Registry& r = m->registry();
  const int64_t now = r.SystemTime();
  OpenedKey root;
  Key* start = nullptr;
  std::vector<std::u16string_view> parts;
  status = ParseName(*m, ObjectAttributes, root, start, parts);
  if (!NT_SUCCESS(status)) return status;
  std::shared_ptr<Key> key;
  ULONG disposition = REG_OPENED_EXISTING_KEY;
  // Read before the lock is taken, because AccessChecks locks the same mutex.
  const bool checks = r.AccessChecks();
  {
    std::lock_guard<std::mutex> lock(r.mutex());
    if (start->deleted) return STATUS_KEY_DELETED;
    Key* parent = parts.empty() ? nullptr : plat::Walk(start, parts, parts.size() - 1);
    if (parts.empty()) {
      // No parts means the starting key itself: either a handle's own key, which is opened again,
      // or \Registry.
      key = start == &r.root() ? nullptr : SharedOf(start);
      if (!key) return STATUS_ACCESS_DENIED;  // \Registry itself is not a key to hand out
    } else if (parent == nullptr) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (Key* existing = parent->FindSubkey(parts.back())) {
      // For an existing key the class and the volatile option are ignored.
      key = SharedOf(existing);
    } else {
      if (parent == &r.root()) return STATUS_ACCESS_DENIED;
      // The right to create is checked only when the new key goes directly below the key of the
      // given root handle; otherwise there is no handle to the parent whose rights could be
      // tested.
      if (parent == root.key && checks && !(root.ref.granted() & KEY_CREATE_SUB_KEY))
        return STATUS_ACCESS_DENIED;
      const bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
      if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
      // Real hives end at this depth, and the text form must hold the tree.
      if (Depth(*parent) + 1 > plat::reg::kMaxKeyDepth) return STATUS_INVALID_PARAMETER;
      // The class is set before the key is linked in. The set gets its own reference, and this one
      // goes on to the handle.
      key = plat::NewKey(parts.back(), parent, isVolatile, now);
      if (Class != nullptr) key->SetClassName(plat::View(Class));
      parent->AddSubkey(parts.back(), key);
      parent->lastWrite = now;
      disposition = REG_CREATED_NEW_KEY;
    }
  }
  (void)TitleIndex;
  *KeyHandle = NewKeyHandle(*m, std::move(key), MapKeyAccess(DesiredAccess));
  if (Disposition != nullptr) *Disposition = disposition;
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  plat::Machine* m = nullptr;
  NTSTATUS status = EnterRegistryCall("ZwOpenKey", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return status;
  if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  plat::Registry& r = m->registry();
  OpenedKey root;
  Key* start = nullptr;
  std::vector<std::u16string_view> parts;
  status = ParseName(*m, ObjectAttributes, root, start, parts);
  if (!NT_SUCCESS(status)) return status;
  // The reference is taken under the lock and outlives it. If another thread deletes the key
  // before the handle is made, the handle is still valid and later calls on it report a deleted
  // key.
  std::shared_ptr<Key> key;
  {
    std::lock_guard<std::mutex> lock(r.mutex());
    if (start->deleted) return STATUS_KEY_DELETED;
    Key* k = plat::Walk(start, parts, parts.size());
    if (k == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    key = k == &r.root() ? nullptr : SharedOf(k);
    if (!key) return STATUS_ACCESS_DENIED;
  }
  *KeyHandle = NewKeyHandle(*m, std::move(key), MapKeyAccess(DesiredAccess));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  plat::Machine* m = nullptr;
  OpenedKey k;
  NTSTATUS status = EnterKeyCall("ZwQueryValueKey", __builtin_return_address(0), KeyHandle, KEY_QUERY_VALUE, &m, k);
  if (!NT_SUCCESS(status)) return status;
  // A null buffer is accepted with length 0, which lets a caller ask for the needed size through
  // ResultLength.
  if (KeyValueInformation == nullptr && Length != 0) return STATUS_INVALID_PARAMETER;
  // Held until the copy is finished, because v points into the key's value vector.
  std::lock_guard<std::mutex> lock(m->registry().mutex());
  if (k.key->deleted) return STATUS_KEY_DELETED;
  const plat::RegistryValue* v = k.key->FindValue(plat::View(ValueName));
  if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return FillValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  plat::Machine* m = nullptr;
  OpenedKey k;
  NTSTATUS status = EnterKeyCall("ZwSetValueKey", __builtin_return_address(0), KeyHandle, KEY_SET_VALUE, &m, k);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name = plat::View(ValueName);
  if (name.size() > plat::reg::kMaxValueNameChars || (Data == nullptr && DataSize != 0))
    return STATUS_INVALID_PARAMETER;
  (void)TitleIndex;
  const int64_t now = m->registry().SystemTime();
  // The caller's data is copied before the lock is taken, so other registry users do not wait for
  // it. The vector then moves into the value without a second copy.
  std::vector<UCHAR> bytes(static_cast<PUCHAR>(Data), static_cast<PUCHAR>(Data) + DataSize);
  std::lock_guard<std::mutex> lock(m->registry().mutex());
  if (k.key->deleted) return STATUS_KEY_DELETED;
  k.key->PutValue(name, Type, std::move(bytes), now);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  plat::Machine* m = nullptr;
  OpenedKey k;
  NTSTATUS status = EnterKeyCall("ZwDeleteValueKey", __builtin_return_address(0), KeyHandle, KEY_SET_VALUE, &m, k);
  if (!NT_SUCCESS(status)) return status;
  const int64_t now = m->registry().SystemTime();
  std::lock_guard<std::mutex> lock(m->registry().mutex());
  if (k.key->deleted) return STATUS_KEY_DELETED;
  return k.key->RemoveValue(plat::View(ValueName), now) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  plat::Machine* m = nullptr;
  OpenedKey k;
  NTSTATUS status = EnterKeyCall("ZwEnumerateKey", __builtin_return_address(0), KeyHandle, KEY_ENUMERATE_SUB_KEYS, &m, k);
  if (!NT_SUCCESS(status)) return status;
  if (KeyInformation == nullptr && Length != 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(m->registry().mutex());
  if (k.key->deleted) return STATUS_KEY_DELETED;
  // Positions follow the upper-cased name order, so adding or deleting a subkey between calls
  // shifts the ones after it. A caller that deletes as it goes should keep asking for index 0.
  const Key* sub = k.key->SubkeyAt(Index);
  if (sub == nullptr) return STATUS_NO_MORE_ENTRIES;
  return FillKeyInformation(*sub, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  plat::Machine* m = nullptr;
  OpenedKey k;
  NTSTATUS status = EnterKeyCall("ZwEnumerateValueKey", __builtin_return_address(0), KeyHandle, KEY_QUERY_VALUE, &m, k);
  if (!NT_SUCCESS(status)) return status;
  if (KeyValueInformation == nullptr && Length != 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(m->registry().mutex());
  if (k.key->deleted) return STATUS_KEY_DELETED;
  // Values come in the order they were first set. After a removal the later ones move down by one:
  // with a, b and c, deleting a makes b index 0.
  const plat::RegistryValue* v = k.key->ValueAt(Index);
  if (v == nullptr) return STATUS_NO_MORE_ENTRIES;
  return FillValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  plat::Machine* m = nullptr;
  OpenedKey k;
  NTSTATUS status = EnterKeyCall("ZwDeleteKey", __builtin_return_address(0), KeyHandle, DELETE, &m, k);
  if (!NT_SUCCESS(status)) return status;
  std::shared_ptr<Key> keep;  // released after the lock
  std::lock_guard<std::mutex> lock(m->registry().mutex());
  if (k.key->deleted) return STATUS_KEY_DELETED;
  // Must come after the deleted test, since a deleted key also has no parent and would be reported
  // as access denied.
  if (IsTopKey(*k.key)) return STATUS_ACCESS_DENIED;
  if (!k.key->Subkeys().empty()) return STATUS_CANNOT_DELETE;
  Key* parent = k.key->parent;
  auto it = parent->Subkeys().find(std::u16string_view(k.key->name));
  keep = *it;
  parent->EraseSubkey(it);
  parent->lastWrite = m->registry().SystemTime();
  k.key->deleted = true;
  // The handle stays open but no longer leads into the tree. The values remain until the last
  // reference goes, though calls on the handle now stop at the deleted flag.
  k.key->parent = nullptr;
  return STATUS_SUCCESS;
}
