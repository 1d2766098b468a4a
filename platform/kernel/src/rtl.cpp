/*
 * Implements counted-string handling, UTF-8/UTF-16 conversion, number parsing, bounded
 * printf-style formatting and a small C run-time over 16-bit characters. Narrow and wide
 * formatting share one engine, FormatCore, which writes to an output sink; the bounded RtlString
 * functions format into a temporary string first and then copy what fits. Case-insensitive UTF-16
 * comparisons go through RtlUpcaseUnicodeChar, so they agree with one another. The only state kept
 * between calls is the random generator, one per machine, held in a map under a mutex and cached
 * per thread. ForgetCrtState has to run when a machine goes away, before another can take its
 * address.
 */
#include "rtl.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "ex.h"
#include "machine.h"
#include "rtl_internal.h"

namespace {

// Marks the pool blocks allocated by the two string conversions; the matching free functions pass
// the same tag.
constexpr ULONG kRtlStringTag = MakeTag("RtlS");
// Callers subtract one to leave room for a terminator: 0x7FFE characters take 0xFFFC bytes, and
// 0xFFFE with the terminator, which still fits a USHORT.
constexpr size_t kMaxUnicodeChars = 0x7FFF;  // USHORT byte counts

// A null descriptor or null buffer counts as empty. Length is in bytes, so an odd last byte is
// dropped by the division.
size_t Chars(PCUNICODE_STRING s) { return s == nullptr || s->Buffer == nullptr ? 0 : s->Length / sizeof(WCHAR); }

// Adds a terminator only when the capacity has room beyond Length, so a completely filled string
// stays unterminated and callers must go by Length. An empty string with zero capacity is not
// written to, even if its buffer is null.
void Terminate(PUNICODE_STRING s) {
  if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  // Larger than any accepted base, so the digit loop in ParseInteger stops on such a character.
  return 99;
}

// Parses an optional sign and the leading digits, then stops at the first character that is not a
// digit of the base. "12z" in base 10 gives 12, and text with no digits gives 0, both with
// success. On an error status the output value is left untouched.
template <typename Char>
NTSTATUS ParseInteger(const Char* p, size_t n, ULONG base, PULONG value) {
  if (value == nullptr) return STATUS_ACCESS_VIOLATION;
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  // Skips blanks and control characters alike, everything up to the space character.
  size_t i = 0;
  while (i < n && static_cast<uint32_t>(p[i]) <= u' ') ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    ++i;
  }
  // A prefix is recognised only when the base is 0: "0x1F" then gives 31, but with an explicit
  // base 16 it gives 0, because parsing stops at the 'x'.
  if (base == 0) {
    base = 10;
    if (i + 1 < n && p[i] == '0') {
      switch (p[i + 1]) {
        case 'x': case 'X': base = 16; i += 2; break;
        case 'o': case 'O': base = 8; i += 2; break;
        case 'b': case 'B': base = 2; i += 2; break;
        default: break;
      }
    }
  }
  ULONG result = 0;
  for (; i < n; ++i) {
    int d = DigitValue(static_cast<WCHAR>(p[i]));
    if (d >= static_cast<int>(base)) break;
    result = result * base + static_cast<ULONG>(d);  // wraps modulo 2^32 as the real one
  }
  *value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

// --- Formatting -------------------------------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
  // Picks the shortest encoding by range. U+20AC takes the three-byte branch and becomes E2 82 AC.
  // Surrogates are not checked here, so the caller has to replace them first.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Output sinks: narrow text gets wide arguments as UTF-8; wide text gets
// narrow arguments byte by byte (Latin-1).
struct NarrowOut {
  std::string s;
  void Narrow(std::string_view t) { s += t; }
  void Wide(std::u16string_view t) { s += plat::Utf16ToUtf8(t); }
  size_t Size() const { return s.size(); }
  void Pad(size_t at, size_t n, bool zero) { s.insert(at, n, zero ? '0' : ' '); }
};
struct WideOut {
  std::u16string s;
  void Narrow(std::string_view t) {
    // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (char c : t) s += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  void Wide(std::u16string_view t) { s += t; }
  size_t Size() const { return s.size(); }
  void Pad(size_t at, size_t n, bool zero) { s.insert(at, n, zero ? u'0' : u' '); }
};

// Walks the format once, copying literal runs and turning each conversion into text for the sink.
// The argument list is passed by pointer so that every va_arg advances the caller's single copy.
// The types read must match what the format says, since nothing else describes the arguments. A
// null format produces no output.
template <typename FmtChar, typename Out>
void FormatCore(const FmtChar* f, va_list* ap, Out& out) {
  constexpr bool kWideFormat = sizeof(FmtChar) == 2;
  if (f == nullptr) return;
  while (*f) {
    if (*f != '%') {
      const FmtChar* start = f;
      while (*f && *f != '%') ++f;
      // The choice is made at compile time because the branch for the other character type would
      // not compile.
      if constexpr (kWideFormat) {
        out.Wide(std::u16string_view(reinterpret_cast<const char16_t*>(start), static_cast<size_t>(f - start)));
      } else {
        out.Narrow(std::string_view(start, static_cast<size_t>(f - start)));
      }
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Narrow("%");
      ++f;
      continue;
    }
    std::string flags;
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') flags += static_cast<char>(*f++);
    // -1 means not given, which differs from 0. The first width digit therefore starts from 0:
    // "12" goes from -1 to 1 to 12.
    int width = -1, precision = -1;
    if (*f == '*') {
      width = va_arg(*ap, int);
      // A negative width taken from the arguments means left alignment, so -5 acts like "-5"
      // written in the format.
      if (width < 0) {
        flags += '-';
        width = -width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') width = (width < 0 ? 0 : width * 10) + (*f++ - '0');
    }
    if (*f == '.') {
      ++f;
      // A dot with no digits after it means precision 0, not a missing precision.
      precision = 0;
      if (*f == '*') {
        precision = va_arg(*ap, int);
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
      }
    }
    // Size: 0 int, 1 short, 2 char, 3 long (32 bits), 4 64 bits, 5 pointer-sized.
    int size = 0;
    bool wideArg = false, narrowArg = false;
    // Prefixes accumulate until a character that is not one: "h" then "hh" moves size from 1 to 2,
    // and "l" then "ll" from 3 to 4. They also record whether text arguments are narrow or wide,
    // which the c, s and Z conversions consult later.
    for (;;) {
      if (*f == 'h') {
        size = size == 1 ? 2 : 1;
        narrowArg = true;
      } else if (*f == 'l') {
        size = size == 3 ? 4 : 3;
        wideArg = true;
      } else if (*f == 'w') {
        wideArg = true;
      } else if (*f == 'L' || *f == 'q') {
        size = 4;
      } else if (*f == 'z' || *f == 't') {
        size = 5;
      } else if (*f == 'j') {
        size = 4;
      } else if (*f == 'I') {
        // The test runs left to right and stops at a mismatch, so a format ending right after 'I'
        // is not read past its terminator. Only two characters are skipped here; the step at the
        // loop's end takes the third.
        if (f[1] == '6' && f[2] == '4') {
          size = 4;
          f += 2;
        } else if (f[1] == '3' && f[2] == '2') {
          size = 3;
          f += 2;
        } else {
          size = 5;
        }
      } else {
        break;
      }
      ++f;
    }
    const FmtChar conv = *f;
    // The format ended inside a conversion: "abc%" prints "abc". Leaving before the increment
    // keeps the pointer from moving past the terminator.
    if (conv == 0) break;
    ++f;
    const bool left = flags.find('-') != std::string::npos;
    // Lets the conversion write first, then measures it and inserts spaces before or after. With
    // width 5, "ab" becomes three spaces and "ab", or "ab" and three spaces with '-'. Width is
    // counted in units of the sink, which are UTF-8 bytes for narrow output.
    auto padded = [&](auto&& emit) {
      size_t at = out.Size();
      emit();
      size_t n = out.Size() - at;
      if (width > 0 && n < static_cast<size_t>(width)) out.Pad(left ? out.Size() : at, width - n, false);
    };
    char spec[32];
    char buf[512];
    // Rebuilds a host format from the parsed parts, so that the host snprintf handles flags, width
    // and precision itself; numbers thus skip the padding helper. "%05d" becomes "%05lld". A
    // negative precision is left out, as if none had been given.
    auto numberSpec = [&](const char* lengthAndConv) {
      std::snprintf(spec, sizeof spec, "%%%s%s%s%s", flags.c_str(), width >= 0 ? std::to_string(width).c_str() : "",
                    precision >= 0 ? ("." + std::to_string(precision)).c_str() : "", lengthAndConv);
    };
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        // Anything narrower than int arrives promoted to int, so it is read as int and cut down
        // below. With "%hd", 65535 prints as -1. A 32-bit long is also read as int, whatever size
        // the host gives long.
        if (size == 4) v = va_arg(*ap, long long);
        else if (size == 5) v = va_arg(*ap, intptr_t);
        else v = va_arg(*ap, int);
        if (size == 1) v = static_cast<short>(v);
        if (size == 2) v = static_cast<signed char>(v);
        // Every size has been widened to long long by now, so one length modifier serves them all.
        numberSpec("lld");
        std::snprintf(buf, sizeof buf, spec, v);
        out.Narrow(buf);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v;
        if (size == 4) v = va_arg(*ap, unsigned long long);
        else if (size == 5) v = va_arg(*ap, uintptr_t);
        else v = va_arg(*ap, unsigned int);
        // Cuts the promoted value to its stated size: 0x1FF under "%hhx" prints "ff".
        if (size == 1) v = static_cast<unsigned short>(v);
        if (size == 2) v = static_cast<unsigned char>(v);
        const char ll[4] = {'l', 'l', static_cast<char>(conv), 0};
        numberSpec(ll);
        std::snprintf(buf, sizeof buf, spec, v);
        out.Narrow(buf);
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
        // Prints a fixed number of upper-case digits, two per pointer byte, with leading zeros and
        // no 0x prefix.
        std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)), static_cast<unsigned long long>(v));
        padded([&] { out.Narrow(buf); });
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
        double v = va_arg(*ap, double);
        const char c[2] = {static_cast<char>(conv), 0};
        numberSpec(c);
        std::snprintf(buf, sizeof buf, spec, v);
        out.Narrow(buf);
        break;
      }
      case 'c':
      case 'C': {
        // Lower-case 'c' follows the width of the format unless a prefix overrides it, while 'C'
        // is wide unless 'h' was given. So "%c" takes a wide character in a wide format and a
        // narrow one in a narrow format.
        bool wide = conv == 'C' ? !narrowArg : (wideArg || (kWideFormat && !narrowArg));
        int v = va_arg(*ap, int);
        padded([&] {
          if (wide) {
            char16_t c = static_cast<char16_t>(v);
            out.Wide(std::u16string_view(&c, 1));
          } else {
            char c = static_cast<char>(v);
            out.Narrow(std::string_view(&c, 1));
          }
        });
        break;
      }
      case 's':
      case 'S': {
        // Same rule as for characters: "%s" in a wide format expects wide text, "%hs" narrow text,
        // and "%ws" or "%ls" wide text in either format.
        bool wide = conv == 'S' ? !narrowArg : (wideArg || (kWideFormat && !narrowArg));
        const void* p = va_arg(*ap, const void*);
        padded([&] {
          if (p == nullptr) {
            out.Narrow("(null)");
          } else if (wide) {
            auto* w = static_cast<const char16_t*>(p);
            // With a precision, at most that many units are examined, so the text needs no
            // terminator within that range. A negative precision reads up to the terminator.
            size_t n = precision >= 0 ? wcsnlen16(w, static_cast<size_t>(precision)) : wcslen16(w);
            out.Wide(std::u16string_view(w, n));
          } else {
            auto* a = static_cast<const char*>(p);
            size_t n = precision >= 0 ? strnlen(a, static_cast<size_t>(precision)) : std::strlen(a);
            out.Narrow(std::string_view(a, n));
          }
        });
        break;
      }
      // The argument points to a counted string descriptor: UNICODE_STRING with a 'w' or 'l'
      // prefix, ANSI_STRING otherwise. Length bounds the read, so the buffer needs no terminator,
      // and precision is not applied.
      case 'Z': {
        const void* p = va_arg(*ap, const void*);
        padded([&] {
          if (p == nullptr) {
            out.Narrow("(null)");
          } else if (wideArg) {
            auto* u = static_cast<PCUNICODE_STRING>(p);
            if (u->Buffer == nullptr) out.Narrow("(null)");
            else out.Wide(std::u16string_view(u->Buffer, u->Length / sizeof(WCHAR)));
          } else {
            auto* a = static_cast<const ANSI_STRING*>(p);
            if (a->Buffer == nullptr) out.Narrow("(null)");
            else out.Narrow(std::string_view(a->Buffer, a->Length));
          }
        });
        break;
      }
      // The pointer is still taken from the list so that later conversions read their own
      // arguments.
      case 'n':
        (void)va_arg(*ap, void*);  // never written: a classic format-string hole
        break;
      // An unknown conversion is echoed as a percent sign and its letter; it takes no argument,
      // and its flags and width are dropped.
      default: {
        out.Narrow("%");
        char c = static_cast<char>(conv);
        out.Narrow(std::string_view(&c, 1));
        break;
      }
    }
  }
}

// --- Per-machine run-time random generator ------------------------------------------

struct CrtRandom {
  explicit CrtRandom(uint32_t seed) : state(seed) {}
  // Atomic because several threads of one machine may draw from the same generator.
  std::atomic<uint32_t> state;
};
// Guards the map below. The generator states inside it are updated without this lock.
std::mutex gCrtMutex;
// References to elements of an unordered_map survive rehashing, which is what lets threads cache a
// pointer to an entry until that entry is erased.
std::unordered_map<const plat::Machine*, CrtRandom> gCrt;
// Moves whenever a machine's state is forgotten, so that a thread's cached
// entry of a machine that is gone (or a new one at its address) is not used.
std::atomic<uint64_t> gCrtGeneration{0};

// Under gCrtMutex.
CrtRandom& CrtOf(plat::Machine& m) {
  auto it = gCrt.find(&m);
  if (it == gCrt.end()) {
    const uint64_t seed = m.config().seed;
    // The entry is constructed in place because an atomic can be neither copied nor moved. Both
    // halves of the 64-bit seed count: 0x100000002 folds to 1 xor 2, which is 3.
    it = gCrt.try_emplace(&m, static_cast<uint32_t>(seed ^ (seed >> 32))).first;
  }
  return it->second;
}

// The calling thread's last machine and its state: rand_k is called per
// sample by the output dither, and a lock and a map lookup per draw cost
// ten times the rest of the output stage. Entries live until their machine
// goes, which no draw of that machine can outlive.
struct CrtCache {
  const plat::Machine* machine = nullptr;
  uint64_t generation = ~uint64_t{0};
  CrtRandom* random = nullptr;
};
thread_local CrtCache t_crtCache;

// The fast path takes no lock: it needs the same machine and an unchanged generation. Forgetting
// any machine invalidates every thread's entry, at the cost of one locked lookup each.
CrtRandom& CachedCrtOf(plat::Machine& m) {
  CrtCache& cache = t_crtCache;
  // Read before the lock is taken. If a machine is forgotten in between, the entry is stored with
  // the older generation, and the next call looks it up again.
  const uint64_t generation = gCrtGeneration.load(std::memory_order_acquire);
  if (cache.machine == &m && cache.generation == generation) return *cache.random;
  std::lock_guard<std::mutex> lock(gCrtMutex);
  CrtRandom& r = CrtOf(m);
  cache = {&m, generation, &r};
  return r;
}

}  // namespace

namespace plat {

// Valid surrogate pairs are joined into one character, and a surrogate without its partner becomes
// U+FFFD, so the output is well-formed UTF-8.
std::string Utf16ToUtf8(std::u16string_view s) {
  // Names are nearly always ASCII: that run goes across a unit per byte.
  size_t ascii = 0;
  while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
  std::string out(ascii, '\0');
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(s[i]);
  if (ascii == s.size()) return out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = ascii; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // increment consumes the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

namespace {

// The character of UTF-8 at s[i]: its code point and byte count, or false
// when the bytes there are not one well-formed character (overlong forms,
// surrogates and values past U+10FFFF included).
bool DecodeUtf8Char(std::string_view s, size_t i, char32_t* c, size_t* n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { *c = b; *n = 1; }
  else if ((b & 0xE0) == 0xC0) { *c = b & 0x1F; *n = 2; }
  else if ((b & 0xF0) == 0xE0) { *c = b & 0x0F; *n = 3; }
  else if ((b & 0xF8) == 0xF0) { *c = b & 0x07; *n = 4; }
  else return false;
  if (i + *n > s.size()) return false;
  for (size_t k = 1; k < *n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return false;
    *c = (*c << 6) | (cb & 0x3F);
  }
  // Smallest code point allowed for each byte count, indexed by that count. C0 80 decodes to 0,
  // which is below 0x80 for two bytes, so it is refused as overlong.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  return *c >= kMin[*n] && *c <= 0x10FFFF && (*c < 0xD800 || *c > 0xDFFF);
}

// Splits characters above U+FFFF into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
// DE00.
void AppendUtf16(char32_t c, std::u16string& out) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

}  // namespace

// Does not fail: a byte that starts no valid character becomes one U+FFFD, and decoding resumes at
// the very next byte. The reservation suffices because no input byte yields more than one UTF-16
// unit.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n;
    if (DecodeUtf8Char(s, i, &c, &n)) {
      AppendUtf16(c, out);
      i += n;
    } else {
      out += u'\uFFFD';
      ++i;
    }
  }
  return out;
}

// Strict counterpart of Utf8ToUtf16, appending to existing text. On false, the characters decoded
// before the bad byte remain in the output.
bool AppendUtf8AsUtf16(std::string_view s, std::u16string& out) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n;
    if (!DecodeUtf8Char(s, i, &c, &n)) return false;
    AppendUtf16(c, out);
    i += n;
  }
  return true;
}

std::u16string UpcaseString(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
  return out;
}

// Comparing sizes first is valid because upper-casing maps one unit to one unit and cannot change
// the length.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  }
  return true;
}

// Borrows the buffer without copying, so the view is valid only while that buffer lives unchanged.
std::u16string_view View(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string FormatA(PCSTR format, va_list args) {
  va_list ap;
  // Works on a copy so the caller's list is not advanced. A local copy is also needed because
  // va_list may be an array type, which decays as a parameter and would give its address the wrong
  // type.
  va_copy(ap, args);
  NarrowOut out;
  FormatCore(format, &ap, out);
  va_end(ap);
  return std::move(out.s);
}

std::u16string FormatW(PCWSTR format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  WideOut out;
  FormatCore(format, &ap, out);
  va_end(ap);
  return std::move(out.s);
}

namespace detail {
// Erasing and moving the generation happen under one lock. Threads may still hold the old pointer
// in their cache, but the changed generation stops them from following it.
void ForgetCrtState(const Machine* machine) {
  std::lock_guard<std::mutex> lock(gCrtMutex);
  gCrt.erase(machine);
  gCrtGeneration.fetch_add(1, std::memory_order_release);
}
}  // namespace detail

}  // namespace plat

// --- Counted strings -------------------------------------------------------------

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  size_t n = std::min(wcslen16(SourceString), kMaxUnicodeChars - 1);
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  DestinationString->Buffer = const_cast<PCHAR>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  // One below the USHORT limit, so that MaximumLength, which counts the terminator, is at most
  // 0xFFFF.
  size_t n = std::min<size_t>(std::strlen(SourceString), 0xFFFE);
  DestinationString->Length = static_cast<USHORT>(n);
  DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

// Copies as much as fits and reports no truncation. A null or empty-buffer source only sets Length
// to 0.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr || SourceString->Buffer == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  USHORT n = std::min(SourceString->Length, DestinationString->MaximumLength);
  // Keeps whole characters when the capacity is odd: 7 bytes allow 6, which is three characters.
  n &= ~1u;
  std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
  DestinationString->Length = n;
  Terminate(DestinationString);
}

// All or nothing: if the text does not fit, the destination is unchanged. An exact fit succeeds
// without a terminator.
static NTSTATUS AppendChars(PUNICODE_STRING Destination, PCWSTR chars, size_t count) {
  size_t bytes = count * sizeof(WCHAR);
  if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  if (bytes != 0) std::memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, chars, bytes);
  Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
  Terminate(Destination);
  return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  return AppendChars(Destination, Source, wcslen16(Source));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  return AppendChars(Destination, Source->Buffer, Chars(Source));
}

// The first differing character decides, by numeric value; if one string is a prefix of the other,
// the shorter sorts first. "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  size_t n1 = Chars(String1), n2 = Chars(String2), n = std::min(n1, n2);
  for (size_t i = 0; i < n; ++i) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = RtlUpcaseUnicodeChar(a);
      b = RtlUpcaseUnicodeChar(b);
    }
    if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
  }
  return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  return Chars(String1) == Chars(String2) && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Maps one unit to one unit, by range. Units outside the listed ranges, surrogates among them,
// come back unchanged.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
  if (c < u'a') return c;
  if (c <= u'z') return static_cast<WCHAR>(c - 0x20);
  if (c < 0xB5) return c;
  if (c == 0xB5) return 0x39C;
  // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: pairs of upper and lower case, the upper one first.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return static_cast<WCHAR>(c & ~1u);
  }
  // In these ranges the upper-case letter is the odd one, so an even unit steps down by one: 0x13A
  // becomes 0x139.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<WCHAR>(c - 1);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<WCHAR>(c - 0x20);
  // Final sigma shares its capital with the ordinary sigma, 0x3A3, so both compare equal without
  // case.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<WCHAR>(c - 0x20);
  return c;
}

CHAR RtlUpperChar(CHAR Character) {
  return (Character >= 'a' && Character <= 'z') ? static_cast<CHAR>(Character - 0x20) : Character;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  return ParseInteger(String ? String->Buffer : nullptr, Chars(String), Base, Value);
}

NTSTATUS RtlCharToInteger(PCSTR String, ULONG Base, PULONG Value) {
  return ParseInteger(String, String ? std::strlen(String) : 0, Base, Value);
}

// Digits come out lowest first and are reversed into the buffer: 500 is collected as 0, 0, 5. Base
// 2 needs at most 32 of them, and the loop runs once even for 0, giving "0". If they do not fit,
// the string is unchanged.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  WCHAR digits[33];
  size_t n = 0;
  do {
    ULONG d = Value % Base;
    digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value != 0);
  if (n * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  Terminate(String);
  return STATUS_SUCCESS;
}

// Widens byte by byte as Latin-1. With allocation, the destination's old buffer pointer is
// overwritten, and the new buffer should be released with RtlFreeUnicodeString. Without it, an
// exact fit is accepted and left unterminated.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString) {
  const size_t n = SourceString->Buffer ? SourceString->Length : 0;
  if (n > kMaxUnicodeChars - 1) return STATUS_INVALID_PARAMETER_2;
  const size_t bytes = n * sizeof(WCHAR);
  if (AllocateDestinationString) {
    auto* buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kRtlStringTag));
    if (buf == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
  DestinationString->Length = static_cast<USHORT>(bytes);
  Terminate(DestinationString);
  return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  const size_t n = Chars(SourceString);
  if (n > 0xFFFE) return STATUS_INVALID_PARAMETER_2;
  if (AllocateDestinationString) {
    auto* buf = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, kRtlStringTag));
    if (buf == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buf;
    DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
  } else if (n > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = SourceString->Buffer[i];
    // Characters above 0xFF have no Latin-1 form and become question marks, so the conversion
    // cannot always be reversed.
    DestinationString->Buffer[i] = c <= 0xFF ? static_cast<CHAR>(c) : '?';
  }
  DestinationString->Length = static_cast<USHORT>(n);
  if (n < DestinationString->MaximumLength) DestinationString->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// Meant for buffers allocated by RtlAnsiStringToUnicodeString, not for descriptors that merely
// point at text. Clearing the fields makes a second call on the same descriptor harmless.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer != nullptr) ExFreePoolWithTag(UnicodeString->Buffer, kRtlStringTag);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer != nullptr) ExFreePoolWithTag(AnsiString->Buffer, kRtlStringTag);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Returns the number of leading bytes that match, not an ordering; the blocks are equal when the
// result is Length.
SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length) {
  auto* a = static_cast<const UCHAR*>(Source1);
  auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// --- Bounded formatting -------------------------------------------------------------

NTSTATUS RtlStringCbVPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, va_list args) {
  if (Dest == nullptr || cbDest == 0 || cbDest > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
  std::string s = plat::FormatA(Format, args);
  // Strictly less, because the terminator needs a byte: "abcd" into 4 bytes stores "abc" and
  // returns STATUS_BUFFER_OVERFLOW. The result is terminated in either case.
  const bool fits = s.size() < cbDest;
  const size_t n = fits ? s.size() : cbDest - 1;
  std::memcpy(Dest, s.data(), n);
  Dest[n] = 0;
  return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list args) {
  // The limit is counted in characters here, hence the division; zero is refused because not even
  // a terminator would fit.
  if (Dest == nullptr || cchDest == 0 || cchDest > 0x7FFFFFFF / sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  std::u16string s = plat::FormatW(Format, args);
  const bool fits = s.size() < cchDest;
  const size_t n = fits ? s.size() : cchDest - 1;
  std::memcpy(Dest, s.data(), n * sizeof(WCHAR));
  Dest[n] = 0;
  return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCbVPrintfA(Dest, cbDest, Format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCbVPrintfA(Dest, cchDest, Format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  // An odd trailing byte is ignored, and a size of 1 becomes 0 characters, which the callee
  // rejects.
  NTSTATUS s = RtlStringCchVPrintfW(Dest, cbDest / sizeof(WCHAR), Format, ap);
  va_end(ap);
  return s;
}

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  NTSTATUS s = RtlStringCchVPrintfW(Dest, cchDest, Format, ap);
  va_end(ap);
  return s;
}

// --- C run-time -------------------------------------------------------------------

size_t wcslen16(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

size_t wcsnlen16(PCWSTR s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int wcscmp16(PCWSTR a, PCWSTR b) { return wcsncmp16(a, b, SIZE_MAX); }

// Stops at the first difference, at a shared terminator or after n units. The unbounded versions
// pass SIZE_MAX and so rely on the terminator.
int wcsncmp16(PCWSTR a, PCWSTR b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

int wcsicmp16(PCWSTR a, PCWSTR b) { return wcsnicmp16(a, b, SIZE_MAX); }

// Both characters upper-cased, as RtlCompareUnicodeString does.
int wcsnicmp16(PCWSTR a, PCWSTR b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = RtlUpcaseUnicodeChar(a[i]), y = RtlUpcaseUnicodeChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

WCHAR towupper16(WCHAR c) { return RtlUpcaseUnicodeChar(c); }

int _strnicmp(PCSTR a, PCSTR b, size_t n) {
  // The run-time folds to lower case, so '_' sorts before letters.
  for (size_t i = 0; i < n; ++i) {
    int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 0x20;
    if (y >= 'A' && y <= 'Z') y += 0x20;
    if (x != y) return x - y;
    if (x == 0) return 0;
  }
  return 0;
}

int _stricmp(PCSTR a, PCSTR b) { return _strnicmp(a, b, SIZE_MAX); }

int rand_k() {
  CrtRandom& r = CachedCrtOf(plat::Machine::Require());
  // One step of the run-time's generator, whole even where contexts of the
  // machine run in parallel (free mode).
  uint32_t old = r.state.load(std::memory_order_relaxed), next;
  // A failed exchange reloads the current state into old, so the step is recomputed and no two
  // draws consume the same state. From state 1 the next is 2745024, whose upper half is 41 before
  // the mask.
  do {
    next = old * 214013u + 2531011u;
  } while (!r.state.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & RAND_MAX_K);
}

// Reseeds the generator of the whole current machine, so other threads of that machine continue
// from the new state too.
void srand_k(unsigned int seed) {
  CachedCrtOf(plat::Machine::Require()).state.store(seed, std::memory_order_relaxed);
}
