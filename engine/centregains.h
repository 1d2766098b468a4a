// The centre and side gains of a panned voice on six and eight speakers: a
// source near the front (or, on eight, the back) centre takes part of its
// pair's level into the centre speaker between them.
#pragma once

#include "wdm.h"

// 16.16 tables for 0 ... 45 degrees: spread[a] = 65536 * 2^-1/4 * cos(2a),
// pair[a] = 65536 * 2^-1/2 * cos^2(2a).
extern const ULONG g_CentreSpread[46];
extern const ULONG g_CentrePair[46];

// Within 44 degrees of straight ahead (azimuth and elevation): the centre
// gain from the louder of the pair, the pair reduced; elsewhere centre 0 and
// the pair unchanged. The centre is scaled by 100/128 and at most 0x7FFF.
VOID CentreGainFromPair(LONG azimuth, LONG elevation, ULONG* left, ULONG* right, ULONG* centre);
// The same for the front pair, and within 44 degrees of straight behind for
// the back pair into two back-centre gains (halved, and halved again at the
// end); the zone a source is not in gets centre gains 0.
VOID CentreGainsFromPairs(LONG azimuth, LONG elevation, ULONG* frontLeft, ULONG* frontRight, ULONG* frontCentre,
                          ULONG* backLeft, ULONG* backRight, ULONG* backCentre1, ULONG* backCentre2);
