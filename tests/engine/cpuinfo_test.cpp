// The CPU record: detection on modelled processors, the clock measured on
// the virtual clock, the record of this machine, forced records and the
// classes each selects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpuinfo.h"
#include "machine.h"
#include "processor.h"
#include "scheduler.h"

namespace {

// Leaf-1 EDX words.
constexpr ULONG kFpu = 1u << 0;
// Without this bit the clock is not measured: ClockMHz stays 0 and detection takes no virtual
// time.
constexpr ULONG kTsc = 1u << 4;
constexpr ULONG kMmx = 1u << 23;
constexpr ULONG kFxsr = 1u << 24;
constexpr ULONG kSse = 1u << 25;
constexpr ULONG kSse2 = 1u << 26;
// Unlike the bits above, this one belongs to EDX of extended leaf 0x80000001, so it goes into
// extendedFeatures and not into features.
constexpr ULONG k3dNow = 1u << 31;

// Packs the leaf-1 EAX fields, four bits each: Signature(6, 8, 6) is 0x686. Nothing is masked, so
// a model or stepping above 15 would spill into the next field.
ULONG Signature(ULONG family, ULONG model, ULONG stepping) { return family << 8 | model << 4 | stepping; }

// A processor described by its CPUID answers; its time-stamp counter runs at
// `mhz` on the machine's performance counter.
struct CpuModel {
  // Must hold at least twelve characters, as ModelCpuid copies exactly twelve.
  const char* vendor = "GenuineIntel";
  ULONG maxLeaf = 2;
  ULONG signature = 0;
  ULONG brandIndex = 0;
  ULONG features = kFpu | kTsc;
  // EAX, EBX, ECX and EDX of leaf 2. The low byte of EAX is no cache code, so the first descriptor
  // a test can place there is in byte 1.
  ULONG descriptors[4] = {0x00000001, 0, 0, 0};
  ULONG maxExtended = 0;
  ULONG extendedFeatures = 0;
  // The L2 size in KB sits in the upper 16 bits, so 256u << 16 means 256 KB.
  ULONG l2Ecx = 0;
  ULONGLONG mhz = 500;
  bool hasCpuid = true;
  // The second count rises only for leaf 0x80000000, which gives the highest extended leaf. The
  // third is used only by the reader in the backwards-counter test; ModelReadTimeStamp leaves it
  // alone.
  int cpuidCalls[3] = {};  // leaf 2, extended leaves, time-stamp reads
};

BOOLEAN ModelHasCpuid(PVOID context) { return static_cast<CpuModel*>(context)->hasCpuid; }

// Registers are in the order EAX, EBX, ECX, EDX, and a leaf not listed answers zeros. The
// highest-leaf limits are reported but not enforced: leaf 2 and 0x80000006 answer even when the
// model claims not to have them, so a caller that ignores the limits gets a cache size the tests
// do not expect.
VOID ModelCpuid(PVOID context, ULONG leaf, ULONG regs[4]) {
  CpuModel* cpu = static_cast<CpuModel*>(context);
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  switch (leaf) {
    case 0:
      regs[0] = cpu->maxLeaf;
      // CPUID returns the vendor string in EBX, EDX, ECX order, so the middle four characters go
      // to index 3 and the last four to index 2.
      std::memcpy(&regs[1], cpu->vendor, 4);
      std::memcpy(&regs[3], cpu->vendor + 4, 4);
      std::memcpy(&regs[2], cpu->vendor + 8, 4);
      break;
    case 1:
      regs[0] = cpu->signature;
      regs[1] = cpu->brandIndex;
      regs[3] = cpu->features;
      break;
    case 2:
      ++cpu->cpuidCalls[0];
      std::memcpy(regs, cpu->descriptors, sizeof(cpu->descriptors));
      break;
    case 0x80000000u:
      ++cpu->cpuidCalls[1];
      regs[0] = cpu->maxExtended;
      break;
    case 0x80000001u:
      regs[3] = cpu->extendedFeatures;
      break;
    case 0x80000006u:
      regs[2] = cpu->l2Ecx;
      break;
  }
}

// The elapsed counts are multiplied by the clock before dividing by the counter's frequency, which
// keeps fractions of a count. At 3600 MHz the product fits 64 bits up to about 5 * 10^9 counts.
// The starting offset cancels out when two readings are subtracted.
ULONGLONG ModelReadTimeStamp(PVOID context) {
  CpuModel* cpu = static_cast<CpuModel*>(context);
  LARGE_INTEGER frequency;
  LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
  // Counted from an arbitrary start, as a processor that has run a while.
  ULONGLONG tsc = 1000000000ull + static_cast<ULONGLONG>(now.QuadPart) * cpu->mhz * 1000000 / frequency.QuadPart;
  return tsc;
}

// Installs a modelled processor for one test and clears any forcing.
class CpuInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ForceCpuRecord(CpuVariantNone); }
  void TearDown() override {
    // The installed probe points at the fixture's probe_ and at a CpuModel local to the test body,
    // which is already gone here. Removing it returns detection to the platform's own processor
    // before another test can call through a dead pointer.
    SetCpuProbe(nullptr);
    ForceCpuRecord(CpuVariantNone);
  }
  // Installs the model and reads its record. The probe stays installed after the return, so the
  // model must outlive any later GetCpuInfo call until the next Detect or TearDown replaces it.
  CpuInfo Detect(CpuModel& cpu) {
    probe_ = {ModelHasCpuid, ModelCpuid, ModelReadTimeStamp, &cpu};
    SetCpuProbe(&probe_);
    CpuInfo info;
    // A non-zero fill makes a field that GetCpuInfo forgets to write show up as a wrong value, not
    // as a plausible 0.
    std::memset(&info, 0x5A, sizeof(info));
    EXPECT_TRUE(GetCpuInfo(&info));
    return info;
  }
  plat::Machine machine_;
  CpuProbe probe_{};
};

// Family and model alone do not settle the Intel names. For 6/5 the L2 size decides: none is a
// Celeron, 512 KB a Pentium II, 1024 KB a Pentium II Xeon. For 6/8 the brand index decides, and an
// index the table does not know gives the unknown name while the vendor and cache size are still
// filled in.
TEST_F(CpuInfoTest, ModelNames) {
  struct Case {
    const char* vendor;
    ULONG family, model, stepping, brand;
    ULONG descriptor;  // Intel leaf-2 byte 1
    ULONG l2Ecx;       // AMD 0x80000006 ECX
    const char* vendorName;
    const char* modelName;
    ULONG l2;
  } cases[] = {
      {"GenuineIntel", 4, 8, 0, 0, 0, 0, "Intel", "80486", 0},
      {"GenuineIntel", 5, 4, 3, 0, 0, 0, "Intel", "Pentium", 0},
      {"GenuineIntel", 6, 1, 9, 0, 0x42, 0, "Intel", "Pentium Pro", 256},
      {"GenuineIntel", 6, 3, 3, 0, 0x43, 0, "Intel", "Pentium II", 512},
      {"GenuineIntel", 6, 5, 0, 0, 0x40, 0, "Intel", "Celeron", 0},
      {"GenuineIntel", 6, 5, 0, 0, 0x44, 0, "Intel", "Pentium II Xeon", 1024},
      {"GenuineIntel", 6, 5, 0, 0, 0x43, 0, "Intel", "Pentium II", 512},
      {"GenuineIntel", 6, 6, 0, 0, 0x41, 0, "Intel", "Celeron", 128},
      {"GenuineIntel", 6, 7, 3, 0, 0x43, 0, "Intel", "Pentium III", 512},
      {"GenuineIntel", 6, 7, 3, 0, 0x45, 0, "Intel", "Pentium III Xeon", 2048},
      {"GenuineIntel", 6, 8, 6, 1, 0x41, 0, "Intel", "Celeron", 128},
      {"GenuineIntel", 6, 8, 6, 2, 0x42, 0, "Intel", "Pentium III", 256},
      {"GenuineIntel", 6, 8, 6, 3, 0x44, 0, "Intel", "Pentium III Xeon", 1024},
      {"GenuineIntel", 6, 8, 6, 4, 0x42, 0, "Intel", "*** Unknown ***", 256},
      {"GenuineIntel", 6, 9, 5, 0, 0x42, 0, "Intel", "*** Unknown ***", 256},
      {"GenuineIntel", 15, 0, 2, 0, 0x42, 0, "Intel", "Pentium 4 (sample)", 256},
      {"GenuineIntel", 15, 2, 4, 0, 0x42, 0, "Intel", "Pentium 4", 256},
      {"AuthenticAMD", 4, 3, 0, 0, 0, 0, "AMD", "486 or 5x86", 0},
      {"AuthenticAMD", 5, 3, 0, 0, 0, 0, "AMD", "K5", 0},
      {"AuthenticAMD", 5, 6, 0, 0, 0, 0, "AMD", "K6", 0},
      {"AuthenticAMD", 5, 7, 0, 0, 0, 0, "AMD", "K6", 0},
      {"AuthenticAMD", 5, 8, 0, 0, 0, 0, "AMD", "K6-2", 0},
      {"AuthenticAMD", 5, 9, 0, 0, 0, 256u << 16, "AMD", "K6-III", 256},
      {"AuthenticAMD", 5, 5, 0, 0, 0, 0, "AMD", "*** Unknown ***", 0},
      {"AuthenticAMD", 6, 2, 0, 0, 0, 512u << 16, "AMD", "Athlon", 512},
      {"AuthenticAMD", 6, 3, 0, 0, 0, 64u << 16, "AMD", "Duron", 64},
      {"AuthenticAMD", 15, 2, 1, 0, 0, 1024u << 16, "AMD", "*** Unknown ***", 1024},
      {"CyrixInstead", 4, 4, 0, 0, 0, 0, "Cyrix", "MediaGX", 0},
      {"CyrixInstead", 5, 2, 0, 0, 0, 0, "Cyrix", "6x86", 0},
      {"CyrixInstead", 5, 4, 0, 0, 0, 0, "Cyrix", "GXm", 0},
      {"CyrixInstead", 6, 0, 0, 0, 0, 0, "Cyrix", "6x86MX", 0},
      {"CentaurHauls", 5, 4, 0, 0, 0, 0, "IDT", "WinChip C6", 0},
      {"GenuineTMx86", 5, 4, 0, 0, 0, 0, "<unknown>", "<unknown>", 0},
  };
  for (const Case& c : cases) {
    CpuModel cpu;
    cpu.vendor = c.vendor;
    cpu.signature = Signature(c.family, c.model, c.stepping);
    cpu.brandIndex = c.brand;
    // Puts the case's code in byte 1: 0x43 gives 0x4301. A descriptor of 0 leaves no L2 code, so
    // the size is 0.
    cpu.descriptors[0] = 0x01 | c.descriptor << 8;
    // Set for Intel models as well, so that the call counts below show Intel is told apart by its
    // vendor and not by a lack of extended leaves.
    cpu.maxExtended = 0x80000006u;
    cpu.l2Ecx = c.l2Ecx;
    CpuInfo info = Detect(cpu);
    std::string what = std::string(c.vendor) + " " + std::to_string(c.family) + "/" + std::to_string(c.model);
    EXPECT_STREQ(info.VendorName, c.vendorName) << what;
    EXPECT_STREQ(info.ModelName, c.modelName) << what;
    EXPECT_EQ(info.L2CacheKB, c.l2) << what;
    // Intel is never asked for extended leaves, the others never for leaf 2.
    bool intel = std::strcmp(c.vendor, "GenuineIntel") == 0;
    EXPECT_EQ(cpu.cpuidCalls[0] != 0, intel) << what;
    EXPECT_EQ(cpu.cpuidCalls[1] != 0, !intel) << what;
  }
}

// The bytes are searched from the low end of EAX upward, and the first code from 0x40 on ends the
// search. Its low nibble n gives 128 << (n - 1) KB: 0x43 gives 128 << 2 = 512. In 0x44434001 the
// 0x40 comes before 0x43 and 0x44, so the answer is no L2.
TEST_F(CpuInfoTest, IntelCacheDescriptors) {
  struct Case {
    ULONG regs[4];
    ULONG l2;
  } cases[] = {
      {{0x00004001, 0, 0, 0}, 0},           // 0x40: no L2
      {{0x44434001, 0, 0, 0}, 0},           // the first of 0x40 and the L2 codes decides
      {{0x40444301, 0, 0, 0}, 512},
      {{0x00000001, 0, 0, 0x00000044}, 1024},  // found in EDX
      {{0x03020101, 0, 0, 0}, 0},           // no code above 0x40
      {{0x44000000, 0, 0, 0}, 1024},        // byte 0 is skipped, byte 3 counts
      {{0x00000044, 0, 0, 0}, 0},           // ... and byte 0 alone does not
      {{0x00005001, 0, 0, 0}, 0},           // low nibble 0: the shift by -1 gives 0 KB
      {{0x00004F01, 0, 0, 0}, 128u << 14},
  };
  for (const Case& c : cases) {
    CpuModel cpu;
    cpu.signature = Signature(6, 7, 3);
    std::memcpy(cpu.descriptors, c.regs, sizeof(c.regs));
    EXPECT_EQ(Detect(cpu).L2CacheKB, c.l2) << std::hex << c.regs[0] << " " << c.regs[3];
  }
  // With leaf 1 the highest, leaf 2 is not asked.
  CpuModel cpu;
  cpu.maxLeaf = 1;
  cpu.signature = Signature(6, 5, 0);
  // This descriptor would mean 1024 KB and the name Pentium II Xeon. As leaf 2 must not be read,
  // the size stays 0, and that in turn makes a 6/5 processor a Celeron.
  cpu.descriptors[0] = 0x00004401;
  CpuInfo info = Detect(cpu);
  EXPECT_EQ(cpu.cpuidCalls[0], 0);
  EXPECT_EQ(info.L2CacheKB, 0u);
  EXPECT_STREQ(info.ModelName, "Celeron");
}

TEST_F(CpuInfoTest, FeatureFlags) {
  CpuModel cpu;
  cpu.vendor = "AuthenticAMD";
  cpu.signature = Signature(6, 2, 0);
  cpu.features = kFpu | kMmx | kFxsr | kSse;
  // High enough for the 3DNow! leaf but below the cache leaf, so one model tests both sides of the
  // limit.
  cpu.maxExtended = 0x80000001u;
  cpu.extendedFeatures = k3dNow;
  cpu.l2Ecx = 512u << 16;  // not asked below 0x80000006
  CpuInfo info = Detect(cpu);
  EXPECT_EQ(info.Fpu, 1u);
  EXPECT_EQ(info.Mmx, 1u);
  EXPECT_EQ(info.Fxsr, 1u);
  EXPECT_EQ(info.Sse, 1u);
  EXPECT_EQ(info.Sse2, 0u);
  EXPECT_EQ(info.Amd3dNow, 1u);
  EXPECT_EQ(info.L2CacheKB, 0u);
  EXPECT_EQ(info.ClockMHz, 0u);  // no time-stamp counter

  // An Intel processor reporting bit 31 elsewhere still has no 3DNow!.
  CpuModel intel;
  intel.signature = Signature(6, 7, 3);
  intel.features = kFpu | kTsc | kMmx | kFxsr | kSse | kSse2;
  intel.maxExtended = 0x80000001u;
  intel.extendedFeatures = k3dNow;
  CpuInfo p3 = Detect(intel);
  EXPECT_EQ(p3.Amd3dNow, 0u);
  EXPECT_EQ(p3.Sse2, 1u);
}

// The measured clock goes through the rounding tested further down, so 1003 is reported as 1000.
// Time passes only on the machine's virtual clock, which is why the elapsed time can be compared
// exactly.
TEST_F(CpuInfoTest, ClockMeasuredOverOneHundredMillisecondsOfVirtualTime) {
  struct Case {
    ULONGLONG actual;
    ULONG reported;
  } cases[] = {{1003, 1000}, {866, 866}, {733, 733}, {2800, 2800}, {3600, 3600}, {450, 450}, {200, 200}};
  for (const Case& c : cases) {
    CpuModel cpu;
    cpu.signature = Signature(6, 8, 6);
    cpu.mhz = c.actual;
    int64_t before = machine_.Now();
    CpuInfo info = Detect(cpu);
    EXPECT_EQ(info.ClockMHz, c.reported) << c.actual << " MHz";
    EXPECT_EQ(machine_.Now() - before, 100 * plat::kTicksPerMs) << c.actual << " MHz";
  }
}

TEST_F(CpuInfoTest, CounterRunningBackwardsIsMeasuredAgain) {
  CpuModel cpu;
  cpu.mhz = 866;
  // The first interval's end reads lower than its start: a second interval.
  struct Backwards {
    static ULONGLONG Read(PVOID context) {
      CpuModel* cpu = static_cast<CpuModel*>(context);
      ULONGLONG tsc = ModelReadTimeStamp(context);
      // The second reading is the end of the first interval. Zero is certainly lower than the
      // start, because ModelReadTimeStamp never returns less than 10^9 here.
      return ++cpu->cpuidCalls[2] == 2 ? 0 : tsc;
    }
  };
  probe_ = {ModelHasCpuid, ModelCpuid, Backwards::Read, &cpu};
  SetCpuProbe(&probe_);
  int64_t before = machine_.Now();
  CpuInfo info;
  ASSERT_TRUE(GetCpuInfo(&info));
  // The right clock after 200 ms shows that the second interval takes a new start reading. Keeping
  // the first one would count both intervals and give about twice 866.
  EXPECT_EQ(info.ClockMHz, 866u);
  EXPECT_EQ(machine_.Now() - before, 200 * plat::kTicksPerMs);
}

TEST_F(CpuInfoTest, NoTimeStampCounterGivesClockZeroAndEverythingElse) {
  CpuModel cpu;
  cpu.signature = Signature(6, 5, 0);
  cpu.features = kFpu | kMmx | kFxsr;
  // Code 0x44 means 1024 KB, which is what turns model 6/5 into a Pentium II Xeon below. The name
  // and cache size thus do not depend on the time-stamp counter.
  cpu.descriptors[0] = 0x00004401;
  int64_t before = machine_.Now();
  CpuInfo info = Detect(cpu);
  EXPECT_EQ(info.ClockMHz, 0u);
  EXPECT_EQ(machine_.Now(), before);  // nothing to measure, no sleep
  EXPECT_STREQ(info.VendorName, "Intel");
  EXPECT_STREQ(info.ModelName, "Pentium II Xeon");
  EXPECT_EQ(info.Mmx, 1u);
  EXPECT_EQ(info.Fxsr, 1u);
  EXPECT_EQ(info.Fpu, 1u);
  EXPECT_EQ(info.L2CacheKB, 1024u);
}

TEST_F(CpuInfoTest, NoCpuidGivesZeroAndAZeroedRecord) {
  CpuModel cpu;
  cpu.hasCpuid = false;
  // Installed by hand because Detect expects GetCpuInfo to succeed.
  probe_ = {ModelHasCpuid, ModelCpuid, ModelReadTimeStamp, &cpu};
  SetCpuProbe(&probe_);
  CpuInfo info;
  std::memset(&info, 0x5A, sizeof(info));
  EXPECT_FALSE(GetCpuInfo(&info));
  CpuInfo zero;
  // Cleared with memset and compared bytewise, so any padding in the record has to be zeroed as
  // well as the fields.
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);
}

// Multiples of 50 are tried before thirds of a hundred: 2062 is nearer to 2066 but gives 2050. The
// distance allowed grows with the clock, since 2412 moves 12 MHz to 2400 while 122 is not moved 3
// MHz to 125. Thirds are cut to whole numbers, as in 1133 and 166, and a value near no step is
// returned unchanged, as 139 is.
TEST(RoundCpuClock, SnapsToFiftyThirtyThreeOrTwentyFive) {
  struct Case {
    ULONG measured, rounded;
  } cases[] = {
      {1003, 1000}, {866, 866}, {733, 733}, {2800, 2800}, {3600, 3600}, {2412, 2400}, {1130, 1133},
      {466, 466},   {333, 333}, {350, 350}, {0, 0},       {1, 0},       {2095, 2100}, {2062, 2050},
      {168, 166},   {124, 125}, {122, 122}, {139, 139},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundCpuClock(c.measured), c.rounded) << c.measured;
}

struct Selection {
  CpuVariant variant;
  BOOLEAN noMmx, sse2, sseOrSse2;
  const char* soundBuffer;
  const char* renderVoice;
  const char* rateStage;
  const char* reverbDsp;
  const char* environmentVoice;
};

// Follows the engine's own path: the record gives the flags, and the same flags give both the
// variant and the class names. Checking every stage keeps the variant and the classes from
// drifting apart.
void ExpectSelection(const CpuInfo& info, const Selection& s, const std::string& what) {
  CpuProcessorFlags flags = DeriveProcessorFlags(&info);
  EXPECT_EQ(flags.NoMmx, s.noMmx) << what;
  EXPECT_EQ(flags.Sse2, s.sse2) << what;
  EXPECT_EQ(flags.SseOrSse2, s.sseOrSse2) << what;
  EXPECT_EQ(SelectCpuVariant(&flags), s.variant) << what;
  CpuClassChoice classes = ChooseCpuClasses(&flags);
  EXPECT_STREQ(classes.SoundBuffer, s.soundBuffer) << what;
  EXPECT_STREQ(classes.RenderVoice, s.renderVoice) << what;
  EXPECT_STREQ(classes.RateStage, s.rateStage) << what;
  EXPECT_STREQ(classes.ReverbDsp, s.reverbDsp) << what;
  EXPECT_STREQ(classes.EnvironmentVoice, s.environmentVoice) << what;
}

const Selection kSelectX87 = {CpuVariantX87,     TRUE,           FALSE,             FALSE,          "CSoundBufferFloat",
                        "CRenderVoiceFloat", "CRateStageFloat", "CReverbDspFloat", "C3dVoiceFloat"};
const Selection kSelectMmx = {CpuVariantMmx,   FALSE,           FALSE,           FALSE,        "CSoundBufferMmx",
                            "CRenderVoiceMmx", "CRateStageFixed", "CReverbDspMmx", "C3dVoiceMmx"};
// SSE without SSE2 changes only the SseOrSse2 flag; the variant and all five classes are those of
// plain MMX.
const Selection kSelectMmxSse = {CpuVariantMmx,   FALSE,           FALSE,           TRUE,         "CSoundBufferMmx",
                           "CRenderVoiceMmx", "CRateStageFixed", "CReverbDspMmx", "C3dVoiceMmx"};
// Only the render voice has an SSE2 class; the other four are shared with the MMX selection. A new
// SSE2 class has to be entered here as well.
const Selection kSelectSse2 = {CpuVariantSse2,    FALSE,           TRUE,            TRUE,         "CSoundBufferMmx",
                         "CRenderVoiceSse2", "CRateStageFixed", "CReverbDspMmx", "C3dVoiceMmx"};

TEST_F(CpuInfoTest, ModelledProcessorsSelectTheirClasses) {
  struct Case {
    ULONG features;
    const Selection* selection;
  } cases[] = {
      {kFpu, &kSelectX87},                                  // Pentium
      {kFpu | kSse | kSse2, &kSelectX87},                   // SSE without MMX counts for nothing
      {kFpu | kMmx, &kSelectMmx},                       // Pentium MMX, K6
      {kFpu | kMmx | kFxsr | kSse, &kSelectMmxSse},         // Pentium III, Athlon XP
      {kFpu | kMmx | kFxsr | kSse | kSse2, &kSelectSse2},   // Pentium 4
  };
  for (const Case& c : cases) {
    CpuModel cpu;
    // The same signature for every case, so the selection can only come from the feature bits and
    // not from the model name.
    cpu.signature = Signature(6, 7, 3);
    cpu.features = c.features;
    ExpectSelection(Detect(cpu), *c.selection, "features " + std::to_string(c.features));
  }
}

// The machine's default processor, a Pentium 4, has SSE2.
TEST_F(CpuInfoTest, ThisMachineSelectsTheSse2Classes) {
  int64_t before = machine_.Now();
  CpuInfo info;
  // No probe is installed in this test, so the record is read from the machine's own processor.
  ASSERT_TRUE(GetCpuInfo(&info));
  EXPECT_EQ(machine_.Now() - before, 100 * plat::kTicksPerMs);  // the clock was measured
  ASSERT_NE(info.VendorName, nullptr);
  ASSERT_NE(info.ModelName, nullptr);
  EXPECT_EQ(info.Fpu, 1u);
  EXPECT_EQ(info.Mmx, 1u);
  EXPECT_EQ(info.Fxsr, 1u);
  EXPECT_EQ(info.Sse, 1u);
  EXPECT_EQ(info.Sse2, 1u);
  ExpectSelection(info, kSelectSse2, "this machine");
}

// Read through the platform, each modelled processor gives its record and
// the same clock on every run, with timing fidelity on or off.
TEST(CpuInfoMachine, ModelledProcessorsGiveTheirRecordAndClock) {
  struct Case {
    const char* processor;
    BOOLEAN detected;
    const char* model;
    ULONG mhz;
    CpuVariant variant;
  } cases[] = {
      {"pentium4", TRUE, "Pentium 4", 1500, CpuVariantSse2},
      {"pentium3", TRUE, "Pentium III", 800, CpuVariantMmx},
      {"pentium2", TRUE, "Pentium II", 350, CpuVariantMmx},
      {"pentium", TRUE, "Pentium", 133, CpuVariantX87},
      {"486", FALSE, nullptr, 0, CpuVariantNone},
  };
  for (const Case& c : cases) {
    for (bool faithful : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.processor << (faithful ? ", timing fidelity on" : ""));
      plat::MachineConfig cfg;
      cfg.processor = plat::FindProcessor(c.processor);
      if (faithful) cfg.timing = plat::TimingConfig::Realistic();
      plat::Machine m(cfg);
      CpuInfo info;
      ASSERT_EQ(GetCpuInfo(&info), c.detected);
      // The 486 row ends here: its model is a null pointer, and its clock and variant are never
      // compared.
      if (!c.detected) continue;
      EXPECT_STREQ(info.VendorName, "Intel");
      EXPECT_STREQ(info.ModelName, c.model);
      EXPECT_EQ(info.ClockMHz, c.mhz);
      CpuProcessorFlags flags = DeriveProcessorFlags(&info);
      EXPECT_EQ(SelectCpuVariant(&flags), c.variant);
    }
  }
}

// Forcing replaces the feature flags and keeps the vendor, model name and cache size of the
// detected processor. A forced MMX record has SSE off, so it must match kSelectMmx and not
// kSelectMmxSse. A forced SSE2 record also turns on MMX, FXSR and SSE, which the derived flags
// need.
TEST_F(CpuInfoTest, ForcedRecordsSelectTheirClasses) {
  CpuInfo real;
  // Read before anything is forced; it is the reference both for the fields forcing must keep and
  // for the check at the end that forcing has been lifted.
  ASSERT_TRUE(GetCpuInfo(&real));
  struct Case {
    CpuVariant variant;
    const Selection* selection;
    ULONG mmx, fxsr, sse, sse2;
  } cases[] = {
      {CpuVariantX87, &kSelectX87, 0, 0, 0, 0},
      {CpuVariantMmx, &kSelectMmx, 1, 0, 0, 0},
      {CpuVariantSse2, &kSelectSse2, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    ForceCpuRecord(c.variant);
    EXPECT_EQ(GetForcedCpuRecord(), c.variant);
    CpuInfo info;
    ASSERT_TRUE(GetCpuInfo(&info));
    std::string what = std::string("forced ") + CpuVariantName(c.variant);
    EXPECT_STREQ(info.VendorName, real.VendorName) << what;
    EXPECT_STREQ(info.ModelName, real.ModelName) << what;
    EXPECT_EQ(info.L2CacheKB, real.L2CacheKB) << what;
    EXPECT_EQ(info.Fpu, 1u) << what;
    EXPECT_EQ(info.Mmx, c.mmx) << what;
    EXPECT_EQ(info.Fxsr, c.fxsr) << what;
    EXPECT_EQ(info.Sse, c.sse) << what;
    EXPECT_EQ(info.Sse2, c.sse2) << what;
    EXPECT_EQ(info.Amd3dNow, 0u) << what;
    ExpectSelection(info, *c.selection, what);
  }
  ForceCpuRecord(CpuVariantNone);
  CpuInfo again;
  ASSERT_TRUE(GetCpuInfo(&again));
  EXPECT_EQ(again.Sse2, real.Sse2);
}

TEST_F(CpuInfoTest, ForcingAppliesToModelledProcessorsToo) {
  CpuModel cpu;
  cpu.signature = Signature(5, 4, 3);
  cpu.features = kFpu | kTsc | kMmx;
  // Forced before Detect runs, because Detect reads the record straight away. The model has no
  // SSE, so the SSE2 selection can come only from the forcing, while the name and the default 500
  // MHz clock still come from the model.
  ForceCpuRecord(CpuVariantSse2);
  CpuInfo info = Detect(cpu);
  EXPECT_STREQ(info.ModelName, "Pentium");
  EXPECT_EQ(info.ClockMHz, 500u);
  ExpectSelection(info, kSelectSse2, "pentium forced to sse2");
}

}  // namespace
