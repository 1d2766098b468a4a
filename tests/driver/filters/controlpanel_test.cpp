// The control-panel property set on the main miniport: the table and the
// checks every item shares, forwarding to registered effects, select-then-
// get, device information, versions and user values, the virtual mixer, and
// what survives a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controlpanel_rig.h"

namespace {

using namespace controlpaneltest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// --- The table and the shared checks --------------------------------------------------------

TEST(ControlPanelTest, TheTableListsEveryItemInOrderWithItsVerbs) {
  const PCAUTOMATION_TABLE& table = g_ControlPanelAutomationTable;
  std::vector<ULONG> ids;
  for (ULONG i = 0; i < table.PropertyCount; ++i) {
    EXPECT_EQ(*table.Properties[i].Set, KSPROPSETID_ControlPanel);
    EXPECT_NE(table.Properties[i].Handler, nullptr);
    ids.push_back(table.Properties[i].Id);
  }
  // Compared in table order, so an added, missing or moved item fails here.
  EXPECT_THAT(ids, ElementsAreArray({2u,  3u,  4u,  5u,  1u,  6u,  10u, 9u,  11u, 12u, 17u, 16u, 24u,
                                     29u, 30u, 31u, 32u, 33u, 34u, 35u, 37u, 45u, 44u, 42u, 43u, 40u,
                                     41u, 38u, 36u, 47u, 48u, 100u, 102u, 101u, 104u, 105u, 106u}));
  // The port class steps through the table by this size, so a wrong value would make it misread
  // the items after the first.
  EXPECT_EQ(table.PropertyItemSize, sizeof(PCPROPERTY_ITEM));
  // The get-only and set-only items; the jack selection (44) is set, then got.
  const struct {
    ULONG id;
    ULONG flags;
  } kVerbs[] = {{1, kGet}, {6, kSet}, {11, kGet}, {12, kGet}, {17, kGet}, {42, kGet},
                {44, kGet | kSet}, {45, kGet}, {104, kGet}, {105, kGet | kSet}};
  // The flags must match exactly; an extra verb on a get-only item fails as well.
  for (const auto& row : kVerbs) EXPECT_EQ(FindItem(row.id)->Flags, row.flags) << row.id;
}

// Every item: a value one byte short of its minimum, a null value, a verb
// it does not serve, and the foreign verbs are refused with no data, no
// Settings write and no change.
TEST(ControlPanelTest, EveryItemRefusesAShortOrNullValueAndOtherVerbs) {
  // The least number of bytes per verb. For {3, 40, 4} a get with 39 bytes and a set with 3 are
  // refused; for {1, 12, 0} a set is refused at any length.
  struct Minimum {
    ULONG id;
    ULONG get;  // 0: not a get item
    ULONG set;  // 0: not a set item
  };
  const Minimum kMinimums[] = {
      {1, 12, 0},    {2, 12, 12},   {3, 40, 4},     {4, 12, 12},    {5, 8, 8},      {6, 0, 12},     {9, 8, 8},
      {10, 20, 20},  {11, 8, 0},    {12, 12, 0},    {16, 8, 8},     {17, 24, 0},    {24, 8, 8},     {29, 20, 20},
      {30, 8, 8},    {31, 8, 8},    {32, 20, 20},   {33, 40, 40},   {34, 4, 4},     {35, 6, 6},     {36, 16, 16},
      {37, 260, 260}, {38, 16, 16}, {40, 1, 1},     {41, 1, 1},     {42, 4, 0},     {43, 4, 4},     {44, 20, 12},
      {45, 1, 0},    {47, 528, 528}, {48, 68, 68},  {100, 40, 40},  {101, 8, 8},    {102, 12, 12},  {104, 4, 0},
      {105, 8, 8},   {106, 260, 260},
  };
  Panel p;
  // Some items have conditions of their own besides the length: item 34, for one, refuses a get
  // unless MaximumDevice is above 1. These are met up front so that such a refusal is not mistaken
  // for one by the shared checks.
  Family().features[12] = 1;
  Family().pair.ExtendedFunctionBits = 0xFF;
  p.rig.StoreDword(u"MaximumDevice", 2);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  // Every forwarded item has an effect, so that only the checks can refuse.
  for (LONG id : {3, 24, 36, 38, 40, 41, 42, 43, 44, 45, 100}) {
    Recorder* effect = new (NonPagedPool, minitest::kFakeTag) Recorder("effect", p.rig.miniport);
    effect->AddRef();
    ASSERT_EQ(p.rig.miniport->RegisterControl(id, effect, TRUE), STATUS_SUCCESS);
    effect->Release();
  }
  // Copied after the start, which sets both up, and compared at the end to show that no refused
  // request changed them.
  const UCHAR spdif = p.rig.miniport->m_Spdif[0];
  const SpeakerConfigRecord speakers = p.rig.miniport->m_SpeakerCfg;
  for (const Minimum& row : kMinimums) {
    SCOPED_TRACE("id " + std::to_string(row.id));
    for (ULONG verb : {kGet, kSet}) {
      const ULONG min = verb == kGet ? row.get : row.set;
      // 600 bytes is more than the largest minimum, 528, so the refusal must come from the verb
      // and not from the length.
      if (min == 0) {
        EXPECT_EQ(p.Call(row.id, verb, std::vector<UCHAR>(600, 0x01)).status, STATUS_INVALID_PARAMETER);
        continue;
      }
      // For a minimum of 1 a short value would be empty, and Call() passes an empty value as a
      // null pointer, which is the next check anyway.
      if (min > 1) {
        const Answer shortValue = p.Call(row.id, verb, std::vector<UCHAR>(min - 1, 0x01));
        EXPECT_EQ(shortValue.status, STATUS_INVALID_PARAMETER);
        // A refused get must report that no data came back. For a set the size is not checked
        // here.
        if (verb == kGet) EXPECT_EQ(shortValue.size, 0u);
      }
      // Claims 600 bytes, so the length passes and the null pointer alone is left to refuse.
      const Answer null = p.Call(row.id, verb, {}, 600, true);
      EXPECT_EQ(null.status, STATUS_INVALID_PARAMETER);
      if (verb == kGet) EXPECT_EQ(null.size, 0u);
    }
    // Get and set together are refused even for item 44, whose flags hold both: a request has to
    // name one of them.
    for (ULONG verb : {0u, ULONG(KSPROPERTY_TYPE_BASICSUPPORT), kGet | kSet}) {
      EXPECT_EQ(p.Call(row.id, verb, std::vector<UCHAR>(600)).status, STATUS_INVALID_PARAMETER);
    }
  }
  // An item of another set, or one this set does not have (103), is not its own.
  PCPROPERTY_ITEM foreign = *FindItem(1);
  // Copies, so that changing the set or the id leaves the shared table as it is.
  PCPROPERTY_ITEM unknown = *FindItem(1);
  foreign.Set = &KSPROPSETID_Pin;
  unknown.Id = 103;
  for (PCPROPERTY_ITEM* item : {&foreign, &unknown}) {
    std::vector<UCHAR> value(64);
    // Filled in by hand, since Call() finds its item by id in the table and neither of these is
    // there. The values follow the field order of PCPROPERTY_REQUEST, with null or 0 for the minor
    // target, instance and IRP.
    PCPROPERTY_REQUEST request{static_cast<IMiniportTopology*>(p.rig.miniport), nullptr, 0, item, kGet, 0,
                               nullptr, 64, value.data(), nullptr};
    EXPECT_EQ(ControlPanelPropertyHandler(&request), STATUS_INVALID_PARAMETER);
  }
  EXPECT_THAT(p.TakeLog(), IsEmpty());  // no effect, family or switch was reached
  EXPECT_THAT(p.Writes(), IsEmpty());
  EXPECT_EQ(p.rig.miniport->m_Spdif[0], spdif);
  // Compares the whole speaker record byte by byte, so a change to any field shows.
  EXPECT_EQ(std::memcmp(&p.rig.miniport->m_SpeakerCfg, &speakers, sizeof(speakers)), 0);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// --- Forwarding ------------------------------------------------------------------------------

TEST(ControlPanelTest, ForwardedItemsGoToTheRegisteredEffectWithTheTrueLength) {
  struct Case {
    const char* name;
    LONG registered;  // -1: none
    NTSTATUS effect;
    ULONG id, verb, size;
    NTSTATUS status;
    ULONG answered;
    std::vector<std::string> log;
  };
  // The "get" row sends 64 bytes to an item whose minimum is 40, and the effect must see 64, not
  // 40. In the failing rows a get ends with size 0 while a set keeps the size it came with. The
  // last field also shows whether the effect was reached at all.
  const Case kCases[] = {
      {"get", 3, STATUS_SUCCESS, 3, kGet, 64, STATUS_SUCCESS, 64, {"effect get 64"}},
      {"set", 3, STATUS_SUCCESS, 3, kSet, 4, STATUS_SUCCESS, 4, {"effect set 4"}},
      {"the effect's failure", 3, STATUS_UNSUCCESSFUL, 3, kGet, 40, STATUS_UNSUCCESSFUL, 0, {"effect get 40"}},
      {"the effect's refused set", 36, STATUS_INVALID_PARAMETER, 36, kSet, 16, STATUS_INVALID_PARAMETER, 16,
       {"effect set 16"}},
      {"nothing registered", -1, STATUS_SUCCESS, 24, kSet, 8, STATUS_INVALID_PARAMETER, 8, {}},
      {"another id registered", 38, STATUS_SUCCESS, 100, kGet, 40, STATUS_INVALID_PARAMETER, 0, {}},
      {"the jack selection", 44, STATUS_SUCCESS, 44, kSet, 12, STATUS_SUCCESS, 12, {"effect set 12"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new panel per case, so that an effect registered for one case cannot answer in the next.
    Panel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    if (c.registered >= 0) {
      Recorder* effect = new (NonPagedPool, minitest::kFakeTag) Recorder("effect", p.rig.miniport);
      effect->status = c.effect;
      // The test holds its own reference across the registration and then lets go. The effect is
      // still called afterwards, so the registration has to hold one too.
      effect->AddRef();
      ASSERT_EQ(p.rig.miniport->RegisterControl(c.registered, effect, TRUE), STATUS_SUCCESS);
      effect->Release();
    }
    const Answer a = p.Call(c.id, c.verb, std::vector<UCHAR>(c.size));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, c.answered);
    // An exact match, so it also fails if the effect was called outside the configuration, which
    // would add " beside a tick" to the entry.
    EXPECT_THAT(p.TakeLog(), ElementsAreArray(c.log));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Device information, fixed answers ---------------------------------------------------------

TEST(ControlPanelTest, FixedAnswersAndDeviceInformation) {
  struct Case {
    const char* name;
    // Runs between the Panel constructor, which resets the family, and Start(), so that the start
    // already finds the changed plan and Settings. Null means the defaults.
    void (*setUp)(Panel&);
    ULONG id;
    ULONG bytes;
    NTSTATUS status;
    ULONG size;
    std::vector<ULONG> words;
  };
  // The interface version is asked for with 16 bytes but answers 8; its last two words must stay 0
  // as sent.
  const Case kCases[] = {
      {"device info", nullptr, 1, 12, STATUS_SUCCESS, 12, {0x00011D6B, 0x00011D6B, 540}},
      {"device info refused by the adapter", [](Panel&) { Family().infoStatus = STATUS_DEVICE_NOT_CONNECTED; }, 1,
       12, STATUS_DEVICE_NOT_CONNECTED, 0, {0, 0, 0}},
      {"interface version", nullptr, 11, 16, STATUS_SUCCESS, 8, {6, 9, 0, 0}},
      {"panel options by default", nullptr, 12, 12, STATUS_SUCCESS, 12, {0, 0, 0}},
      {"panel options from Settings",
       [](Panel& p) {
         // The logo value 7 comes back unchanged. The two switches, stored as 5 and 1, come back
         // together as 3 in the second word, so the stored 5 is not passed through as a number.
         p.rig.StoreDword(u"OemLogo", 7);
         p.rig.StoreDword(u"DisableCPL", 5);
         p.rig.StoreDword(u"DisableAdvanced", 1);
       },
       12, 12, STATUS_SUCCESS, 12, {7, 3, 0}},
      {"channel mask after start", nullptr, 104, 4, STATUS_SUCCESS, 4, {3}},
      {"output rate by default", nullptr, 105, 8, STATUS_SUCCESS, 8, {48000, 0}},
      {"multi-streaming needs MaximumDevice above 1", nullptr, 34, 4, STATUS_INVALID_PARAMETER, 0, {0}},
      {"multi-streaming with one pair", [](Panel& p) { p.rig.StoreDword(u"MaximumDevice", 2); }, 34, 4,
       STATUS_SUCCESS, 4, {0}},
      {"multi-streaming with two pairs",
       [](Panel& p) {
         p.rig.StoreDword(u"MaximumDevice", 2);
         Family().pairCount = 2;
       },
       34, 4, STATUS_SUCCESS, 4, {1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    if (c.setUp) c.setUp(p);
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    const Answer a = p.Get(c.id, c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, c.size);
    // The buffer goes in zeroed, so the zeros expected for the refused device info mean that the
    // adapter's words did not leak into the failed answer.
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(DwordAt(a.value, i * 4), c.words[i]) << "word " << i;
    // Reading must not store anything, not even a default that was missing from Settings.
    EXPECT_THAT(p.Writes(), IsEmpty());
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// Any nonzero value is stored as 1: a set of 5 writes "MultiStreaming=1". MaximumDevice is stored
// before Start(), so it is part of the first snapshot and does not turn up among the writes.
TEST(ControlPanelTest, MultiStreamingSetWritesItsSwitch) {
  Panel p;
  p.rig.StoreDword(u"MaximumDevice", 3);
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  EXPECT_EQ(p.Call(34, kSet, Dwords({5})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("MultiStreaming=1"));
  EXPECT_EQ(p.Call(34, kSet, Dwords({0})).status, STATUS_SUCCESS);
  EXPECT_THAT(p.Writes(), ElementsAre("MultiStreaming=0"));
  EXPECT_THAT(p.Finish(), IsEmpty());
}

// --- Versions, user values, the virtual mixer ---------------------------------------------------

TEST(ControlPanelTest, VersionTextsBySelectorAndCapability) {
  struct Case {
    ULONG selector;
    ULONG capabilities;
    NTSTATUS status;
    std::string text;  // "engine N": the engine record's field at byte N
  };
  // Selectors 1 and 9 answer with no capability at all. The others are tried with their one bit
  // alone and then with all the low eight bits but that one: selector 4 succeeds with 0x01 and
  // fails with 0xFE, so just that bit decides. 0x80000009 is refused and not read as 9, because
  // here bit 31 is not stripped.
  const Case kCases[] = {
      {1, 0, STATUS_SUCCESS, "5.12.01.1701 (Lib v75)"},
      {9, 0, STATUS_SUCCESS, "KT540.SYS"},
      {4, 0x01, STATUS_SUCCESS, "1.0.2"},
      {4, 0xFE, STATUS_UNSUCCESSFUL, ""},
      {8, 0x20, STATUS_SUCCESS, "1.00.22"},
      {8, 0xDF, STATUS_UNSUCCESSFUL, ""},
      {2, 0x08, STATUS_SUCCESS, "engine 80"},
      {2, 0xF7, STATUS_UNSUCCESSFUL, ""},
      {3, 0x04, STATUS_SUCCESS, "engine 92"},
      {3, 0xFB, STATUS_UNSUCCESSFUL, ""},
      {5, 0x02, STATUS_SUCCESS, "engine 104"},
      {5, 0xFD, STATUS_UNSUCCESSFUL, ""},
      {7, 0x40, STATUS_SUCCESS, "engine 116"},
      {7, 0xBF, STATUS_UNSUCCESSFUL, ""},
      {0, 0xFF, STATUS_INVALID_PARAMETER, ""},
      {6, 0xFF, STATUS_INVALID_PARAMETER, ""},
      {10, 0xFF, STATUS_INVALID_PARAMETER, ""},
      {0x80000009, 0xFF, STATUS_INVALID_PARAMETER, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("selector " + std::to_string(c.selector) + " capabilities " + std::to_string(c.capabilities));
    Panel p;
    Family().pair.ExtendedFunctionBits = c.capabilities;
    // The name is global and the start may replace it. It is copied into a string now and put back
    // after the start, so that the change does not reach later cases.
    const std::string coefficients = GetCoefficientFileName();  // bit 0x08 names the engine's file
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    SetCoefficientFileName(coefficients.c_str());
    // The set merely stores the selector, so it succeeds even for one that the get below refuses,
    // and it reports a size of 0.
    const Answer set = p.Call(48, kSet, Dwords({c.selector}, 68));
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(set.size, 0u);
    // Nonzero filler, so a terminator found later was written by the handler. The selector word is
    // overwritten too, which shows that the get uses the selection from the set and not the word
    // it is sent.
    std::vector<UCHAR> filled(68, 0xEE);  // the text comes with its terminator
    const Answer a = p.Call(48, kGet, filled);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.size, NT_SUCCESS(c.status) ? 68u : 0u);
    if (!NT_SUCCESS(c.status)) continue;
    std::string expected = c.text;
    // A prefix test: "engine 80" begins with the seven characters "engine ", and what follows is
    // the offset 80.
    if (c.text.rfind("engine ", 0) == 0) {
      // The last field starts at byte 116 and is 12 bytes long, so it ends exactly at 128.
      UCHAR record[128];
      ASSERT_EQ(p.Engine()->GetLibraryVersion(record), S_OK);
      const size_t at = std::stoul(c.text.substr(7));
      // The length is capped at 12, since a field that is completely filled has no terminator of
      // its own.
      expected.assign(reinterpret_cast<const char*>(record + at), strnlen(reinterpret_cast<const char*>(record + at), 12));
      // Without this, an empty field would match an empty answer and prove nothing.
      EXPECT_FALSE(expected.empty());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.value.data() + 4)), expected);
    // The selector takes 4 bytes and the text 64, which makes 68; the last text byte must be 0
    // even though the buffer came in filled with 0xEE.
    EXPECT_EQ(a.value[4 + 63], 0);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

TEST(ControlPanelTest, UserValuesSelectANameAndReadOrWriteIt) {
  struct Step {
    ULONG id, verb;
    std::string name;
    ULONG value;
    NTSTATUS status;
    ULONG size;
    std::vector<std::string> writes;
    ULONG read;  // the value at 256 after a get
  };
  // The same bits as -1.
  const ULONG kNone = 0xFFFFFFFF;
  // One character too many. The next name, with 250, is the longest one accepted; with "User_" in
  // front it makes 255 characters.
  const std::string kLong(251, 'x');
  const std::string kLongest(250, 'y');
  // The steps run in order on one miniport, and each depends on the names and values left by those
  // before it, so they cannot be moved or run alone. Items 37 and 106 keep separate selections but
  // read the same stored values: 106 writes 12, and 37 reads 12 after selecting the name itself.
  const Step kSteps[] = {
      {37, kGet, "", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, {}, 0},  // no name selected yet
      {106, kSet, "Colour", kNone, STATUS_SUCCESS, 260, {}, 0},     // -1 only selects
      {106, kSet, "Colour", 12, STATUS_SUCCESS, 260, {"User_Colour=12"}, 0},
      {106, kGet, "", 0, STATUS_SUCCESS, 260, {}, 12},
      {37, kGet, "", 0, STATUS_OBJECT_NAME_NOT_FOUND, 0, {}, 0},  // its own name buffer
      {37, kSet, "Colour", 99, STATUS_SUCCESS, 260, {}, 0},        // a read selection writes nothing
      {37, kGet, "", 0, STATUS_SUCCESS, 260, {}, 12},
      {106, kSet, kLong, 5, STATUS_INVALID_PARAMETER, 260, {}, 0},
      {106, kGet, "", 0, STATUS_SUCCESS, 260, {}, 12},  // the refused name left the selection alone
      {106, kSet, kLongest, 5, STATUS_SUCCESS, 260, {"User_" + kLongest + "=5"}, 0},
      {106, kGet, "", 0, STATUS_SUCCESS, 260, {}, 5},
  };
  Panel p;
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::to_string(s.id) + (s.verb == kGet ? " get " : " set ") + s.name.substr(0, 10));
    // 256 bytes for the name and a dword at 256 make 260. The zero fill terminates the name, since
    // even the longest one here has 251 characters.
    std::vector<UCHAR> record(260);
    std::memcpy(record.data(), s.name.data(), s.name.size());
    std::memcpy(record.data() + 256, &s.value, 4);
    const Answer a = p.Call(s.id, s.verb, record);
    EXPECT_EQ(a.status, s.status);
    EXPECT_EQ(a.size, s.size);
    // Also checked after gets and refused sets, where the list is empty: neither may store
    // anything.
    EXPECT_THAT(p.Writes(), ElementsAreArray(s.writes));
    if (s.verb == kGet && NT_SUCCESS(s.status)) EXPECT_EQ(DwordAt(a.value, 256), s.read);
  }
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, VirtualMixerWithoutItsEffectsStoresOnlyTheSelection) {
  struct Case {
    const char* name;
    ULONG verb, op, instance;
    NTSTATUS status;
  };
  // No effect is registered, so selecting a valid instance is the one request that can succeed.
  // Instance 3 is refused even for a select, and the gets fail with either instance.
  const Case kCases[] = {
      {"select", kSet, 2, 1, STATUS_SUCCESS},
      {"open", kSet, 1, 0, STATUS_INVALID_PARAMETER},
      {"instance 3", kSet, 2, 3, STATUS_INVALID_PARAMETER},
      {"get", kGet, 0, 0, STATUS_INVALID_PARAMETER},
      {"get with instance 3", kGet, 0, 3, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    // The operation, the instance and one payload word lead a record of 528 bytes, the least the
    // item takes, so the length check is not what refuses.
    const Answer a = p.Call(47, c.verb, Dwords({c.op, c.instance, 0xCAFE}, 528));
    EXPECT_EQ(a.status, c.status);
    if (c.verb == kGet) EXPECT_EQ(a.size, 0u);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Select-then-get and the sound settings ------------------------------------------------------

TEST(ControlPanelTest, ASelectionIsAnsweredByOneGetOnly) {
  // selectorWord counts dwords: for item 102 it is 1, so its selector sits at byte 4 and not at
  // the start.
  struct Case {
    ULONG id;
    ULONG bytes;
    ULONG selectorWord;
  };
  const Case kCases[] = {{9, 8, 0}, {10, 20, 0}, {102, 12, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("id " + std::to_string(c.id));
    Panel p;
    ASSERT_EQ(p.Start(), STATUS_SUCCESS);
    // Without a selection a get fails with no data.
    EXPECT_EQ(p.Get(c.id, c.bytes).status, STATUS_INVALID_PARAMETER);
    std::vector<UCHAR> select(c.bytes);
    // Bit 31 marks the set as a selection and the rest, 3, is what is selected. The answer must
    // carry 3, with the mark gone.
    const ULONG selector = 0x80000003u;
    std::memcpy(select.data() + c.selectorWord * 4, &selector, 4);
    EXPECT_EQ(p.Call(c.id, kSet, select).status, STATUS_SUCCESS);
    // The first get goes on to the setting with the request (bit 31
    // cleared) and answers it.
    const Answer first = p.Get(c.id, c.bytes);
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.size, c.bytes);
    EXPECT_EQ(DwordAt(first.value, c.selectorWord * 4), 3u);
    // The first get used the selection up, so this one fails like a get before any selection.
    const Answer second = p.Get(c.id, c.bytes);
    EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second.size, 0u);
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

// --- Persistence and the start -------------------------------------------------------------------

TEST(ControlPanelTest, AcceptedValuesSurviveARestart) {
  Panel p;
  // Set once for both starts: Restart() keeps the panel, and only the Panel constructor resets the
  // family.
  Family().features[12] = 1;
  Family().features[10] = 1;
  Family().pair.RenderRateBits = 0x70;  // a device that renders 96 kHz
  ASSERT_EQ(p.Start(), STATUS_SUCCESS);
  ASSERT_EQ(p.Call(4, kSet, SpeakerRecord(1, 6, 1, 0, 0, 0)).status, STATUS_SUCCESS);
  ASSERT_EQ(p.Call(35, kSet, {1, 1, 1, 0, 1, 0}).status, STATUS_SUCCESS);
  ASSERT_EQ(p.Call(105, kSet, Dwords({44100, 0})).status, STATUS_SUCCESS);
  // The mode is in byte 0; the other eleven bytes stay zero.
  std::vector<UCHAR> spdif(12);
  spdif[0] = kSpdifPcm96k;
  ASSERT_EQ(p.Call(2, kSet, spdif).status, STATUS_SUCCESS);
  // The new miniport shares nothing with the old one but the machine, its Settings and the family,
  // so the values read below cannot be left over in the old object.
  ASSERT_EQ(p.Restart(), STATUS_SUCCESS);
  // Byte 9 was set as 0 and is expected back as 255; the other fields return as they were set.
  EXPECT_EQ(p.Get(4, 12).value, SpeakerRecord(1, 6, 1, 255, 0, 0));
  EXPECT_THAT(p.Get(35, 6).value, ElementsAre(1, 1, 1, 0, 1, 0));
  EXPECT_EQ(DwordAt(p.Get(105, 8).value, 0), 44100u);
  EXPECT_EQ(p.Get(2, 12).value[0], kSpdifPcm96k);
  EXPECT_THAT(p.Finish(), IsEmpty());
}

TEST(ControlPanelTest, TheStartAppliesTheSpeakerConfigurationThroughItsSetPath) {
  struct Case {
    const char* name;
    ULONG savedConfig;
    LONG config;
    std::vector<std::string> family;
  };
  // The start first applies 4 and then the saved layout, and each time the family is told type 10
  // followed by type 1. A saved 6 therefore gives two pairs of entries, while 99 is dropped after
  // the first pair and the configuration stays 4.
  const Case kCases[] = {
      {"saved 5.1", 6, 6, {"family 10 = 4", "family 1 = 0", "family 10 = 6", "family 1 = 0"}},
      // A layout the engine cannot start with stays at the reset.
      {"saved nonsense", 99, 4, {"family 10 = 4", "family 1 = 0"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Panel p;
    p.rig.StoreDword(u"SpeakerConfig", c.savedConfig);
    // Not Start(), which would clear the entries this test is about.
    ASSERT_EQ(p.rig.InitBoth(), STATUS_SUCCESS);
    std::vector<std::string> family;
    for (const std::string& entry : PanelLog()) {
      // The prefix matches "family 1 = " as well as "family 10 = " and leaves out type 9 and the
      // mixer lines.
      if (entry.rfind("family 1", 0) == 0) family.push_back(entry);
    }
    EXPECT_THAT(family, ElementsAreArray(c.family));
    EXPECT_EQ(p.rig.miniport->m_SpeakerCfg.SpeakerConfig, c.config);
    // Loading writes nothing back but the S/PDIF mode.
    const auto values = p.rig.dm().machine().registry().Values(p.rig.dm().node().driverKey + u"\\Settings");
    // Reads Settings directly, because no snapshot has been taken for Writes() to compare with.
    // SpeakerConfig is there because the test stored it.
    for (const plat::RegistryValue& v : values) {
      EXPECT_TRUE(v.name == u"SpeakerConfig" || v.name == u"SpDigitalOut") << std::string(v.name.begin(), v.name.end());
    }
    // The configuration was applied before any stream existed, so the check below shows that it
    // still reaches the engine once the first stream starts it.
    p.StartEngine();
    EXPECT_EQ(p.Engine()->GetRequestedSpeakerType(), static_cast<ULONG>(c.config));
    EXPECT_THAT(p.Finish(), IsEmpty());
  }
}

}  // namespace
