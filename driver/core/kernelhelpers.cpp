#include "kernelhelpers.h"

#include "oscode.h"
#include "processor.h"

const ULONG g_AttenuationTable[101] = {
    16777215u, 14952709u, 13326616u, 11877359u, 10585708u, 9434522u, 8408526u, 7494107u,
    6679130u, 5952781u, 5305422u, 4728462u, 4214246u, 3755951u, 3347495u, 2983458u,
    2659010u, 2369845u, 2112126u, 1882435u, 1677722u, 1495271u, 1332662u, 1187736u,
    1058571u, 943452u, 840853u, 749411u, 667913u, 595278u, 530542u, 472846u,
    421425u, 375595u, 334749u, 298346u, 265901u, 236984u, 211213u, 188243u,
    167772u, 149527u, 133266u, 118774u, 105857u, 94345u, 84085u, 74941u,
    66791u, 59528u, 53054u, 47285u, 42142u, 37560u, 33475u, 29835u,
    26590u, 23698u, 21121u, 18824u, 16777u, 14953u, 13327u, 11877u,
    10586u, 9435u, 8409u, 7494u, 6679u, 5953u, 5305u, 4728u,
    4214u, 3756u, 3347u, 2983u, 2659u, 2370u, 2112u, 1882u,
    1678u, 1495u, 1333u, 1188u, 1059u, 943u, 841u, 749u,
    668u, 595u, 531u, 473u, 421u, 376u, 335u, 298u,
    266u, 237u, 211u, 188u, 0u,
};

// Index b + 100 for b = -100..+18 dB.
const ULONG g_GainTable[119] = {
    0u, 24u, 26u, 30u, 33u, 37u, 42u, 47u,
    53u, 59u, 66u, 74u, 83u, 94u, 105u, 118u,
    132u, 148u, 167u, 187u, 210u, 235u, 264u, 296u,
    332u, 373u, 418u, 469u, 527u, 591u, 663u, 744u,
    835u, 937u, 1051u, 1179u, 1323u, 1485u, 1666u, 1869u,
    2097u, 2353u, 2640u, 2962u, 3324u, 3729u, 4184u, 4695u,
    5268u, 5911u, 6632u, 7441u, 8349u, 9368u, 10511u, 11793u,
    13232u, 14847u, 16658u, 18691u, 20972u, 23530u, 26402u, 29623u,
    33238u, 37293u, 41844u, 46949u, 52678u, 59106u, 66318u, 74410u,
    83489u, 93676u, 105107u, 117932u, 132321u, 148467u, 166583u, 186909u,
    209715u, 235304u, 264016u, 296231u, 332376u, 372932u, 418437u, 469494u,
    526781u, 591058u, 663178u, 744098u, 834891u, 936763u, 1051066u, 1179315u,
    1323213u, 1484670u, 1665827u, 1869089u, 2097152u, 2353043u, 2640158u, 2962306u,
    3323762u, 3729322u, 4184368u, 4694939u, 5267808u, 5910577u, 6631777u, 7440976u,
    8348912u, 9367634u, 10510658u, 11793152u, 13232135u, 14846699u, 16658270u,
};

ULONG AttenuationToGainQ16(LONG attenuationA, LONG attenuationB) {
  if (attenuationA <= kDbFloor || attenuationB <= kDbFloor) return 0;
  // Levels come from property requests and may be anywhere in 32 bits: two
  // large boosts must not wrap into an attenuation.
  LONGLONG sum = static_cast<LONGLONG>(attenuationA) + attenuationB;
  if (sum <= kDbFloor) return 0;
  if (sum > 0) sum = 0;
  ULONG att = static_cast<ULONG>(-sum);
  ULONG idx = att >> 16;
  ULONG frac = (att & 0xFFFF) >> 8;
  ULONG gain = ((256 - frac) * g_AttenuationTable[idx] + frac * g_AttenuationTable[idx + 1]) >> 16;
  return gain > 65535 ? 65535 : gain;
}

ULONG DbToGainQ12(LONG level) {
  if (level <= kDbFloor) return 0;
  if (level >= kDbGainCeiling) return 0x7F18;
  LONG b = level / kDbOne;
  if (level < 0) b -= 1;
  LONG frac = (level - b * kDbOne) / 256;
  // frac is 256 only for a whole negative level; the next entry then carries it.
  ULONG lo = g_GainTable[b + 100];
  ULONG hi = g_GainTable[b + 101];
  ULONG gain = ((256 - static_cast<ULONG>(frac)) * lo + static_cast<ULONG>(frac) * hi) >> 17;
  return gain > 32767 ? 32767 : gain;
}

float AttenuationToGainFloat(LONG attenuation) {
  if (attenuation > 0) attenuation = 0;
  if (attenuation <= kDbFloor) return 0.0f;
  double v = AttenuationToGainQ16(attenuation, 0);
  return static_cast<float>(v * 65536.0 / 4294967040.0);
}

namespace {

FpuPathCounts g_FpuCounts;

bool UsesOwnPath() {
  return OsTraitsOf(PeekOsCode()).OwnFpuSave;
}

}  // namespace

FpuPathCounts* GetFpuPathCounts() { return &g_FpuCounts; }

NTSTATUS SaveFpuContext(FpuContextArea* area) {
  PlatSaveFpuImage(area->Image, &area->Cr0);
  g_FpuCounts.Cr0Writes++;
  g_FpuCounts.OwnSaves++;
  return STATUS_SUCCESS;
}

VOID RestoreFpuContext(FpuContextArea* area) {
  PlatRestoreFpuImage(area->Image, area->Cr0);
  g_FpuCounts.Cr0Writes++;
  g_FpuCounts.OwnRestores++;
}

NTSTATUS SaveFpuStateChecked(FpuContextArea* area) {
  if (UsesOwnPath()) return SaveFpuContext(area);
  g_FpuCounts.KernelSaves++;
  return KeSaveFloatingPointState(reinterpret_cast<PKFLOATING_SAVE>(area->Image));
}

VOID RestoreFpuStateChecked(FpuContextArea* area) {
  if (UsesOwnPath()) {
    RestoreFpuContext(area);
    return;
  }
  g_FpuCounts.KernelRestores++;
  KeRestoreFloatingPointState(reinterpret_cast<PKFLOATING_SAVE>(area->Image));
}

LONG ExchangeValue(LONG volatile* target, LONG value) { return InterlockedExchange(target, value); }
LONG IncrementValue(LONG volatile* target) { return InterlockedIncrement(target); }

extern "C" void* PoolMalloc(SIZE_T size) { return ExAllocatePool(NonPagedPool, size); }
extern "C" void PoolFree(void* block) {
  if (block) ExFreePool(block);
}

VOID ReleasePoolBlock(PVOID* holder) {
  if (*holder) {
    ExFreePool(*holder);
    *holder = nullptr;
  }
}
