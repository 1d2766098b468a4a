// The hive's REGEDIT4 text form (see registry.h for the format).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "registry.h"
#include "registry_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "rtl.h"
#include "zwapi.h"

namespace plat {
namespace {

constexpr size_t kHexBytesPerLine = 25;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// A unit of `s` at `i` that UTF-8 cannot carry: half of a surrogate pair.
bool Unpaired(std::u16string_view s, size_t i) {
  if (IsHigh(s[i])) return i + 1 >= s.size() || !IsLow(s[i + 1]);
  return IsLow(s[i]) && (i == 0 || !IsHigh(s[i - 1]));
}

void AppendUnit(std::string& out, const char* format, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, unit);
  out += buf;
}

// Quoted text: the REGEDIT4 escapes \\ and \", line breaks and tabs as \n \r
// \t, and \uXXXX for the units a text line cannot hold as they are (other
// control characters, unpaired surrogates), so that every name reads back
// unit for unit.
std::string Escape(std::u16string_view s) {
  std::string out;
  size_t plain = 0;  // start of the units not yet written
  auto flush = [&](size_t to) {
    out += Utf16ToUtf8(s.substr(plain, to - plain));
    plain = to + 1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    const char* e = c == u'\\' ? "\\\\" : c == u'"' ? "\\\"" : c == u'\n' ? "\\n" : c == u'\r' ? "\\r"
                  : c == u'\t' ? "\\t" : nullptr;
    if (e == nullptr && c >= 0x20 && !Unpaired(s, i)) continue;
    flush(i);
    if (e != nullptr) out += e;
    else AppendUnit(out, "\\u%04x", c);
  }
  flush(s.size());
  return out;
}

// A key name inside [...]: control characters and unpaired surrogates (which
// would end the line or not survive UTF-8) as %XX and %uXXXX, and '%' itself
// as %25, so that no name is taken for another. Names never hold '\'.
std::string EscapeKeyName(std::u16string_view s) {
  std::string out;
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    const bool unpaired = Unpaired(s, i);
    if (c >= 0x20 && c != u'%' && !unpaired) continue;
    out += Utf16ToUtf8(s.substr(plain, i - plain));
    plain = i + 1;
    AppendUnit(out, unpaired ? "%%u%04x" : "%%%02x", c);
  }
  out += Utf16ToUtf8(s.substr(plain));
  return out;
}

// The section name of a key: the conventional root names, which a registry
// editor imports, then the escaped names below the root.
std::string SectionPath(const reg::Key& k) {
  std::vector<const reg::Key*> chain;
  for (const reg::Key* p = &k; p != nullptr && p->parent != nullptr; p = p->parent) chain.push_back(p);
  if (chain.empty()) return "\\" + Utf16ToUtf8(k.name);  // \Registry: never holds values
  const reg::Key* top = chain.back();
  std::string out = EqualNoCase(top->name, u"User") ? "HKEY_USERS" : "HKEY_LOCAL_MACHINE";
  for (size_t i = chain.size() - 1; i-- > 0;) out += "\\" + EscapeKeyName(chain[i]->name);
  return out;
}

// Text that reads back as exactly these characters: valid UTF-16 without
// other control characters than the escaped ones.
bool Representable(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x20 && c != u'\n' && c != u'\r' && c != u'\t') return false;
    if (Unpaired(s, i)) return false;
  }
  return true;
}

// A REG_SZ written as "text": exactly one terminating null, nothing odd.
bool AsQuotedString(const RegistryValue& v, std::u16string& text) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  text.assign(v.data.size() / 2 - 1, u'\0');
  std::memcpy(text.data(), v.data.data(), text.size() * 2);
  if (v.data[v.data.size() - 1] != 0 || v.data[v.data.size() - 2] != 0) return false;
  if (text.find(u'\0') != std::u16string::npos) return false;
  return Representable(text);
}

void WriteValue(std::string& out, const RegistryValue& v) {
  std::string line = v.name.empty() ? "@=" : "\"" + Escape(v.name) + "\"=";
  std::u16string text;
  char buf[32];
  if (AsQuotedString(v, text)) {
    out += line + "\"" + Escape(text) + "\"\n";
    return;
  }
  if (v.type == REG_DWORD && v.data.size() == 4) {
    ULONG x;
    std::memcpy(&x, v.data.data(), 4);
    std::snprintf(buf, sizeof buf, "dword:%08x\n", x);
    out += line + buf;
    return;
  }
  if (v.type == REG_BINARY) {
    line += "hex:";
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    line += buf;
  }
  for (size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
    line += buf;
    if (i + 1 < v.data.size()) {
      line += ',';
      if ((i + 1) % kHexBytesPerLine == 0) line += "\\\n  ";
    }
  }
  out += line + "\n";
}

void WriteKey(std::string& out, const reg::Key& k, bool withVolatile, int depth) {
  if (k.isVolatile && !withVolatile) return;
  // \Registry and its two roots are always there: a section only when they
  // hold values. Below them a key without values needs no section when a
  // written subkey's section creates it: a chain of keys 512 deep would
  // otherwise repeat its whole path at every level, and its file grow with
  // the square of its depth.
  const bool impliedBySubkey = std::any_of(k.Subkeys().begin(), k.Subkeys().end(), [&](const auto& entry) {
    return withVolatile || !entry->isVolatile;
  });
  const std::vector<RegistryValue>& values = k.Values();
  if (!values.empty() || (depth >= 2 && !impliedBySubkey)) {
    out += "[" + SectionPath(k) + "]\n";
    for (const auto& v : values) WriteValue(out, v);
    out += "\n";
  }
  for (const auto& child : k.Subkeys()) WriteKey(out, *child, withVolatile, depth + 1);
}

// Strict UTF-8, so that no two different names decode to the same one.
bool DecodeUtf8(std::string_view s, std::u16string& out) { return plat::AppendUtf8AsUtf16(s, out); }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The unit of `digits` hexadecimal digits at s[at], or -1.
long HexUnit(std::u16string_view s, size_t at, size_t digits) {
  if (at + digits > s.size()) return -1;
  long x = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = HexDigit(s[at + k]);
    if (d < 0) return -1;
    x = x * 16 + d;
  }
  return x;
}

// Undoes EscapeKeyName. Only the forms it writes are escapes (%XX of a
// control character or '%', %uXXXX of a surrogate); any other '%' is an
// ordinary character, as in a file a registry editor wrote.
std::u16string UnescapeKeyPath(std::u16string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'%') {
      const long u = i + 1 < s.size() && s[i + 1] == u'u' ? HexUnit(s, i + 2, 4) : -1;
      if (u >= 0xD800 && u <= 0xDFFF) {
        out += static_cast<char16_t>(u);
        i += 5;
        continue;
      }
      const long b = HexUnit(s, i + 1, 2);
      if (b >= 0 && (b < 0x20 || b == '%')) {
        out += static_cast<char16_t>(b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A "Windows Registry Editor Version 5.00" export: UTF-16LE behind its byte
// order mark. Converted to the UTF-8 the parser reads; false (with the line)
// at an odd length or an unpaired surrogate, which UTF-8 cannot carry.
bool Utf16LeToUtf8(std::string_view bytes, std::string& out, std::string* error) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  size_t line = 1;
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'\n') ++line;
    if (Unpaired(units, i)) {
      *error = "line " + std::to_string(line) + ": an unpaired UTF-16 surrogate";
      return false;
    }
  }
  if (bytes.size() % 2 != 0) {
    *error = "line " + std::to_string(line) + ": the UTF-16 text ends in half a character";
    return false;
  }
  out = Utf16ToUtf8(units);
  return true;
}

// --- Reading --------------------------------------------------------------------

// What a file does, in order. A value belongs to the section above it, so
// it names no key: a section's path is kept once, however many values
// follow it.
enum class Op { CreateKey, DeleteKey, SetValue, DeleteValue };

// Reads a file twice: first with no root, only to check every line, then
// with the root, changing the keys line by line. Nothing of the file is held
// between the two, so a file of many small keys costs no more than its keys.
struct Parser {
  reg::Key* root = nullptr;  // null while checking
  int64_t time = 0;
  reg::Key* key = nullptr;   // the current section's key, null behind a deletion
  std::string error;
  size_t lineNo = 0;

  void Apply(Op op, std::u16string_view path, RegistryValue v) {
    if (root == nullptr) return;
    switch (op) {
      case Op::CreateKey: key = reg::CreatePath(root, path, false, time); break;
      case Op::DeleteKey:
        reg::DeletePath(root, path);
        key = nullptr;
        break;
      case Op::SetValue:
        if (key) key->PutValue(v.name, v.type, std::move(v.data), time);
        break;
      case Op::DeleteValue:
        if (key) key->RemoveValue(v.name, time);
        break;
    }
  }

  bool Fail(const std::string& what) {
    error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  // A quoted string at s[i] == '"'; leaves i behind the closing quote.
  bool Quoted(std::string_view s, size_t& i, std::u16string& out) {
    ++i;
    size_t plain = i;  // start of the bytes not yet decoded
    auto flush = [&](size_t to) {
      if (!DecodeUtf8(s.substr(plain, to - plain), out)) return Fail("invalid UTF-8 in a quoted name or string");
      return true;
    };
    while (i < s.size() && s[i] != '"') {
      if (s[i] != '\\') {
        ++i;
        continue;
      }
      if (!flush(i)) return false;
      if (++i >= s.size()) return Fail("unfinished escape");
      char e = s[i++];
      switch (e) {
        case '\\': out += u'\\'; break;
        case '"': out += u'"'; break;
        case 'n': out += u'\n'; break;
        case 'r': out += u'\r'; break;
        case 't': out += u'\t'; break;
        case 'u': {
          unsigned unit = 0;
          for (size_t k = 0; k < 4; ++k) {
            if (i + k >= s.size() || Hex(s[i + k]) < 0) return Fail("\\u needs 4 hex digits");
            unit = unit * 16 + static_cast<unsigned>(Hex(s[i + k]));
          }
          out += static_cast<char16_t>(unit);
          i += 4;
          break;
        }
        default: return Fail(std::string("unknown escape \\") + e);
      }
      plain = i;
    }
    if (i >= s.size()) return Fail("missing closing quote");
    if (!flush(i)) return false;
    ++i;
    return true;
  }

  bool Section(std::string_view s) {
    if (s.size() < 3 || s.back() != ']') return Fail("section without closing ']'");
    s = s.substr(1, s.size() - 2);
    const bool remove = !s.empty() && s.front() == '-';
    if (remove) s.remove_prefix(1);
    std::u16string path;
    if (!DecodeUtf8(s, path)) return Fail("invalid UTF-8 in a key name");
    path = UnescapeKeyPath(path);
    // The conventional roots a registry editor writes, and the kernel's own.
    for (auto [from, to] : {std::pair<std::u16string_view, std::u16string_view>{u"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
                            {u"HKLM", u"\\Registry\\Machine"},
                            {u"HKEY_USERS", u"\\Registry\\User"}}) {
      if (path.size() >= from.size() && EqualNoCase(std::u16string_view(path).substr(0, from.size()), from) &&
          (path.size() == from.size() || path[from.size()] == u'\\')) {
        path = std::u16string(to) + path.substr(from.size());
        break;
      }
    }
    std::vector<std::u16string_view> parts;
    if (path.empty() || path.front() != u'\\' || !reg::SplitPath(path, parts) || parts.size() < 2 ||
        !EqualNoCase(parts[0], u"Registry") || !(EqualNoCase(parts[1], u"Machine") || EqualNoCase(parts[1], u"User"))) {
      return Fail("key \"" + std::string(s) + "\" is not under HKEY_LOCAL_MACHINE or HKEY_USERS");
    }
    for (auto p : parts) {
      if (p.size() > reg::kMaxKeyNameChars) return Fail("key name longer than 255 characters");
    }
    if (parts.size() - 1 > reg::kMaxKeyDepth)
      return Fail("key nested deeper than " + std::to_string(reg::kMaxKeyDepth) + " levels");
    if (remove && parts.size() < 3) return Fail("a root key cannot be deleted");
    Apply(remove ? Op::DeleteKey : Op::CreateKey, path, {});
    inSection = !remove;
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Bytes(std::string_view s, std::vector<UCHAR>& out) {
    size_t i = 0;
    auto skip = [&] {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\\' || s[i] == '\n' || s[i] == '\r')) ++i;
    };
    skip();
    while (i < s.size()) {
      if (i + 1 >= s.size() || Hex(s[i]) < 0 || Hex(s[i + 1]) < 0) return Fail("bad hex byte");
      out.push_back(static_cast<UCHAR>(Hex(s[i]) * 16 + Hex(s[i + 1])));
      i += 2;
      skip();
      if (i < s.size()) {
        if (s[i] != ',') return Fail("expected ',' between hex bytes");
        ++i;
        skip();
        if (i >= s.size()) return Fail("trailing ','");
      }
    }
    return true;
  }

  bool Value(std::string_view s) {
    if (!inSection) return Fail("value outside a key section");
    RegistryValue v;
    size_t i = 0;
    if (s[0] == '@') {
      i = 1;
    } else {
      if (!Quoted(s, i, v.name)) return false;
      if (v.name.empty()) return Fail("empty value name (the default value is written @)");
      if (v.name.size() > reg::kMaxValueNameChars) return Fail("value name too long");
    }
    std::string_view rest = Trim(s.substr(i));
    if (rest.empty() || rest[0] != '=') return Fail("expected '='");
    rest = Trim(rest.substr(1));
    if (rest == "-") {
      Apply(Op::DeleteValue, {}, std::move(v));
      return true;
    }
    if (!rest.empty() && rest[0] == '"') {
      size_t j = 0;
      std::u16string w;
      if (!Quoted(rest, j, w)) return false;
      if (!Trim(rest.substr(j)).empty()) return Fail("text after the string");
      v.type = REG_SZ;
      v.data.resize((w.size() + 1) * 2);
      std::memcpy(v.data.data(), w.c_str(), v.data.size());
    } else if (rest.substr(0, 6) == "dword:") {
      std::string_view digits = rest.substr(6);
      if (digits.empty() || digits.size() > 8) return Fail("dword needs 1 to 8 hex digits");
      ULONG x = 0;
      for (char c : digits) {
        if (Hex(c) < 0) return Fail("bad dword digit");
        x = x * 16 + static_cast<ULONG>(Hex(c));
      }
      v.type = REG_DWORD;
      v.data.resize(4);
      std::memcpy(v.data.data(), &x, 4);
    } else if (rest.substr(0, 4) == "hex:") {
      v.type = REG_BINARY;
      if (!Bytes(rest.substr(4), v.data)) return false;
    } else if (rest.substr(0, 4) == "hex(") {
      size_t close = rest.find("):");
      if (close == std::string_view::npos || close == 4 || close > 12) return Fail("bad hex(type)");
      ULONG type = 0;
      for (char c : rest.substr(4, close - 4)) {
        if (Hex(c) < 0) return Fail("bad hex(type)");
        type = type * 16 + static_cast<ULONG>(Hex(c));
      }
      v.type = type;
      if (!Bytes(rest.substr(close + 2), v.data)) return false;
    } else {
      return Fail("unknown value form");
    }
    Apply(Op::SetValue, {}, std::move(v));
    return true;
  }

  bool Parse(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool header = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      ++lineNo;
      const size_t first = lineNo;
      std::string logical(Trim(text.substr(pos, end - pos)));
      pos = end + 1;
      // A hex list goes on after a trailing backslash outside quotes. The
      // quote state carries over, so each line is scanned once however many
      // lines a value has.
      QuoteScan quotes;
      while (!logical.empty() && logical.back() == '\\' && !quotes.Inside(logical) && pos < text.size()) {
        end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        ++lineNo;
        logical.pop_back();
        quotes.scanned = logical.size();
        logical += Trim(text.substr(pos, end - pos));
        pos = end + 1;
      }
      const size_t last = lineNo;
      lineNo = first;
      std::string_view line = logical;
      bool ok = true;
      if (line.empty() || line[0] == ';') {
      } else if (!header) {
        if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00") return Fail("not a REGEDIT4 file");
        header = true;
      } else if (line[0] == '[') {
        ok = Section(line);
      } else if (line[0] == '"' || line[0] == '@') {
        ok = Value(line);
      } else {
        ok = Fail("unexpected text");
      }
      if (!ok) return false;
      lineNo = last;
    }
    if (!header) return Fail("not a REGEDIT4 file");
    return true;
  }

  struct QuoteScan {
    size_t scanned = 0;
    bool in = false;
    bool escaped = false;
    bool Inside(std::string_view s) {
      for (; scanned < s.size(); ++scanned) {
        if (escaped) escaped = false;
        else if (in && s[scanned] == '\\') escaped = true;
        else if (s[scanned] == '"') in = !in;
      }
      return in;
    }
  };

  bool inSection = false;  // behind a section that is not a deletion
};

}  // namespace

std::string Registry::TextLocked(const reg::Key& key, bool withVolatile) const {
  std::string out = "REGEDIT4\n\n";
  int depth = 0;
  for (const reg::Key* p = key.parent; p != nullptr; p = p->parent) ++depth;
  WriteKey(out, key, withVolatile, depth);
  return out;
}

std::string Registry::Dump(std::u16string_view path) const {
  std::vector<std::u16string_view> parts;
  if (path.empty() || path.front() != u'\\' || !reg::SplitPath(path, parts) || parts.empty() ||
      !EqualNoCase(parts[0], u"Registry"))
    return {};
  std::lock_guard<std::mutex> lock(mutex_);
  const reg::Key* k = root_.get();
  for (size_t i = 1; i < parts.size() && k != nullptr; ++i) k = k->FindSubkey(parts[i]);
  return k ? TextLocked(*k, true) : std::string{};
}

std::string Registry::ToText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return TextLocked(*root_, false);
}

bool Registry::FromText(std::string_view text, std::string* error) {
  std::string converted;
  if (text.substr(0, 2) == "\xFF\xFE") {
    std::string why;
    if (!Utf16LeToUtf8(text.substr(2), converted, &why)) {
      if (error) *error = why;
      return false;
    }
    text = converted;
  }
  Parser p;
  if (!p.Parse(text)) {
    if (error) *error = p.error;
    return false;
  }
  // Each section's key is found once, and its values go straight to it.
  Parser apply;
  apply.time = SystemTime();
  std::lock_guard<std::mutex> lock(mutex_);
  apply.root = root_.get();
  apply.Parse(text);  // cannot fail: the same text passed above
  return true;
}

bool Registry::Load(const std::filesystem::path& file, std::string* error) {
  // Not through a link, and never waiting on a FIFO or a device: only a
  // regular file is a registry file.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool notRegular = fd >= 0;
    if (error) *error = "cannot open " + file.string() + ": " + (notRegular ? "not a regular file" : std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string text;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "cannot read " + file.string() + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return FromText(text, error);
}

bool Registry::Save(const std::filesystem::path& file, std::string* error) const {
  const std::string text = ToText();
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  {
    // Never through a link, and never into a file found at that name: a
    // hard link there would have the save overwrite whatever else it names.
    // The name is removed and a new file made, so the file stays in the
    // state folder it names.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      if (error) *error = "cannot replace " + tmp.string() + ": " + std::strerror(errno);
      return false;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      if (error) *error = "cannot write " + tmp.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::directory) {
    if (error) *error = "cannot replace " + file.string() + ": it is a folder";
    return false;
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    if (error) *error = "cannot replace " + file.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace plat
