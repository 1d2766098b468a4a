// The 26 EAX environments as complete applied parameter blocks (one table
// for EAX 1.0, one for EAX 2.0) and the volume an EAX 1.0 environment sets.
#pragma once

#include "envrecords.h"

inline constexpr ULONG kLastEnvironment = kEnvironmentCount - 1;

extern const EnvParameters g_Eax1Environments[kEnvironmentCount];
extern const EnvParameters g_Eax2Environments[kEnvironmentCount];
extern const float g_Eax1EnvironmentVolumes[kEnvironmentCount];

// An index above the last environment is taken as the last.
inline ULONG LimitEnvironment(ULONG environment) {
  return environment > kLastEnvironment ? kLastEnvironment : environment;
}
