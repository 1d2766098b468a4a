// The factories start-up passes to PortCls, one a filter pair: each makes
// its pair's miniport from `poolType` with tag "PcCr" and hands it out as
// its non-delegating unknown with one reference.
#pragma once

#include "portcls.h"

NTSTATUS CreateMiniportAA(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);
NTSTATUS CreateMiniportAB(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);
