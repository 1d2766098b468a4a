// The sound engine's control surface as driver code includes it: the
// engine's interfaces over PortCls's IUnknown and kernel streaming's wave
// format record, so that one object can serve both sides.
#pragma once

#include "portcls.h"

#ifndef __IUnknown_INTERFACE_DEFINED__
#define __IUnknown_INTERFACE_DEFINED__
#endif
#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
typedef const WAVEFORMATEX* PCWAVEFORMATEX;
#endif
#include "soundengineif.h"
