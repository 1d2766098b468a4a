// Run-time library: counted strings, conversions, memory helpers, CRT pieces.
#include <gtest/gtest.h>

#include "faults.h"
#include "machine.h"
#include "pool.h"
#include "wdm.h"

namespace {

using plat::Machine;

// The result points at the caller's characters and owns nothing, so s must outlive it; the
// literals passed here do.
UNICODE_STRING Us(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

TEST(RtlTest, UnicodeStringToIntegerTable) {
  struct Case {
    std::u16string_view text;
    ULONG base;
    NTSTATUS status;
    // The expected output even when the call fails: the rejected bases 3 and 36 expect 0xAAAA, the
    // value put there before the call.
    ULONG value;
  } cases[] = {
      {u"123", 10, STATUS_SUCCESS, 123},
      {u"123", 0, STATUS_SUCCESS, 123},
      {u"  \t42", 10, STATUS_SUCCESS, 42},
      {u"+7", 10, STATUS_SUCCESS, 7},
      {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFFu},
      {u"12ab", 10, STATUS_SUCCESS, 12},  // stops at the first digit not of the base
      {u"0D8C", 16, STATUS_SUCCESS, 0x0D8C},
      {u"0d8c", 16, STATUS_SUCCESS, 0x0D8C},
      {u"ffffffff", 16, STATUS_SUCCESS, 0xFFFFFFFFu},
      {u"100000000", 16, STATUS_SUCCESS, 0},  // wraps modulo 2^32
      {u"0x1F", 0, STATUS_SUCCESS, 0x1F},
      {u"0X1f", 0, STATUS_SUCCESS, 0x1F},
      {u"0o17", 0, STATUS_SUCCESS, 017},
      {u"0b101", 0, STATUS_SUCCESS, 5},
      {u"-0x10", 0, STATUS_SUCCESS, 0xFFFFFFF0u},
      {u"017", 0, STATUS_SUCCESS, 17},     // no C-style octal
      {u"0x1F", 16, STATUS_SUCCESS, 0},    // a prefix only with base 0
      {u"777", 8, STATUS_SUCCESS, 0777},
      {u"789", 8, STATUS_SUCCESS, 7},
      {u"1012", 2, STATUS_SUCCESS, 5},
      {u"", 10, STATUS_SUCCESS, 0},
      {u"xyz", 10, STATUS_SUCCESS, 0},
      {u"0x", 0, STATUS_SUCCESS, 0},
      {u"12", 3, STATUS_INVALID_PARAMETER, 0xAAAA},
      {u"12", 36, STATUS_INVALID_PARAMETER, 0xAAAA},
  };
  for (const Case& c : cases) {
    // UNICODE_STRING needs a writable pointer, which a string_view cannot give, so each row is
    // copied. Length and MaximumLength are both the text's size in bytes, leaving the terminator
    // uncounted.
    std::u16string text(c.text);
    UNICODE_STRING u{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2), text.data()};
    ULONG value = 0xAAAA;
    EXPECT_EQ(RtlUnicodeStringToInteger(&u, c.base, &value), c.status) << plat::Utf16ToUtf8(c.text) << " base " << c.base;
    EXPECT_EQ(value, c.value) << plat::Utf16ToUtf8(c.text) << " base " << c.base;
  }
}

TEST(RtlTest, UnicodeStringToIntegerReadsOnlyLength) {
  // The four characters behind "VEN_" in a longer ID: the rest is not read.
  const char16_t id[] = u"PCI\\VEN_0D8C&DEV_0102";
  // id + 8 steps over the eight units of "PCI\VEN_" to the 0 of 0D8C. Length counts bytes, so four
  // characters are 4 * 2.
  UNICODE_STRING u{4 * 2, 4 * 2, const_cast<char16_t*>(id + 8)};
  ULONG v = 0;
  ASSERT_EQ(RtlUnicodeStringToInteger(&u, 16, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 0x0D8Cu);
}

TEST(RtlTest, IntegerToUnicodeString) {
  struct Case {
    ULONG value, base;
    USHORT room;  // bytes
    NTSTATUS status;
    std::u16string_view text;
  } cases[] = {
      {0, 10, 20, STATUS_SUCCESS, u"0"},
      {1234, 0, 20, STATUS_SUCCESS, u"1234"},
      {0xBEEF, 16, 20, STATUS_SUCCESS, u"BEEF"},
      {5, 2, 20, STATUS_SUCCESS, u"101"},
      {8, 8, 20, STATUS_SUCCESS, u"10"},
      {1234, 10, 8, STATUS_SUCCESS, u"1234"},  // exactly fits, no terminator
      {12345, 10, 8, STATUS_BUFFER_OVERFLOW, u""},
      {1, 7, 20, STATUS_INVALID_PARAMETER, u""},
  };
  for (const Case& c : cases) {
    char16_t buf[10];
    // The filler makes a written terminator visible, since '#' can never pass for the null checked
    // below. The ten units match the largest room in the table, 20 bytes.
    std::fill(std::begin(buf), std::end(buf), u'#');
    // Length starts at 0, so a row that fails must still view as empty text.
    UNICODE_STRING u{0, c.room, buf};
    EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &u), c.status) << c.value;
    EXPECT_EQ(plat::View(&u), c.text) << c.value;
    // A terminator is expected only when room is left: 1234 in 8 bytes uses all of it, and reading
    // index 4 would test a unit the call was never given. Length is in bytes, hence the division
    // by two.
    if (NT_SUCCESS(c.status) && u.Length < c.room) {
      EXPECT_EQ(buf[u.Length / 2], 0);
    }
  }
}

TEST(RtlTest, CountedStrings) {
  UNICODE_STRING a = Us(u"Hello");
  // Five characters of two bytes each; MaximumLength also counts the null.
  EXPECT_EQ(a.Length, 10);
  EXPECT_EQ(a.MaximumLength, 12);
  UNICODE_STRING none = Us(nullptr);
  EXPECT_EQ(none.Length, 0);
  EXPECT_EQ(none.Buffer, nullptr);

  char16_t buf[8];
  UNICODE_STRING d{0, sizeof buf, buf};
  RtlCopyUnicodeString(&d, &a);
  EXPECT_EQ(plat::View(&d), u"Hello");
  EXPECT_EQ(buf[5], 0);
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"!!"), STATUS_SUCCESS);
  EXPECT_EQ(plat::View(&d), u"Hello!!");
  EXPECT_EQ(RtlAppendUnicodeToString(&d, u"??"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(plat::View(&d), u"Hello!!");  // unchanged
  UNICODE_STRING x = Us(u"x");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &x), STATUS_SUCCESS);
  EXPECT_EQ(plat::View(&d), u"Hello!!x");  // fills the buffer: no terminator

  char16_t small[3];
  UNICODE_STRING s{0, sizeof small, small};
  RtlCopyUnicodeString(&s, &a);  // cut to the destination's room
  EXPECT_EQ(plat::View(&s), u"Hel");
}

TEST(RtlTest, CompareAndUpcase) {
  struct Case {
    const char16_t *a, *b;
    bool ci;
    int sign;
  } cases[] = {
      {u"abc", u"abc", false, 0}, {u"abc", u"ABC", true, 0},   {u"abc", u"ABC", false, 1},
      {u"ab", u"abc", true, -1},  {u"abd", u"abc", true, 1},   {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},
      {u"\u0434\u0430", u"\u0414\u0410", true, 0},            {u"", u"", false, 0},
  };
  for (const Case& c : cases) {
    UNICODE_STRING a = Us(c.a), b = Us(c.b);
    LONG r = RtlCompareUnicodeString(&a, &b, c.ci);
    // Only the sign of the result is compared, reduced to -1, 0 or 1, so the table does not depend
    // on how large a difference the call returns.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << plat::Utf16ToUtf8(c.a) << " / " << plat::Utf16ToUtf8(c.b);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.ci), c.sign == 0);
  }
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'q'), u'Q');
  // The capital lies outside Latin-1, so subtracting 0x20 as for ASCII letters would give the
  // wrong character.
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00ff'), u'\u0178');
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u0101'), u'\u0100');
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00f7'), u'\u00f7');  // the division sign has no case
  EXPECT_EQ(RtlUpcaseUnicodeChar(u'1'), u'1');
}

TEST(RtlTest, AnsiAndUnicodeConversions) {
  Machine m;
  ANSI_STRING a;
  RtlInitAnsiString(&a, "Caf\xe9");
  UNICODE_STRING u{};
  // TRUE makes the call allocate the buffer itself, from the machine's pool as the check below
  // shows. Such a string has to be released with the matching RtlFree call, or shutdown reports
  // it.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(plat::View(&u), u"Caf\u00e9");
  EXPECT_EQ(u.Buffer[4], 0);
  EXPECT_TRUE(m.pool().IsLiveBlock(u.Buffer));

  ANSI_STRING back{};
  // The middle character has no narrow form in the expected result, so it turns into '?' and the
  // conversion still succeeds.
  UNICODE_STRING wide = Us(u"x\u4e16y");
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "x?y");
  RtlFreeAnsiString(&back);
  RtlFreeUnicodeString(&u);
  EXPECT_EQ(u.Buffer, nullptr);

  // Three units cannot hold the four characters of the source. With FALSE the caller's buffer is
  // used as it is, and on overflow Length stays 0.
  char16_t room[3];
  UNICODE_STRING fixed{0, sizeof room, room};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&fixed, &a, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(fixed.Length, 0);
  char narrow[2];
  ANSI_STRING fixedA{0, sizeof narrow, narrow};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixedA, &wide, FALSE), STATUS_BUFFER_OVERFLOW);

  // Armed only now, after the earlier conversions have made their allocations, so the failure
  // lands on the one the next call makes.
  m.faults().FailNth(plat::FaultKind::Pool, 1);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_NO_MEMORY);
  // An empty list shows that both allocated strings were freed and that the failed conversion left
  // no block behind.
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST(RtlTest, ForgottenStringIsALeakWithTheRuntimeTag) {
  Machine m;
  ANSI_STRING a;
  RtlInitAnsiString(&a, "leak");
  UNICODE_STRING u{};
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  // u is left unfreed on purpose: shutdown must report exactly that one block, with the tag that
  // marks run-time strings.
  auto problems = m.Shutdown();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("'RtlS'"), std::string::npos);
}

TEST(RtlTest, MemoryHelpers) {
  UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UCHAR b[8] = {1, 2, 3, 9, 5, 6, 7, 8};
  // The result is the number of leading bytes that match, not an ordering: the arrays first differ
  // at index 3. Equal blocks return the full length.
  EXPECT_EQ(RtlCompareMemory(a, b, 8), 3u);
  EXPECT_EQ(RtlCompareMemory(a, a, 8), 8u);
  EXPECT_FALSE(RtlEqualMemory(a, b, 8));
  EXPECT_TRUE(RtlEqualMemory(a, b, 3));
  // The array becomes 1, 1, 2, 3, 4, 5, 6, 8. A plain forward byte copy would spread the first 1
  // over the range and leave a[6] at 1.
  RtlMoveMemory(a + 1, a, 6);  // overlapping
  EXPECT_EQ(a[1], 1);
  EXPECT_EQ(a[6], 6);
  // The length comes before the fill byte, the reverse of memset. b[4] checks that the fill stops
  // after four bytes.
  RtlFillMemory(b, 4, 0x5A);
  EXPECT_EQ(b[3], 0x5A);
  EXPECT_EQ(b[4], 5);
  RtlZeroMemory(b, 8);
  EXPECT_EQ(RtlCompareMemory(b, "\0\0\0\0\0\0\0\0", 8), 8u);
  RtlCopyMemory(b, a, 0);  // zero length with any pointers
}

TEST(RtlTest, WideAndNarrowCrtHelpers) {
  EXPECT_EQ(wcslen16(u"abc"), 3u);
  EXPECT_EQ(wcsnlen16(u"abc", 2), 2u);
  EXPECT_EQ(wcscmp16(u"abc", u"abc"), 0);
  EXPECT_LT(wcscmp16(u"abc", u"abd"), 0);
  EXPECT_EQ(wcsicmp16(u"KT540.INI", u"kt540.ini"), 0);
  EXPECT_GT(wcsicmp16(u"b", u"A"), 0);
  // Four characters cover just "VEN_"; the strings differ right after it.
  EXPECT_EQ(wcsnicmp16(u"VEN_1234", u"ven_9", 4), 0);
  EXPECT_EQ(towupper16(u'z'), u'Z');
  EXPECT_EQ(_stricmp("Family", "FAMILY"), 0);
  // By raw character code 'a' comes after 'B', so this holds only if case is folded before
  // ordering and not just for equality.
  EXPECT_LT(_stricmp("a", "B"), 0);
  EXPECT_EQ(_strnicmp("SECTION1", "section2", 7), 0);
}

TEST(RtlTest, RandIsPerMachineAndSeeded) {
  // Each call builds a machine with the given seed and destroys it on return, so no draw can carry
  // generator state into the next. rand_k takes no machine argument and uses the one alive at the
  // time.
  auto draw = [](uint64_t seed) {
    plat::MachineConfig c;
    c.seed = seed;
    Machine m(c);
    std::vector<int> v;
    for (int i = 0; i < 16; ++i) v.push_back(rand_k());
    return v;
  };
  std::vector<int> a = draw(7), b = draw(7), c = draw(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (int x : a) {
    EXPECT_GE(x, 0);
    EXPECT_LE(x, RAND_MAX_K);
  }
  // The run-time's generator: srand_k(1) then the well-known first values.
  Machine m;
  srand_k(1);
  EXPECT_EQ(rand_k(), 41);
  EXPECT_EQ(rand_k(), 18467);
  EXPECT_EQ(rand_k(), 6334);
  {
    // A second machine on the same thread has its own generator.
    Machine other;
    srand_k(1);
    EXPECT_EQ(rand_k(), 41);
  }
}

}  // namespace
