// IAudioEffect: the small control-and-effect interface through which the
// driver passes values and blocks of samples between objects (hardware
// control nodes, capture hooks, driver-side effects). Three IUnknown slots
// and five operations: the "8-slot" interface; control nodes add two slots
// of their own behind Reset (controlnode.h).
#pragma once

#include "portcls.h"

inline constexpr GUID IID_IAudioEffect = {0x9471D35C, 0x5CAE, 0x4F67, {0xBC, 0x3A, 0xD3, 0x33, 0x38, 0x09, 0xE0, 0xF2}};

struct IAudioEffect : IUnknown {
  STDMETHOD(SetParameters)(PVOID data, ULONG size) PURE;
  // Either pointer may be null (that side is untouched); `tag` is the mixer
  // line index the values come from. Some implementations write back the
  // value they accepted.
  STDMETHOD(SetChannelValues)(PLONG left, PLONG right, ULONG tag) PURE;
  STDMETHOD(GetParameters)(PVOID data, ULONG size) PURE;
  STDMETHOD(Process)(PVOID data, ULONG count) PURE;
  STDMETHOD(Reset)() PURE;
};
typedef IAudioEffect* PAUDIOEFFECT;
