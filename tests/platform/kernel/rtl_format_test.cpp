// The platform's printf (DbgPrint, RtlStringCb/CchPrintf) and the debug log.
#include <gtest/gtest.h>

#include "debuglog.h"
#include "machine.h"
#include "wdm.h"

namespace {

using plat::Machine;

// Hands its variadic arguments straight to plat::FormatA, so the table below tests the formatter
// alone, with no buffer limit or debug log between. Small integers arrive promoted to int, so the
// formatter has to narrow them itself.
std::string Fmt(PCSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = plat::FormatA(format, ap);
  va_end(ap);
  return s;
}

TEST(RtlFormatTest, PlatformFormats) {
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, u"Speakers");
  ANSI_STRING as;
  RtlInitAnsiString(&as, "ansi");
  LONG minusOne = -1;
  ULONG big = 0xFFFFFFFFu;
  EXPECT_EQ(Fmt("%d %u %x %X %o", -5, 7u, 0xabu, 0xabu, 8u), "-5 7 ab AB 10");
  EXPECT_EQ(Fmt("%ld %lu %lx", minusOne, big, big), "-1 4294967295 ffffffff");  // long is 32 bits
  // 1 << 40 does not fit in 32 bits, so an argument read at the wrong width would show here.
  EXPECT_EQ(Fmt("%I64d %lld %I64x", (LONGLONG)-3, (LONGLONG)1 << 40, (ULONGLONG)0x123456789ull),
            "-3 1099511627776 123456789");
  EXPECT_EQ(Fmt("%Iu %zu", (SIZE_T)12, (SIZE_T)34), "12 34");
  // h keeps 16 bits and hh keeps 8: 70000 - 65536 = 4464 and 300 - 256 = 44.
  EXPECT_EQ(Fmt("%hd %hhu", 70000, 300), "4464 44");
  EXPECT_EQ(Fmt("[%5d|%-5d|%05d|%+d]", 42, 42, 42, 42), "[   42|42   |00042|+42]");
  EXPECT_EQ(Fmt("%04x-%08X", 0xD8Cu, 0x1234u), "0d8c-00001234");
  EXPECT_EQ(Fmt("%s|%.2s|%6s|%-6s|", "abc", "abc", "abc", "abc"), "abc|ab|   abc|abc   |");
  EXPECT_EQ(Fmt("%ws %ls %S", u"w\u00e9", u"l", u"S"), "w\xc3\xa9 l S");  // wide text as UTF-8
  EXPECT_EQ(Fmt("%wZ/%Z", &us, &as), "Speakers/ansi");
  EXPECT_EQ(Fmt("%c%wc%C", 'a', u'b', u'c'), "abc");
  EXPECT_EQ(Fmt("%s %ws %wZ", (char*)nullptr, (char16_t*)nullptr, (UNICODE_STRING*)nullptr), "(null) (null) (null)");
  // Each * takes an int ahead of the value it applies to: width 4 for 1, then precision 2 for
  // "xyz".
  EXPECT_EQ(Fmt("%*d|%.*s", 4, 1, 2, "xyz"), "   1|xy");
  EXPECT_EQ(Fmt("%.3f %e", 1.5, 100.0), "1.500 1.000000e+02");
  EXPECT_EQ(Fmt("100%%"), "100%");
  // Pointers print at full width in upper case without 0x; with 8-byte pointers that is 14 zeros
  // and then 1F.
  EXPECT_EQ(Fmt("%p", (void*)0x1F), std::string(2 * sizeof(void*) - 2, '0') + "1F");
}

TEST(RtlFormatTest, BoundedFormatting) {
  char buf[8];
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "1234567"), STATUS_SUCCESS);
  EXPECT_STREQ(buf, "1234567");
  // Eight characters and the null need nine bytes, so the eight-byte buffer keeps seven
  // characters.
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "12345678"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buf, "1234567");  // cut and terminated
  EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "x"), STATUS_INVALID_PARAMETER);

  WCHAR w[48];
  // The Cch form takes its size in characters, the Cb form below in bytes; swapping them would
  // misstate the room.
  ASSERT_EQ(RtlStringCchPrintfW(w, RTL_NUMBER_OF(w), u"PCI\\VEN_%04x&DEV_%04x&SUBSYS_%08x", 0x10ECu, 0x8139u, 0x1u),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(w), u"PCI\\VEN_10ec&DEV_8139&SUBSYS_00000001");
  ASSERT_EQ(RtlStringCbPrintfW(w, sizeof w, u"%s+%hs", u"wide", "narrow"), STATUS_SUCCESS);  // %s is wide here
  EXPECT_EQ(std::u16string(w), u"wide+narrow");
  WCHAR small[4];
  EXPECT_EQ(RtlStringCchPrintfW(small, 4, u"%d", 12345), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(small), u"123");
}

TEST(RtlFormatTest, DbgPrintIsCapturedPerMachine) {
  Machine a;
  DbgPrint("kt540: device %04x started\n", 0x0D8Cu);
  // KdPrint is a macro with one parameter, so the inner parentheses carry the whole argument list.
  KdPrint(("kt540: %ws\n", u"ready"));
  EXPECT_EQ(a.debugLog().Text(), "kt540: device 0d8c started\nkt540: ready\n");
  EXPECT_TRUE(a.debugLog().Contains("ready"));
  std::vector<plat::DebugLine> lines = a.debugLog().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].context.empty());
  {
    // DbgPrint names no machine. While b lives it receives the output, and a's log must stay as it
    // was.
    Machine b;
    DbgPrint("other\n");
    EXPECT_EQ(b.debugLog().Text(), "other\n");
  }
  EXPECT_FALSE(a.debugLog().Contains("other"));
  a.debugLog().Clear();
  EXPECT_EQ(a.debugLog().Text(), "");
}

TEST(RtlFormatTest, EchoGoesToStderr) {
  Machine m;
  m.debugLog().SetEcho(true);
  ::testing::internal::CaptureStderr();
  // The print has to fall between starting the capture and reading it back, with echo already on.
  DbgPrint("visible %d\n", 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("visible 1\n"), std::string::npos) << err;
}

}  // namespace
