#include "cpuinfo.h"

#include "processor.h"

namespace {

enum CpuVendor : ULONG { VendorOther = 0, VendorIntel = 1, VendorAmd = 2, VendorCyrix = 3, VendorIdt = 4 };

// Driver-wide, filled anew by every GetCpuInfo; callers are serialised at
// PASSIVE_LEVEL (engine creation, the miniport's wave Init).
struct CpuDetectionState {
  ULONG Vendor;
  ULONG MaxLeaf;
  ULONG Family;
  ULONG Model;
  ULONG Stepping;
  ULONG Type;
  ULONG BrandIndex;
  ULONG Features;          // leaf 1 EDX
  ULONG ExtendedFeatures;  // leaf 0x80000001 EDX
  ULONG L2CacheKB;
};
CpuDetectionState g_CpuDetection;

// --- The machine's processor ---------------------------------------------------------
// Read through the platform, which answers for the processor the machine
// models: the same record, and the same clock, on every run.
constexpr ULONG kEflagsId = 1u << 21;

BOOLEAN MachineHasCpuid(PVOID) {
  ULONG_PTR before = PlatReadEflags();
  PlatWriteEflags(before ^ kEflagsId);
  ULONG_PTR after = PlatReadEflags();
  PlatWriteEflags(before);
  return ((before ^ after) & kEflagsId) != 0 ? TRUE : FALSE;
}

VOID MachineCpuid(PVOID, ULONG leaf, ULONG regs[4]) { PlatCpuid(leaf, regs); }

ULONGLONG MachineReadTimeStamp(PVOID) { return PlatReadTimeStampCounter(); }

const CpuProbe kMachineProbe = {MachineHasCpuid, MachineCpuid, MachineReadTimeStamp, nullptr};

const CpuProbe* g_CpuProbe = &kMachineProbe;
CpuVariant g_ForcedVariant = CpuVariantNone;

// --- Names ---------------------------------------------------------------------------
constexpr char kUnknownVendor[] = "<unknown>";
constexpr char kUnknownModel[] = "*** Unknown ***";

PCSTR VendorName(ULONG vendor) {
  switch (vendor) {
    case VendorIntel: return "Intel";
    case VendorAmd: return "AMD";
    case VendorCyrix: return "Cyrix";
    case VendorIdt: return "IDT";
    default: return kUnknownVendor;
  }
}

PCSTR IntelModelName(const CpuDetectionState& s) {
  switch (s.Family) {
    case 4: return "80486";
    case 5: return "Pentium";
    case 6:
      switch (s.Model) {
        case 1: return "Pentium Pro";
        case 3: return "Pentium II";
        case 5:
          if (s.L2CacheKB == 0) return "Celeron";
          return s.L2CacheKB >= 1024 ? "Pentium II Xeon" : "Pentium II";
        case 6: return "Celeron";
        case 7: return s.L2CacheKB >= 1024 ? "Pentium III Xeon" : "Pentium III";
        case 8:
          switch (s.BrandIndex) {
            case 1: return "Celeron";
            case 2: return "Pentium III";
            case 3: return "Pentium III Xeon";
          }
          break;
      }
      break;
    case 15: return s.Stepping == 2 ? "Pentium 4 (sample)" : "Pentium 4";
  }
  return kUnknownModel;
}

PCSTR AmdModelName(const CpuDetectionState& s) {
  switch (s.Family) {
    case 4: return "486 or 5x86";
    case 5:
      if (s.Model <= 3) return "K5";
      if (s.Model == 6 || s.Model == 7) return "K6";
      if (s.Model == 8) return "K6-2";
      if (s.Model == 9) return "K6-III";
      break;
    case 6:
      if (s.Model == 1 || s.Model == 2 || s.Model == 4) return "Athlon";
      if (s.Model == 3) return "Duron";
      break;
  }
  return kUnknownModel;
}

PCSTR CyrixModelName(const CpuDetectionState& s) {
  switch (s.Family) {
    case 4: return "MediaGX";
    case 5:
      if (s.Model == 2) return "6x86";
      if (s.Model == 4) return "GXm";
      break;
    case 6: return "6x86MX";
  }
  return kUnknownModel;
}

PCSTR ModelName(const CpuDetectionState& s) {
  switch (s.Vendor) {
    case VendorIntel: return IntelModelName(s);
    case VendorAmd: return AmdModelName(s);
    case VendorCyrix: return CyrixModelName(s);
    case VendorIdt: return "WinChip C6";
    default: return kUnknownVendor;
  }
}

// --- Detection -----------------------------------------------------------------------
ULONG VendorFromText(const char text[12]) {
  static const struct {
    char text[13];
    ULONG vendor;
  } kVendors[] = {
      {"GenuineIntel", VendorIntel},
      {"AuthenticAMD", VendorAmd},
      {"CyrixInstead", VendorCyrix},
      {"CentaurHauls", VendorIdt},
  };
  for (const auto& v : kVendors) {
    if (std::memcmp(text, v.text, 12) == 0) return v.vendor;
  }
  return VendorOther;
}

// Intel leaf-2 descriptors: the first 0x40 (no L2) or the first code above
// it (0x41 = 128 KB, doubling per code) decides.
ULONG IntelL2FromDescriptors(const ULONG regs[4]) {
  UCHAR bytes[16];
  for (int r = 0; r < 4; ++r) {
    for (int b = 0; b < 4; ++b) bytes[r * 4 + b] = static_cast<UCHAR>(regs[r] >> (8 * b));
  }
  for (int i = 1; i < 16; ++i) {
    if (bytes[i] == 0x40) return 0;
    if (bytes[i] > 0x40) {
      // A low nibble of 0 would be a shift by -1; the processor's shift
      // (count taken modulo 32) makes that 0 KB, which is what it reports.
      ULONG shift = bytes[i] & 0x0F;
      return shift == 0 ? 0 : 128u << (shift - 1);
    }
  }
  return 0;
}

VOID Detect(const CpuProbe* probe, CpuDetectionState* s) {
  std::memset(s, 0, sizeof(*s));
  ULONG regs[4];
  probe->Cpuid(probe->Context, 0, regs);
  s->MaxLeaf = regs[0];
  char text[12];
  std::memcpy(text, &regs[1], 4);      // EBX
  std::memcpy(text + 4, &regs[3], 4);  // EDX
  std::memcpy(text + 8, &regs[2], 4);  // ECX
  s->Vendor = VendorFromText(text);

  probe->Cpuid(probe->Context, 1, regs);
  s->Stepping = regs[0] & 0x0F;
  s->Model = (regs[0] >> 4) & 0x0F;
  s->Family = (regs[0] >> 8) & 0x0F;
  s->Type = (regs[0] >> 12) & 0x03;
  s->BrandIndex = regs[1] & 0xFF;
  s->Features = regs[3];

  if (s->Vendor == VendorIntel) {
    if (s->MaxLeaf > 1) {
      probe->Cpuid(probe->Context, 2, regs);
      s->L2CacheKB = IntelL2FromDescriptors(regs);
    }
    return;
  }
  probe->Cpuid(probe->Context, 0x80000000u, regs);
  ULONG maxExtended = regs[0];
  if (maxExtended >= 0x80000001u) {
    probe->Cpuid(probe->Context, 0x80000001u, regs);
    s->ExtendedFeatures = regs[3];
  }
  if (s->Vendor == VendorAmd && maxExtended >= 0x80000006u) {
    probe->Cpuid(probe->Context, 0x80000006u, regs);
    s->L2CacheKB = regs[2] >> 16;
  }
}

// a * b / c without the 64-bit product wrapping; exact where it would not.
ULONGLONG MulDiv64(ULONGLONG a, ULONGLONG b, ULONGLONG c) {
  ULONGLONG q = a / c;
  ULONGLONG r = a % c;
  return q * b + (r * b) / c;
}

// Retries are bounded: counters that keep running backwards give clock 0.
constexpr int kClockAttempts = 8;
constexpr LONGLONG kClockInterval = -1000000;  // 100 ms, relative

ULONG MeasureClockMHz(const CpuProbe* probe) {
  for (int attempt = 0; attempt < kClockAttempts; ++attempt) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER perf0 = KeQueryPerformanceCounter(&frequency);
    ULONGLONG tsc0 = probe->ReadTimeStamp(probe->Context);
    LARGE_INTEGER interval;
    interval.QuadPart = kClockInterval;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    LARGE_INTEGER perf1 = KeQueryPerformanceCounter(nullptr);
    ULONGLONG tsc1 = probe->ReadTimeStamp(probe->Context);
    if (perf1.QuadPart <= perf0.QuadPart || tsc1 < tsc0) continue;
    ULONGLONG hz = MulDiv64(tsc1 - tsc0, static_cast<ULONGLONG>(frequency.QuadPart),
                            static_cast<ULONGLONG>(perf1.QuadPart - perf0.QuadPart));
    ULONGLONG mhz = hz / 1000000;
    return RoundCpuClock(mhz > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(mhz));
  }
  return 0;
}

LONGLONG Distance(ULONG a, ULONG b) { return a > b ? static_cast<LONGLONG>(a - b) : static_cast<LONGLONG>(b - a); }

VOID ApplyForcedVariant(CpuVariant variant, CpuInfo* info) {
  switch (variant) {
    case CpuVariantX87:
      info->Mmx = info->Fxsr = info->Sse = info->Sse2 = info->Amd3dNow = 0;
      info->Fpu = 1;
      break;
    case CpuVariantMmx:
      info->Fxsr = info->Sse = info->Sse2 = info->Amd3dNow = 0;
      info->Mmx = info->Fpu = 1;
      break;
    case CpuVariantSse2:
      info->Mmx = info->Fxsr = info->Sse = info->Sse2 = info->Fpu = 1;
      info->Amd3dNow = 0;
      break;
    case CpuVariantNone:
      break;
  }
}

ULONG Bit(ULONG word, int bit) { return (word >> bit) & 1; }

}  // namespace

ULONG RoundCpuClock(ULONG mhz) {
  LONGLONG tolerance = mhz / 100 + 1;
  ULONG r50 = ((mhz + 25) / 50) * 50;
  if (Distance(mhz, r50) <= tolerance) return r50;
  ULONG r33 = (((mhz + 16) * 3) / 100) * 100 / 3;
  if (Distance(mhz, r33) <= tolerance) return r33;
  ULONG r25 = ((mhz + 12) / 25) * 25;
  if (Distance(mhz, r25) <= tolerance) return r25;
  return mhz;
}

BOOLEAN GetCpuInfo(CpuInfo* info) {
  std::memset(info, 0, sizeof(*info));
  const CpuProbe* probe = g_CpuProbe;
  if (!probe->HasCpuid(probe->Context)) return FALSE;

  CpuDetectionState& s = g_CpuDetection;
  Detect(probe, &s);
  info->VendorName = VendorName(s.Vendor);
  info->ModelName = ModelName(s);
  info->ClockMHz = Bit(s.Features, 4) ? MeasureClockMHz(probe) : 0;
  info->Mmx = Bit(s.Features, 23);
  info->Fxsr = Bit(s.Features, 24);
  info->Sse = Bit(s.Features, 25);
  info->Sse2 = Bit(s.Features, 26);
  info->Fpu = Bit(s.Features, 0);
  info->Amd3dNow = Bit(s.ExtendedFeatures, 31);
  info->L2CacheKB = s.L2CacheKB;
  ApplyForcedVariant(g_ForcedVariant, info);
  return TRUE;
}

VOID SetCpuProbe(const CpuProbe* probe) { g_CpuProbe = probe != nullptr ? probe : &kMachineProbe; }

const CpuProbe* GetMachineCpuProbe() { return &kMachineProbe; }

VOID ForceCpuRecord(CpuVariant variant) { g_ForcedVariant = variant; }

CpuVariant GetForcedCpuRecord() { return g_ForcedVariant; }

CpuProcessorFlags DeriveProcessorFlags(const CpuInfo* info) {
  CpuProcessorFlags flags;
  flags.NoMmx = info->Mmx ? FALSE : TRUE;
  flags.Sse2 = (info->Mmx && info->Sse2) ? TRUE : FALSE;
  flags.SseOrSse2 = (info->Mmx && (info->Sse || info->Sse2)) ? TRUE : FALSE;
  return flags;
}

CpuVariant SelectCpuVariant(const CpuProcessorFlags* flags) {
  if (flags->NoMmx) return CpuVariantX87;
  return flags->Sse2 ? CpuVariantSse2 : CpuVariantMmx;
}

CpuClassChoice ChooseCpuClasses(const CpuProcessorFlags* flags) {
  if (flags->NoMmx) {
    return {"CSoundBufferFloat", "CRenderVoiceFloat", "CRateStageFloat", "CReverbDspFloat", "C3dVoiceFloat"};
  }
  return {"CSoundBufferMmx", flags->Sse2 ? "CRenderVoiceSse2" : "CRenderVoiceMmx", "CRateStageFixed",
          "CReverbDspMmx", "C3dVoiceMmx"};
}
