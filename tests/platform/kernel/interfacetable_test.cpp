// The table answer to an interface query: which face a row hands out, the
// reference it takes, and the codes of each refusal.
#include <gtest/gtest.h>

#include "interfacetable.h"

// The shape every IUnknown of the product has; the table names it only
// through its rows.
struct IUnknown {
  virtual LONG QueryInterface(REFIID iid, PVOID* object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

namespace {

const GUID kIidFirst = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kIidSecond = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 2}};
const GUID kIidOther = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr QueryCodes kCodes = {10, 20, 30};

struct IFirst : IUnknown {};
struct ISecond : IUnknown {};

template <class I>
struct Counted : I {
  LONG QueryInterface(REFIID, PVOID*) override { return -1; }
  ULONG AddRef() override { return ++*refs; }
  ULONG Release() override { return --*refs; }
  ULONG* refs = nullptr;
};

// Two faces; the second is served only while `secondOn` holds.
class Thing : public Counted<IFirst>, public Counted<ISecond> {
 public:
  Thing() { Counted<IFirst>::refs = Counted<ISecond>::refs = &m_nRefs; }
  LONG Query(REFIID iid, PVOID* object) {
    using Row = InterfaceRow<Thing>;
    static constexpr Row kServed[] = {
        {kIidFirst, Row::FaceOf<IFirst>},
        {kIidSecond, [](Thing* self) -> IUnknown* { return self->m_bSecondOn ? static_cast<ISecond*>(self) : nullptr; }},
    };
    return AnswerFromTable(this, iid, object, kServed, kCodes);
  }
  bool m_bSecondOn = false;
  ULONG m_nRefs = 0;
};

TEST(InterfaceTable, EachRowHandsOutItsFaceOrRefusesWithItsCode) {
  enum Face { None, First, Second };
  struct Case {
    const char* what;
    const GUID* iid;
    bool secondOn;
    bool slot;
    LONG code;
    Face face;
  };
  const Case cases[] = {
      {"a plain row", &kIidFirst, false, true, 10, First},
      {"a row whose face is there", &kIidSecond, true, true, 10, Second},
      {"a row whose face is not there", &kIidSecond, false, true, 30, None},
      {"an identifier without a row", &kIidOther, true, true, 30, None},
      {"no slot for the result", &kIidFirst, true, false, 20, None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Thing thing;
    thing.m_bSecondOn = c.secondOn;
    PVOID out = &thing;  // a refusal must clear it
    EXPECT_EQ(thing.Query(*c.iid, c.slot ? &out : nullptr), c.code);
    if (!c.slot) continue;
    PVOID want = c.face == First ? static_cast<PVOID>(static_cast<IFirst*>(&thing))
                 : c.face == Second ? static_cast<PVOID>(static_cast<ISecond*>(&thing))
                                    : nullptr;
    EXPECT_EQ(out, want);
    EXPECT_EQ(thing.m_nRefs, c.face == None ? 0u : 1u);
  }
}

TEST(InterfaceTable, TableListsOnlyItsRows) {
  using Row = InterfaceRow<Thing>;
  static constexpr Row kRows[] = {{kIidFirst, Row::FaceOf<IFirst>}};
  EXPECT_TRUE(TableLists(kRows, kIidFirst));
  EXPECT_FALSE(TableLists(kRows, kIidSecond));
}

}  // namespace
