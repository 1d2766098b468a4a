// Registry: the Zw key calls with the platform's statuses and buffer rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <string>
#include <vector>

#include "faults.h"
#include "machine.h"
#include "registry.h"
#include "rtl.h"
#include "scheduler.h"
#include "wdm.h"

namespace {

using plat::Machine;

// Calls the registry's Zw entry points on a fresh Machine for each test and checks statuses,
// reported sizes and buffer contents, often against the direct store API behind registry(). Open,
// Create and SetDword turn plain strings into the counted names those calls take. The fixture
// makes the base key first, because ZwCreateKey adds only the last component of a path. Handles
// given to Keep are closed in TearDown before Shutdown, which must then report no problems; a test
// that closes a handle itself must not Keep it.
constexpr std::u16string_view kBase = u"\\Registry\\Machine\\Software\\Kt";

// Owns a copy of the text and a counted string pointing into it. Length is in bytes without a
// terminator, so "Blob" gives 8. Pass us only while the object lives, and do not copy the object:
// the copy's Buffer would still point at the first one's text.
struct RegName {
  explicit RegName(std::u16string_view s) : text(s) {
    us.Buffer = text.data();
    us.Length = static_cast<USHORT>(text.size() * 2);
    us.MaximumLength = us.Length;
  }
  std::u16string text;
  UNICODE_STRING us{};
};

// The name and the attributes are locals, valid until the call returns. With a root handle the
// path is taken relative to that key and must not begin with a backslash.
NTSTATUS Open(HANDLE* h, std::u16string_view path, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr) {
  RegName n(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwOpenKey(h, access, &oa);
}

// Leaves the class null; a test that needs one calls ZwCreateKey directly. The disposition pointer
// may be null when the caller does not care whether the key was new.
NTSTATUS Create(HANDLE* h, std::u16string_view path, ULONG* disposition = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS,
                HANDLE root = nullptr, ULONG options = REG_OPTION_NON_VOLATILE) {
  RegName n(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  return ZwCreateKey(h, access, &oa, 0, nullptr, options, disposition);
}

NTSTATUS SetDword(HANDLE h, std::u16string_view name, ULONG v) {
  RegName n(name);
  return ZwSetValueKey(h, &n.us, 0, REG_DWORD, &v, sizeof v);
}

// Holds the machine and the handles to close. SetUp builds the machine anew, so no keys carry over
// from one test to another.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    m_ = std::make_unique<Machine>();
    m_->registry().CreateKey(kBase);
  }
  void TearDown() override {
    // Handles go first, while the machine they belong to still exists and before Shutdown gives
    // its report.
    for (HANDLE h : open_) ZwClose(h);
    EXPECT_TRUE(m_->Shutdown().empty());
  }
  HANDLE Keep(HANDLE h) {
    open_.push_back(h);
    return h;
  }
  HANDLE MustCreate(std::u16string_view path, ACCESS_MASK access = KEY_ALL_ACCESS) {
    HANDLE h = nullptr;
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a failure
    // the test runs on with whatever handle came back.
    EXPECT_EQ(Create(&h, path, nullptr, access), STATUS_SUCCESS);
    return Keep(h);
  }
  std::unique_ptr<Machine> m_;
  std::vector<HANDLE> open_;
};

// Adds the separator itself, so the tail is given without a leading backslash.
std::u16string Path(std::u16string_view tail) { return std::u16string(kBase) + u"\\" + std::u16string(tail); }

TEST_F(RegistryTest, CreateReportsDispositionAndKeepsTheCase) {
  HANDLE h1 = nullptr, h2 = nullptr;
  ULONG d = 0;
  ASSERT_EQ(Create(&h1, Path(u"Settings"), &d), STATUS_SUCCESS);
  EXPECT_EQ(d, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Create(&h2, Path(u"SETTINGS"), &d), STATUS_SUCCESS);
  EXPECT_EQ(d, REG_OPENED_EXISTING_KEY);
  Keep(h1);
  Keep(h2);
  // Opening the same key twice gives two separate handles, and each needs its own close.
  EXPECT_NE(h1, h2);
  // The second create, in capitals, opened the key and did not change the spelling it was first
  // given.
  EXPECT_EQ(m_->registry().SubKeys(kBase), std::vector<std::u16string>{u"Settings"});
  HANDLE h3 = nullptr;
  EXPECT_EQ(Open(&h3, u"\\REGISTRY\\machine\\SOFTWARE\\kt\\settings", KEY_READ), STATUS_SUCCESS);
  Keep(h3);
}

TEST_F(RegistryTest, NamesThatDoNotResolve) {
  struct Case {
    std::u16string path;
    bool create;
    NTSTATUS status;
  } cases[] = {
      {Path(u"Missing"), false, STATUS_OBJECT_NAME_NOT_FOUND},
      {Path(u"Missing\\Child"), false, STATUS_OBJECT_NAME_NOT_FOUND},
      {Path(u"Missing\\Child"), true, STATUS_OBJECT_NAME_NOT_FOUND},  // only the last component is created
      {u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},   // relative without a root
      {u"", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\Device\\Foo", false, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Registry\\Machine\\\\Software", false, STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\NewRoot", true, STATUS_ACCESS_DENIED},
      {Path(std::u16string(256, u'x')), true, STATUS_OBJECT_NAME_INVALID},
  };
  // No row expects success; the Keep below only stops a handle leaking if one succeeds after all.
  for (const Case& c : cases) {
    HANDLE h = nullptr;
    NTSTATUS s = c.create ? Create(&h, c.path) : Open(&h, c.path);
    EXPECT_EQ(s, c.status) << plat::Utf16ToUtf8(c.path);
    if (NT_SUCCESS(s)) Keep(h);
  }
  // The failed create of Missing\Child must not have left its parent behind.
  EXPECT_FALSE(m_->registry().KeyExists(Path(u"Missing")));
}

TEST_F(RegistryTest, NamesRelativeToAKeyHandle) {
  // KEY_CREATE_SUB_KEY on the root handle is what permits the create below; KEY_READ alone would
  // be denied.
  HANDLE base = MustCreate(kBase, KEY_READ | KEY_CREATE_SUB_KEY);
  HANDLE child = nullptr;
  ULONG d = 0;
  ASSERT_EQ(Create(&child, u"Child", &d, KEY_ALL_ACCESS, base), STATUS_SUCCESS);
  Keep(child);
  EXPECT_EQ(d, REG_CREATED_NEW_KEY);
  HANDLE again = nullptr;
  EXPECT_EQ(Open(&again, u"child", KEY_READ, base), STATUS_SUCCESS);
  Keep(again);
  HANDLE bad = nullptr;
  // A leading backslash makes the name absolute, which is refused together with a root handle.
  EXPECT_EQ(Open(&bad, u"\\Child", KEY_READ, base), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_TRUE(m_->registry().KeyExists(Path(u"Child")));
}

// The buffer rules of each information class, for a value whose name and
// data do not fill the class's fixed part.
TEST_F(RegistryTest, QueryValueKeyStatusTable) {
  HANDLE h = MustCreate(kBase);
  const UCHAR data[7] = {1, 2, 3, 4, 5, 6, 7};
  RegName name(u"Blob");
  ASSERT_EQ(ZwSetValueKey(h, &name.us, 0, REG_BINARY, const_cast<UCHAR*>(data), sizeof data), STATUS_SUCCESS);

  // fixed is the least length that gets anything written, whole the length for everything. The
  // name "Blob" takes 8 bytes and the data 7: basic needs 12 + 8 = 20, partial 12 + 7 = 19, and
  // full 20 + 8 = 28, already a multiple of 4, plus 7 = 35.
  struct Class {
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG fixed, whole;
  } classes[] = {
      {KeyValueBasicInformation, 12, 12 + 8},
      {KeyValueFullInformation, 20, 28 + 7},  // data aligned to a ULONG behind the name
      {KeyValuePartialInformation, 12, 12 + 7},
  };
  for (const Class& c : classes) {
    // The lengths sit on both sides of the two thresholds. For the partial class they are 0, 11,
    // 12, 18, 19 and 35: too small below 12, overflow from 12 to 18, success from 19 on.
    struct Row {
      ULONG length;
      NTSTATUS status;
    } rows[] = {
        {0, STATUS_BUFFER_TOO_SMALL},
        {c.fixed - 1, STATUS_BUFFER_TOO_SMALL},
        {c.fixed, STATUS_BUFFER_OVERFLOW},
        {c.whole - 1, STATUS_BUFFER_OVERFLOW},
        {c.whole, STATUS_SUCCESS},
        {c.whole + 16, STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
      // The 0xEE filling makes untouched bytes visible. 64 bytes cover the longest row, 35 + 16 =
      // 51.
      std::vector<UCHAR> buf(64, 0xEE);
      ULONG result = 0;
      NTSTATUS s = ZwQueryValueKey(h, &name.us, c.cls, buf.data(), r.length, &result);
      SCOPED_TRACE("class " + std::to_string(c.cls) + " length " + std::to_string(r.length));
      EXPECT_EQ(s, r.status);
      // The full size is reported at each length, even 0, so a caller can ask first and allocate
      // afterwards.
      EXPECT_EQ(result, c.whole);
      if (s == STATUS_BUFFER_TOO_SMALL) {
        EXPECT_EQ(buf[0], 0xEE);  // nothing written
        continue;
      }
      // Five ULONGs hold the largest fixed part, 20 bytes. The type is at index 1 in all three
      // classes, but index 2 differs: data length, name length or data offset.
      ULONG head[5];
      std::memcpy(head, buf.data(), c.fixed);
      EXPECT_EQ(head[1], static_cast<ULONG>(REG_BINARY));
      if (c.cls == KeyValuePartialInformation) {
        EXPECT_EQ(head[2], 7u);
        // STATUS_BUFFER_OVERFLOW is a warning and NT_SUCCESS is false for it, so the filling is
        // expected to be intact there.
        EXPECT_EQ(buf[c.fixed], NT_SUCCESS(s) ? 1 : 0xEE);  // data only when it all fits
      } else if (c.cls == KeyValueBasicInformation) {
        EXPECT_EQ(head[2], 8u);
      } else {
        EXPECT_EQ(head[2], 28u);  // DataOffset
        EXPECT_EQ(head[3], 7u);   // DataLength
        EXPECT_EQ(head[4], 8u);   // NameLength
        if (NT_SUCCESS(s)) {
          EXPECT_EQ(std::memcmp(buf.data() + 28, data, 7), 0);
        }
      }
      // In the basic and full classes the name follows the fixed part directly; the partial class
      // carries no name.
      if (NT_SUCCESS(s) && c.cls != KeyValuePartialInformation) {
        EXPECT_EQ(std::memcmp(buf.data() + c.fixed, u"Blob", 8), 0);
      }
    }
  }
  RegName missing(u"Nope");
  UCHAR buf[64];
  ULONG result = 0;
  for (const Class& c : classes)
    EXPECT_EQ(ZwQueryValueKey(h, &missing.us, c.cls, buf, sizeof buf, &result), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The settings read the driver does: a buffer of sizeof(PARTIAL) + the size it expects.
TEST_F(RegistryTest, PartialInformationIntoAFixedBuffer) {
  HANDLE h = MustCreate(kBase);
  ASSERT_EQ(SetDword(h, u"Level", 0x11223344), STATUS_SUCCESS);
  // Larger than strictly needed: the structure's size includes the one-byte Data array and its
  // padding, while the data begins at offset 12. The call needs 12 + 4 = 16 bytes.
  UCHAR buf[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
  ULONG result = 0;
  // Spelled in another case than when it was set; value names are matched without regard to case.
  RegName n(u"level");
  ASSERT_EQ(ZwQueryValueKey(h, &n.us, KeyValuePartialInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(info->DataLength, 4u);
  ULONG v;
  std::memcpy(&v, info->Data, 4);
  EXPECT_EQ(v, 0x11223344u);
}

TEST_F(RegistryTest, DefaultValueHasTheEmptyName) {
  HANDLE h = MustCreate(kBase);
  ULONG v = 5;
  // A null name pointer is accepted and stands for the key's default value.
  ASSERT_EQ(ZwSetValueKey(h, nullptr, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  EXPECT_EQ(m_->registry().GetDword(kBase, u""), 5u);
  RegName empty(u"");
  UCHAR buf[32];
  ULONG result;
  EXPECT_EQ(ZwQueryValueKey(h, &empty.us, KeyValuePartialInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
}

TEST_F(RegistryTest, AccessIsEnforcedPerHandle) {
  HANDLE setup = MustCreate(kBase);
  ASSERT_EQ(SetDword(setup, u"V", 1), STATUS_SUCCESS);
  m_->registry().CreateKey(Path(u"Sub"));

  // The kinds of call tried in the table below; run turns each into one Zw call on the given
  // handle.
  enum Op { Query, Set, DeleteValue, EnumKeys, EnumValues, CreateChild, Delete };
  auto run = [&](HANDLE h, Op op) -> NTSTATUS {
    UCHAR buf[64];
    ULONG result;
    RegName v(u"V");
    switch (op) {
      case Query: return ZwQueryValueKey(h, &v.us, KeyValuePartialInformation, buf, sizeof buf, &result);
      case Set: return SetDword(h, u"W", 2);
      // Aims at a value that does not exist, so "V" survives for the later rows. Having the right
      // then shows as "name not found" instead of "access denied".
      case DeleteValue: {
        RegName w(u"Absent");
        return ZwDeleteValueKey(h, &w.us);
      }
      case EnumKeys: return ZwEnumerateKey(h, 0, KeyBasicInformation, buf, sizeof buf, &result);
      case EnumValues: return ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buf, sizeof buf, &result);
      case CreateChild: {
        HANDLE c = nullptr;
        NTSTATUS s = Create(&c, u"NewChild", nullptr, KEY_READ, h);
        // A created child's handle is kept until TearDown, although the loop below deletes the key
        // itself after the row.
        if (NT_SUCCESS(s)) Keep(c);
        return s;
      }
      case Delete: return ZwDeleteKey(h);
    }
    return STATUS_INTERNAL_ERROR;
  };
  // Every call goes to the base key (which holds "V" and the subkey "Sub"),
  // except the key deletion, which goes to "Sub".
  struct Case {
    // Each row opens a key with this access, makes one call and compares the status: checked with
    // access checks on, unchecked with them off. KEY_READ followed by a set, for instance, is
    // denied in the first pass and succeeds in the second.
    ACCESS_MASK access;
    Op op;
    NTSTATUS checked, unchecked;
  } cases[] = {
      {KEY_READ, Query, STATUS_SUCCESS, STATUS_SUCCESS},
      {KEY_READ, Set, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {KEY_READ, DeleteValue, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_NOT_FOUND},
      {KEY_READ, EnumKeys, STATUS_SUCCESS, STATUS_SUCCESS},
      {KEY_READ, EnumValues, STATUS_SUCCESS, STATUS_SUCCESS},
      {KEY_READ, CreateChild, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {KEY_QUERY_VALUE, Set, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {KEY_QUERY_VALUE, EnumKeys, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {KEY_SET_VALUE, Query, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {KEY_SET_VALUE, Set, STATUS_SUCCESS, STATUS_SUCCESS},
      {KEY_SET_VALUE, DeleteValue, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {KEY_WRITE, CreateChild, STATUS_SUCCESS, STATUS_SUCCESS},
      {KEY_WRITE, EnumValues, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {GENERIC_READ, Query, STATUS_SUCCESS, STATUS_SUCCESS},
      {GENERIC_WRITE, Set, STATUS_SUCCESS, STATUS_SUCCESS},
      {KEY_ALL_ACCESS & ~DELETE, Delete, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
      {KEY_ALL_ACCESS, Delete, STATUS_SUCCESS, STATUS_SUCCESS},
  };
  // The whole table runs twice, so each row must leave the keys as it found them.
  for (bool checks : {true, false}) {
    m_->registry().SetAccessChecks(checks);
    for (const Case& c : cases) {
      HANDLE h = nullptr;
      // The open succeeds for each access in the table; a missing right shows only when the handle
      // is used.
      ASSERT_EQ(Open(&h, c.op == Delete ? Path(u"Sub") : std::u16string(kBase), c.access), STATUS_SUCCESS);
      EXPECT_EQ(run(h, c.op), checks ? c.checked : c.unchecked)
          << "access " << std::hex << c.access << " op " << c.op << " checks " << checks;
      // Closed here and therefore not given to Keep.
      ZwClose(h);
      m_->registry().CreateKey(Path(u"Sub"));  // back, if the case deleted it
      // Without this, a child left by one row would still be there as an extra subkey for the
      // following ones.
      m_->registry().DeleteKey(Path(u"NewChild"));
    }
  }
}

TEST_F(RegistryTest, EnumerationOrderAndEnd) {
  HANDLE h = MustCreate(kBase);
  // '_' sorts after the letters only once they are upper-cased; a prefix first.
  for (auto n : {u"beta", u"_under", u"Alpha", u"gamma", u"Alphabet"}) m_->registry().CreateKey(Path(n));
  for (auto n : {u"Zed", u"a", u"Mid"}) ASSERT_EQ(SetDword(h, n, 1), STATUS_SUCCESS);

  std::vector<std::u16string> keys, values;
  UCHAR buf[128];
  ULONG result = 0;
  NTSTATUS s;
  // Asks for indices from 0 up until a call does not succeed. s outlives the loop so that the
  // reason for stopping can be checked: the end of the list and not some other failure.
  for (ULONG i = 0; (s = ZwEnumerateKey(h, i, KeyBasicInformation, buf, sizeof buf, &result)) == STATUS_SUCCESS; ++i) {
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buf);
    // NameLength counts bytes and the name has no terminator, so the string is built from half
    // that number of characters.
    keys.emplace_back(info->Name, info->NameLength / 2);
    EXPECT_EQ(result, offsetof(KEY_BASIC_INFORMATION, Name) + info->NameLength);
  }
  EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
  for (ULONG i = 0; (s = ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buf, sizeof buf, &result)) == STATUS_SUCCESS;
       ++i) {
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buf);
    values.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
  // '_' lies between 'Z' and 'a' in code order. Compared in upper case, as here, it comes after
  // all the letters; compared in lower case it would come first.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"Alphabet", u"beta", u"gamma", u"_under"}));  // by upper-cased name
  EXPECT_EQ(values, (std::vector<std::u16string>{u"Zed", u"a", u"Mid"}));       // in order of creation

  EXPECT_EQ(ZwEnumerateKey(h, 0, KeyFullInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
  // 4 bytes do not hold the fixed part, yet the needed size is still reported: the name's offset
  // plus 10 bytes for "Alpha".
  EXPECT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, buf, 4, &result), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result, offsetof(KEY_BASIC_INFORMATION, Name) + 10u);
}

// A key's class is kept apart from its name; its values coming and going
// leave it as it was.
TEST_F(RegistryTest, ClassOutlivesTheKeysValues) {
  HANDLE base = MustCreate(kBase);
  RegName name(u"Cls"), cls(u"Audio"), v(u"V");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, base, nullptr);
  HANDLE h = nullptr;
  // Sets the class through the fifth argument, which the Create helper leaves null.
  ASSERT_EQ(ZwCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, &cls.us, 0, nullptr), STATUS_SUCCESS);
  Keep(h);
  // A second key without a class, for comparison. Subkeys are listed by name, so "Cls" is index 0
  // and "Plain" index 1.
  MustCreate(Path(u"Plain"));
  ASSERT_EQ(SetDword(h, u"V", 1), STATUS_SUCCESS);
  ASSERT_EQ(ZwDeleteValueKey(h, &v.us), STATUS_SUCCESS);
  // Aligned because the buffer is read as a structure that begins with a 64-bit time.
  alignas(8) UCHAR buf[256];
  ULONG got = 0;
  struct Case {
    ULONG index;
    std::u16string_view cls;
  } cases[] = {{0, u"Audio"}, {1, u""}};
  for (const Case& c : cases) {
    ASSERT_EQ(ZwEnumerateKey(base, c.index, KeyFullInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_FULL_INFORMATION>(buf);
    EXPECT_EQ(info->Values, 0u);
    // ASSERT, because the next line reads that many characters from the buffer. ClassOffset counts
    // bytes from the start of the buffer.
    ASSERT_EQ(info->ClassLength, c.cls.size() * 2) << c.index;
    EXPECT_EQ(std::u16string_view(reinterpret_cast<const char16_t*>(buf + info->ClassOffset), c.cls.size()), c.cls);
  }
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  HANDLE h = MustCreate(kBase);
  ASSERT_EQ(SetDword(h, u"V", 1), STATUS_SUCCESS);
  RegName v(u"v");
  EXPECT_EQ(ZwDeleteValueKey(h, &v.us), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(h, &v.us), STATUS_OBJECT_NAME_NOT_FOUND);

  HANDLE parent = MustCreate(Path(u"Parent"));
  HANDLE child = MustCreate(Path(u"Parent\\Child"));
  // A key with a subkey cannot be deleted; the same call succeeds further down once the child is
  // gone.
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
  EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
  EXPECT_FALSE(m_->registry().KeyExists(Path(u"Parent\\Child")));
  // The handle stays open on a deleted key.
  EXPECT_EQ(SetDword(child, u"X", 1), STATUS_KEY_DELETED);
  // A deleted key answers with its own status and not as an invalid handle; the handle still has
  // to be closed, which TearDown does.
  EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);

  // Even a handle with full access may not delete this top-level key.
  HANDLE top = nullptr;
  ASSERT_EQ(Open(&top, u"\\Registry\\Machine"), STATUS_SUCCESS);
  Keep(top);
  EXPECT_EQ(ZwDeleteKey(top), STATUS_ACCESS_DENIED);
}

// The store API and the Zw entry points change values the same way: each
// write and each delete stamps the key's last-write time.
TEST_F(RegistryTest, EveryValueChangeStampsTheLastWriteTime) {
  HANDLE parent = MustCreate(kBase);
  const std::u16string key = Path(u"Stamp");
  HANDLE h = MustCreate(key);
  // Reads the time through the parent's subkey 0, so "Stamp" has to stay the only subkey. The
  // array of structures serves as an aligned buffer with room for the name behind the first one.
  auto lastWrite = [&] {
    KEY_BASIC_INFORMATION info[8] = {};
    ULONG got = 0;
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, info, sizeof info, &got), STATUS_SUCCESS);
    return info[0].LastWriteTime.QuadPart;
  };
  struct Step {
    const char* name;
    std::function<bool()> change;
  };
  RegName v(u"v");
  // The order matters: each delete removes the value set by the step before it, under a name in
  // the other case.
  const Step steps[] = {
      {"ZwSetValueKey", [&] { return SetDword(h, u"V", 1) == STATUS_SUCCESS; }},
      {"ZwDeleteValueKey", [&] { return ZwDeleteValueKey(h, &v.us) == STATUS_SUCCESS; }},
      {"SetDword", [&] { return m_->registry().SetDword(key, u"W", 2); }},
      {"DeleteValue", [&] { return m_->registry().DeleteValue(key, u"w"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int64_t before = lastWrite();
    // Moves the machine's clock by exactly 10 ms. The last stamp was made at the present time, by
    // the create or by the previous step, so the next must be exactly 10 ms later; a change that
    // failed to stamp would leave it equal to before.
    m_->RunFor(10 * plat::kTicksPerMs);
    ASSERT_TRUE(step.change());
    EXPECT_EQ(lastWrite(), before + 10 * plat::kTicksPerMs);
  }
}

// Many values in one key: found by name (any case), replaced in place,
// deleted from the middle with the order of the rest kept.
TEST_F(RegistryTest, ManyValuesInOneKey) {
  constexpr ULONG kValues = 60000;
  for (ULONG i = 0; i < kValues; ++i) ASSERT_TRUE(m_->registry().SetDword(kBase, u"Value" + plat::Utf8ToUtf16(std::to_string(i)), i));
  // Replaces the data of Value7 without moving it or changing its spelling, as the checks below
  // show.
  EXPECT_TRUE(m_->registry().SetDword(kBase, u"VALUE7", 70));
  EXPECT_TRUE(m_->registry().DeleteValue(kBase, u"value3"));
  EXPECT_FALSE(m_->registry().DeleteValue(kBase, u"value3"));
  auto values = m_->registry().Values(kBase);
  ASSERT_EQ(values.size(), kValues - 1);
  // With value3 gone, later entries move up by one: index 3 holds Value4 and index 6 holds Value7.
  EXPECT_EQ(values[3].name, u"Value4");
  EXPECT_EQ(values[6].name, u"Value7");
  EXPECT_EQ(m_->registry().GetDword(kBase, u"value7"), std::optional<ULONG>(70));
  EXPECT_EQ(m_->registry().GetDword(kBase, u"Value59999"), std::optional<ULONG>(59999));
  // Setting a deleted name again makes a new value, which goes to the end and takes the new
  // spelling.
  EXPECT_TRUE(m_->registry().SetDword(kBase, u"value3", 3));
  EXPECT_EQ(m_->registry().Values(kBase).back().name, u"value3");
  // Every third one deleted by another case: each of the others is still
  // found by name, each deleted one is gone, and the order holds.
  for (ULONG i = 0; i < kValues; i += 3) {
    // Runs over 0, 3, 6 and so on to 59997, which is 20000 deletes. The value3 added again at the
    // end is among them.
    ASSERT_TRUE(m_->registry().DeleteValue(kBase, u"VALUE" + plat::Utf8ToUtf16(std::to_string(i)))) << i;
  }
  for (ULONG i = 0; i < kValues; ++i) {
    const auto got = m_->registry().GetDword(kBase, u"vAlUe" + plat::Utf8ToUtf16(std::to_string(i)));
    // Value7 was overwritten with 70 and, not being a multiple of 3, is still there.
    const ULONG expected = i == 7 ? 70 : i;
    ASSERT_EQ(got, i % 3 == 0 ? std::nullopt : std::optional<ULONG>(expected)) << i;
  }
  values = m_->registry().Values(kBase);
  // (60000 + 2) / 3 rounds the number of multiples up and gives 20000, leaving 40000 values.
  ASSERT_EQ(values.size(), kValues - (kValues + 2) / 3);
  EXPECT_EQ(values[0].name, u"Value1");
  EXPECT_EQ(values[2].name, u"Value4");
  EXPECT_EQ(values.back().name, u"Value59999");
}

// Enumeration by index while values and subkeys come and go: each index
// names what a plain ordered list would hold at that moment, wherever the
// reads jump and however many entries were deleted before them.
TEST_F(RegistryTest, EnumerationByIndexFollowsAdditionsAndDeletions) {
  HANDLE h = MustCreate(kBase);
  // These two containers model what the registry should hold: each step changes both sides, then
  // expectIndex compares them. The map is ordered by upper-cased name, which is the order in which
  // subkeys are enumerated.
  std::vector<std::u16string> values;         // in order of creation
  std::map<std::u16string, std::u16string> keys;  // upper-cased name -> name
  // A fixed seed repeats the same sequence of steps on each run, so a failing step number can be
  // reproduced.
  uint32_t seed = 12345;
  auto next = [&](uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    // Drops the low 8 bits, which repeat after short periods in a generator that wraps at a power
    // of two.
    return (seed >> 8) % below;
  };
  UCHAR buf[256];
  ULONG got = 0;
  auto valueAt = [&](ULONG i) -> std::u16string {
    // Any failing status counts as "no entry", the same text the model gives for an index past its
    // end.
    if (ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buf, sizeof buf, &got) != STATUS_SUCCESS) return u"(none)";
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buf);
    return std::u16string(info->Name, info->NameLength / 2);
  };
  auto keyAt = [&](ULONG i) -> std::u16string {
    if (ZwEnumerateKey(h, i, KeyBasicInformation, buf, sizeof buf, &got) != STATUS_SUCCESS) return u"(none)";
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buf);
    return std::u16string(info->Name, info->NameLength / 2);
  };
  auto expectIndex = [&](ULONG i) {
    EXPECT_EQ(valueAt(i), i < values.size() ? values[i] : u"(none)") << "value " << i;
    auto k = keys.begin();
    // Advancing a map iterator beyond the end is undefined, so the distance is capped at the size.
    std::advance(k, std::min<size_t>(i, keys.size()));
    EXPECT_EQ(keyAt(i), k != keys.end() ? k->second : u"(none)") << "key " << i;
  };
  // The index at which the previous step's reads ended. The next step first reads there and on
  // both sides of it, right after the change.
  ULONG near = 0;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    // Of the eight outcomes, 0 to 2 set a value, 3 and 4 delete one, 5 and 6 create a subkey and 7
    // deletes one. With no values to delete, 3 and 4 fall through to creating a subkey; 7 does
    // nothing when there are no subkeys.
    const uint32_t what = next(8);
    // 120 numbers with the letter in either case, so over 600 steps names come up again, often
    // spelled differently.
    const std::u16string name = (next(2) ? u"n" : u"N") + plat::Utf8ToUtf16(std::to_string(next(120)));
    const std::u16string upper = plat::UpcaseString(name);
    if (what < 3) {  // a value set: new ones go last, others keep their place
      ASSERT_EQ(SetDword(h, name, 1), STATUS_SUCCESS);
      auto same = [&](const std::u16string& v) { return plat::UpcaseString(v) == upper; };
      if (std::none_of(values.begin(), values.end(), same)) values.push_back(name);
    } else if (what < 5 && !values.empty()) {  // the value at an index, deleted
      // Half the deletes take the first value, so entries vanish again and again from in front of
      // the indices read later.
      const size_t at = next(2) ? 0 : next(uint32_t(values.size()));
      RegName v(values[at]);
      ASSERT_EQ(ZwDeleteValueKey(h, &v.us), STATUS_SUCCESS);
      values.erase(values.begin() + ptrdiff_t(at));
    } else if (what < 7) {  // a subkey created
      HANDLE k = nullptr;
      ASSERT_EQ(Create(&k, name, nullptr, KEY_ALL_ACCESS, h), STATUS_SUCCESS);
      ZwClose(k);
      // emplace leaves an existing entry alone, matching a create that only opens the key and
      // keeps its first spelling.
      keys.emplace(upper, name);
    } else if (!keys.empty()) {  // the subkey at an index, deleted
      auto k = keys.begin();
      std::advance(k, next(uint32_t(keys.size())));
      HANDLE sub = nullptr;
      ASSERT_EQ(Open(&sub, k->second, KEY_ALL_ACCESS, h), STATUS_SUCCESS);
      EXPECT_EQ(ZwDeleteKey(sub), STATUS_SUCCESS);
      ZwClose(sub);
      keys.erase(k);
    }
    // Beside where the last step's reads ended, then jumps.
    for (ULONG i : {near, near + 1, near > 0 ? near - 1 : 0}) expectIndex(i);
    const size_t most = std::max(values.size(), keys.size());
    // Ranges from 0 to most inclusive, so it may also be one past the end.
    near = ULONG(next(uint32_t(most) + 1));
    // First, middle, last, one past the end, and near as the final read, which is where the next
    // step takes up again.
    for (ULONG i : {ULONG(0), ULONG(most / 2), ULONG(most > 0 ? most - 1 : 0), ULONG(most), near}) expectIndex(i);
    // A full sweep forwards and then backwards, on 12 of the 600 steps to limit the cost. The
    // second loop tests before it decrements, so the unsigned index stops after 0.
    if (step % 50 == 0) {
      for (ULONG i = 0; i <= most; ++i) expectIndex(i);
      for (ULONG i = ULONG(most); i-- > 0;) expectIndex(i);
    }
  }
  // Guards the test itself: with the key nearly empty, the comparisons above would prove little.
  EXPECT_GT(values.size() + keys.size(), 20u);  // the walk kept the key busy
}

TEST_F(RegistryTest, VolatileKeysAreNotSaved) {
  HANDLE h = nullptr;
  ASSERT_EQ(Create(&h, Path(u"Temp"), nullptr, KEY_ALL_ACCESS, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
  Keep(h);
  ASSERT_EQ(SetDword(h, u"Session", 7), STATUS_SUCCESS);
  HANDLE c = nullptr;
  // A lasting key cannot live below a volatile one. The create fails, so there is no handle to
  // keep.
  EXPECT_EQ(Create(&c, u"Lasting", nullptr, KEY_ALL_ACCESS, h), STATUS_CHILD_MUST_BE_VOLATILE);
  // ToText leaves the volatile key out, while Dump shows it with its value in eight hex digits.
  EXPECT_EQ(m_->registry().ToText().find("Temp"), std::string::npos);
  EXPECT_NE(m_->registry().Dump().find("\"Session\"=dword:00000007"), std::string::npos);
}

TEST_F(RegistryTest, InjectedFailures) {
  HANDLE h = MustCreate(kBase);
  // Set after MustCreate, whose own call would otherwise use up a failure. The next three registry
  // calls fail, whatever their kind: the open, the set and the delete. The fourth succeeds, which
  // also shows that the failed delete left the key in place.
  m_->faults().FailNth(plat::FaultKind::Registry, 1, 3);
  HANDLE x = nullptr;
  EXPECT_EQ(Open(&x, kBase), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(SetDword(h, u"V", 1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ZwDeleteKey(h), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(SetDword(h, u"V", 1), STATUS_SUCCESS);
}

TEST_F(RegistryTest, BadHandles) {
  UCHAR buf[16];
  ULONG result;
  RegName n(u"V");
  EXPECT_EQ(ZwQueryValueKey(reinterpret_cast<HANDLE>(0x1234), &n.us, KeyValuePartialInformation, buf, sizeof buf,
                            &result),
            STATUS_INVALID_HANDLE);
}

// The dying statement builds a machine of its own beside the fixture's and never creates the base
// key in it; the level check is expected to stop the call first.
TEST_F(RegistryTest, RegistryAtDispatchLevelTripsTheVerifier) {
  EXPECT_DEATH(
      {
        Machine m;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        HANDLE h;
        Open(&h, kBase);
      },
      "ZwOpenKey at IRQL 2");
}

TEST_F(RegistryTest, DirectAccessForTestsAndTheHost) {
  plat::Registry& r = m_->registry();
  // No key was created beforehand: setting a value through the store API makes the missing keys A
  // and B as well.
  EXPECT_TRUE(r.SetString(Path(u"A\\B"), u"Name", u"value"));
  EXPECT_TRUE(r.SetMultiString(Path(u"A\\B"), u"Ids", {u"USB\\VID_1", u"USB\\VID_2"}));
  EXPECT_EQ(r.GetString(Path(u"a\\b"), u"NAME"), u"value");
  auto multi = r.GetValue(Path(u"A\\B"), u"Ids");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->type, static_cast<ULONG>(REG_MULTI_SZ));
  // Each string has 9 characters plus a terminator, and one more terminator ends the list: 21
  // characters, 42 bytes.
  EXPECT_EQ(multi->data.size(), (9 + 1 + 9 + 1 + 1) * 2u);
  EXPECT_FALSE(r.SetDword(u"\\Registry\\Elsewhere\\X", u"V", 1));
  // Removes A together with its subkey B, whereas ZwDeleteKey refuses a key that still has
  // subkeys.
  EXPECT_TRUE(r.DeleteKey(Path(u"A")));
  EXPECT_FALSE(r.KeyExists(Path(u"A\\B")));
}

}  // namespace
