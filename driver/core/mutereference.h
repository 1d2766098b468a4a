// IMuteReference: the shared mute of a device family's line that several
// users hold at once (the microphone playback mute, family control 13).
// Each request mutes until it is given back; the line is muted while any
// request is held.
#pragma once

#include "portcls.h"

struct IMuteReference : public IUnknown {
  STDMETHOD(MuteReserved)() PURE;                   // 3
  STDMETHOD(RequestMute)(BOOLEAN mute) PURE;        // 4: on adds a request, off gives one back
  STDMETHOD(MuteUnused)() PURE;                     // 5: not implemented
};
