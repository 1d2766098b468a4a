/*
 * Derives centre-speaker gains from a left/right pair and lowers that pair in exchange, the more
 * so the closer the source is to straight ahead or straight behind. Angles are in degrees and
 * index the tables directly; table entries are fractions of 65536. Pair gains are changed in
 * place, and outside the zones they stay as they are while the centres become 0.
 */
#include "centregains.h"

// The project's own tables, from the formulas in the header (rounded).
const ULONG g_CentreSpread[46] = {
    55109u, 55075u, 54975u, 54807u, 54573u, 54272u, 53905u, 53472u, 52974u, 52412u, 51786u, 51096u,
    50345u, 49532u, 48658u, 47726u, 46735u, 45687u, 44584u, 43426u, 42216u, 40954u, 39642u, 38282u,
    36875u, 35423u, 33928u, 32392u, 30817u, 29203u, 27554u, 25872u, 24158u, 22415u, 20644u, 18848u,
    17030u, 15190u, 13332u, 11458u, 9570u, 7670u, 5760u, 3844u, 1923u, 0u,
};
const ULONG g_CentrePair[46] = {
    46341u, 46285u, 46115u, 45835u, 45443u, 44944u, 44338u, 43629u, 42820u, 41916u, 40920u, 39838u,
    38675u, 37436u, 36127u, 34756u, 33328u, 31850u, 30331u, 28776u, 27194u, 25592u, 23979u, 22362u,
    20749u, 19147u, 17565u, 16010u, 14491u, 13013u, 11585u, 10214u, 8905u, 7666u, 6503u, 5421u,
    4425u, 3521u, 2712u, 2003u, 1397u, 898u, 506u, 225u, 56u, 0u,
};

namespace centre_gains {

constexpr ULONG kZone = 44;
constexpr ULONG kMaxGain = 0x7FFF;

// Widened before negating, since the most negative LONG has no positive counterpart.
inline ULONG Abs(LONG v) { return static_cast<ULONG>(v < 0 ? -static_cast<LONGLONG>(v) : v); }
inline ULONG Mul16(ULONG a, ULONG b) { return static_cast<ULONG>((static_cast<ULONGLONG>(a) * b) >> 16); }
inline ULONG Cap(ULONG v) { return v > kMaxGain ? kMaxGain : v; }

// The centre between a pair at table angles (a, e) and the pair's reduction.
inline ULONG Between(ULONG a, ULONG e, ULONG* left, ULONG* right, ULONG extraShift) {
  const ULONG louder = *left > *right ? *left : *right;
  // Straight ahead with both gains 0x7FFF, this gives 27553 after azimuth and 23169 after
  // elevation; the caller's 100/128 scaling makes that 18100.
  const ULONG centre = static_cast<ULONG>(
      (static_cast<ULONGLONG>(Mul16(louder, g_CentreSpread[a])) * g_CentreSpread[e]) >> (16 + extraShift));
  // Straight ahead the product is 32768, so the pair is halved; towards 44 degrees almost all of
  // it is kept.
  const ULONG keep = 0x10000 - Mul16(g_CentrePair[a], g_CentrePair[e]);
  *left = Mul16(*left, keep);
  *right = Mul16(*right, keep);
  return centre;
}

}  // namespace centre_gains

VOID CentreGainFromPair(LONG azimuth, LONG elevation, ULONG* left, ULONG* right, ULONG* centre) {
  using namespace centre_gains;
  const ULONG a = Abs(azimuth), e = Abs(elevation);
  ULONG c = 0;
  if (a <= kZone && e <= kZone) c = Between(a, e, left, right, 0);
  *centre = Cap((c * 100) >> 7);
}

VOID CentreGainsFromPairs(LONG azimuth, LONG elevation, ULONG* frontLeft, ULONG* frontRight, ULONG* frontCentre,
                          ULONG* backLeft, ULONG* backRight, ULONG* backCentre1, ULONG* backCentre2) {
  using namespace centre_gains;
  const ULONG a = Abs(azimuth), e = Abs(elevation);
  ULONG front = 0, back = 0;
  if (a <= kZone && e <= kZone) {
    front = Between(a, e, frontLeft, frontRight, 0);
  } else if (a >= 180 - kZone && a <= 180 && e <= kZone) {
    // The rear angle is mirrored, so 170 degrees reads entry 10. The bound of 180 above keeps this
    // unsigned subtraction from wrapping.
    back = Between(180 - a, e, backLeft, backRight, 1);
  }
  *frontCentre = Cap((front * 100) >> 7);
  *backCentre1 = *backCentre2 = Cap(back >> 1);
}
