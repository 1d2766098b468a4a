// Families E and F on their chip models through the real adapter: every
// variant starts with its capability word, pair capabilities and controls;
// the volume mappings, the speaker table and the non-audio switch reach the
// chip as the families define them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "adaptercommon.h"
#include "chip_rig.h"
#include "familyhid.h"
#include "familyf.h"
#include "sim/families/chip_device.h"
#include "usbbus.h"

namespace usbtest {
namespace {

constexpr LONG EfDb(double db) { return LONG(db * 65536); }

// The adapter of a machine with one chip of `family`, started; its family
// object as families E and F build it.
struct ChipRig : FamilyChipRig {
  ChipRig(char letter, const std::string& variant, std::vector<std::pair<std::u16string, ULONG>> settings = {})
      : FamilyChipRig(letter, variant, std::move(settings)),
        family(static_cast<CDeviceFamilyE*>(FamilyChipRig::family)) {}
  int Hid(uint8_t reg) { return chip->HidRegister(reg).value_or(-1); }
  CDeviceFamilyE* family;
};

// Every variant of the two families' models: the start, the capability
// word, the pair's capabilities and the controls each variant has.
TEST(FamilyEF, EveryVariantStartsWithItsCapabilityAndControls) {
  const std::vector<ULONG> multichannelE = {8, 34, 33, 35, 19, 4, 13, 1, 10, 26, 23, 31, 22, 53};
  const std::vector<ULONG> stereoE = {8, 19, 26, 22};
  const std::vector<ULONG> familyF = {8, 34, 33, 35, 19, 4, 13, 14, 1, 10, 3, 12, 26, 23, 25, 31, 22, 53};
  struct Case {
    char family;
    const char* variant;
    ULONG capability, pairBits;
    const std::vector<ULONG>* controls;
    std::vector<ULONG> absent;
  };
  const Case cases[] = {
      {'E', "7310", 0x1C8E, 0x23, &multichannelE, {3, 12, 14}}, {'E', "7311", 0x1C8F, 0x23, &multichannelE, {}},
      {'E', "7312", 0x1C90, 0x23, &multichannelE, {}},          {'E', "7313", 0x1C91, 0x23, &multichannelE, {}},
      {'E', "7314", 0x1C92, 0x23, &multichannelE, {}},          {'E', "7315", 0x1C93, 0x23, &multichannelE, {}},
      {'E', "7315-other", 0x1C93, 0x23, &multichannelE, {}},    {'E', "7305", 0x1C89, 0x07, &stereoE, {34, 1, 53}},
      {'F', "7611", 7611, 0x23, &familyF, {}},                  {'F', "7607", 7607, 0x23, &familyF, {}},
      {'F', "7609", 7609, 0x23, &familyF, {}},                  {'F', "7605", 0x1DB5, 0x23, &familyF, {}},
      {'F', "7610", 7610, 0x23, &familyF, {}},                  {'F', "7606", 7606, 0x23, &familyF, {}},
      {'F', "7612", 7612, 0x23, &familyF, {}},                  {'F', "none", 0, 0x23, &familyF, {}},
      {'F', "7611-b", 7611, 0x23, &familyF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + " " + c.variant);
    // The installation's S/PDIF default, as the host writes it.
    ChipRig rig(c.family, c.variant, {{u"DisableSpdifOut", 0}});
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    ASSERT_NE(rig.family, nullptr);
    ULONG word = 0xFFFFFFFF;
    EXPECT_EQ(rig.info()->QueryDeviceValue(0, &word), STATUS_SUCCESS);
    EXPECT_EQ(word, c.capability);
    EXPECT_EQ(rig.Pair().CapabilityBits, c.pairBits);
    EXPECT_EQ(rig.Pair().RenderRateBits, 0x20u);
    for (ULONG id : *c.controls) EXPECT_TRUE(rig.Has(id)) << "control " << id;
    for (ULONG id : c.absent) EXPECT_FALSE(rig.Has(id)) << "control " << id;
    ULONG order[8] = {};
    EXPECT_EQ(rig.info()->QueryDeviceValue(14, order), STATUS_SUCCESS);
    EXPECT_EQ(order[2], 4u);
    EXPECT_EQ(order[6], 2u);
  }
}

TEST(FamilyEF, SettingsChooseTheStereoChipsMicrophoneProcessing) {
  struct Case {
    std::vector<std::pair<std::u16string, ULONG>> settings;
    ULONG pairBits;
    int echoGain;  // what Reset sent to unit 8 channel 2
  };
  const Case cases[] = {
      {{}, 0x07, 0x0500},                                  // the echo canceller, "AecMicGan" 15 dB
      {{{u"AecMicGan", ULONG(EfDb(33))}}, 0x07, 0x0B00},     // (26 - 4) * 128
      {{{u"AecMicGan", 0x80000000u}}, 0x07, 0xF000},
      {{{u"KT7305Feature", 2}}, 0x13, 0},                  // the microphone array: a stepped gain
      {{{u"KT7305Feature", 1}}, 0x0B, 0x0500},
      {{{u"KT7305Feature", 7}}, 0x03, 0},
  };
  for (const Case& c : cases) {
    ChipRig rig('E', "7305", c.settings);
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    EXPECT_EQ(rig.Pair().CapabilityBits, c.pairBits);
    EXPECT_EQ(rig.Held(8, 2, 2), c.echoGain);
  }
}

// The input volumes follow the software master, in the chips' steps.
TEST(FamilyEF, InputVolumesFollowTheMasterInTheChipsSteps) {
  {
    ChipRig rig('E', "7310");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    ASSERT_EQ(rig.Set(ControlLineInVol, EfDb(4), ControlLineInVol), STATUS_SUCCESS);
    ASSERT_EQ(rig.Set(ControlMasterVol, EfDb(-10), ControlMasterVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(11, 2, 1), 0xFC00) << "(20 - 24) * 256";
    EXPECT_EQ(rig.Held(13, 2, 1), 0xFFF0) << "the master itself stays in software";
    ASSERT_EQ(rig.Set(ControlInputLineInVol, EfDb(15), ControlInputLineInVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(15, 2, 1), 0x0500);
    ASSERT_EQ(rig.Set(ControlInputLineInVol, EfDb(-4.5), ControlInputLineInVol), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(15, 2, 1), 0xF400) << "(1 - 4) * 1024 below 0 dB";
  }
  ChipRig rig('F', "7605");
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  ASSERT_EQ(rig.Set(ControlMicVol, EfDb(3), ControlMicVol), STATUS_SUCCESS);
  ASSERT_EQ(rig.Set(ControlMicBoost, 1, ControlMicBoost), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(9, 2, 1), 0x0480) << "(3 + 11.5 + 36) / 1.5 = 33 steps: (33 - 24) * 128";
  ASSERT_EQ(rig.Set(ControlMicBoost, 0, ControlMicBoost), STATUS_SUCCESS);
  EXPECT_EQ(rig.Held(9, 2, 1), 0x0100) << "26 steps without the boost";
}

TEST(FamilyEF, SpeakerConfigurationsAndRecordSourcesReachTheChip) {
  struct Case {
    char family;
    ULONG code;
    NTSTATUS status;
    int reg3Bits;  // register 3 bits 1..5, -1: not written
  };
  const Case cases[] = {
      {'F', 4, STATUS_SUCCESS, 0x20}, {'F', 6, STATUS_SUCCESS, 0x38}, {'F', 2, STATUS_UNSUCCESSFUL, -1},
      {'E', 1, STATUS_SUCCESS, 0x02}, {'E', 7, STATUS_SUCCESS, 0x3C}, {'E', 2, STATUS_UNSUCCESSFUL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + " code " + std::to_string(c.code));
    ChipRig rig(c.family, c.family == 'E' ? "7310" : "7611");
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    ULONG code = c.code;
    const size_t before = rig.chip->HidWrites().size();
    EXPECT_EQ(rig.info()->QueryDeviceValue(10, &code), c.status);
    if (c.reg3Bits < 0) {
      EXPECT_EQ(rig.chip->HidWrites().size(), before);
    } else {
      EXPECT_EQ(rig.Hid(3) & 0x3E, c.reg3Bits);
    }
  }
  // Record source 1 is selector input 2 on E and 4 on F.
  for (char family : {'E', 'F'}) {
    ChipRig rig(family, family == 'E' ? "7310" : "7611");
    ASSERT_EQ(rig.Set(ControlRecordSel, 1, ControlRecordSel), STATUS_SUCCESS);
    EXPECT_EQ(rig.Held(7, 0, 0), family == 'E' ? 2 : 4);
    EXPECT_EQ(rig.Set(ControlRecordSel, 5, ControlRecordSel), STATUS_UNSUCCESSFUL);
  }
}

// Non-audio data: register 0 bit 1 and one mute reference; PCM clears both.
TEST(FamilyEF, TheNonAudioSwitchSetsItsBitsAndHoldsTheMute) {
  ChipRig rig('E', "7312");
  ASSERT_EQ(rig.started, STATUS_SUCCESS);
  IDeviceFamily* family = rig.adapter->GetDeviceFamily();
  EXPECT_EQ(family->SetNonAudioMode(TRUE, 2), STATUS_SUCCESS);
  EXPECT_EQ(rig.Hid(0) & 0x0002, 0x0002);
  EXPECT_EQ(rig.Hid(1) & 0x0008, 0) << "register 1 bit 3 cleared while non-audio";
  EXPECT_EQ(rig.Held(13, 1, 0), 1) << "the master muted";
  EXPECT_TRUE(rig.chip->SpdifNonAudio());
  EXPECT_EQ(family->SetNonAudioMode(FALSE, 2), STATUS_SUCCESS);
  EXPECT_EQ(rig.Hid(0) & 0x000A, 0x0008) << "PCM: bit 1 clear, bit 3 set";
  EXPECT_EQ(rig.Held(13, 1, 0), 0);
  EXPECT_FALSE(rig.chip->SpdifNonAudio());
}

// What the render stream of each chip takes, as the miniport asks before it
// opens the output: a chip is never asked for channels its stream cannot
// send. The E chips with their surround outputs off send stereo packets, so
// their stream takes stereo frames only.
TEST(FamilyEF, EveryChipSaysHowManyChannelsItsRenderStreamTakes) {
  struct Case {
    char family;
    const char* variant;
    std::vector<std::pair<std::u16string, ULONG>> settings;
    NTSTATUS status;
    ULONG channels;
  };
  const Case cases[] = {
      {'A', "", {}, STATUS_SUCCESS, 8},
      {'E', "7310", {}, STATUS_SUCCESS, 8},
      {'E', "7310", {{u"DisableSurround", 1}}, STATUS_SUCCESS, 2},
      {'E', "7305", {}, STATUS_SUCCESS, 2},
      {'F', "7611", {{u"DisableSurround", 1}}, STATUS_SUCCESS, 8},
      {'B', "", {}, STATUS_SUCCESS, 2},
      {'C', "", {}, STATUS_SUCCESS, 2},
      {'D', "", {}, STATUS_SUCCESS, 2},
      {'G', "7413", {}, STATUS_SUCCESS, 2},
      {'G', "capture-only", {}, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + " " + c.variant + (c.settings.empty() ? "" : " without surround"));
    FamilyChipRig rig(c.family, c.variant, c.settings);
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    ULONG channels = 0;
    EXPECT_EQ(rig.info()->QueryDeviceValue(kDeviceValueRenderChannels, &channels), c.status);
    EXPECT_EQ(channels, c.channels);
  }
}

// What the render stream of each chip takes at each rate, as the miniport
// asks before it sets the output rate: its format check, at a rate the
// chip's render interface offers. E's and F's check takes 44.1 kHz, their
// interface only 48 kHz, which is what they play; G's check and interface
// both take 8, 44.1 and 48 kHz. A chip without a render stream says so.
TEST(FamilyEF, EveryChipSaysWhichRatesItsRenderStreamTakes) {
  const ULONG kRates[] = {8000, 44100, 48000, 96000, 192000};
  struct Case {
    char family;
    const char* variant;
    std::vector<ULONG> takes;
  };
  const Case cases[] = {
      {'A', "", {44100, 48000}}, {'B', "", {48000}},         {'C', "", {44100, 48000}},
      {'D', "", {44100, 48000}}, {'E', "7310", {48000}},      {'E', "7305", {48000}},
      {'F', "7611", {48000}},    {'G', "7404", {8000, 44100, 48000}}, {'G', "7413", {8000, 44100, 48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + " " + c.variant);
    FamilyChipRig rig(c.family, c.variant, {});
    ASSERT_EQ(rig.started, STATUS_SUCCESS);
    for (ULONG rate : kRates) {
      WAVEFORMATEX f = {WAVE_FORMAT_PCM, 2, rate, rate * 4, 4, 16, 0};
      const bool takes = std::find(c.takes.begin(), c.takes.end(), rate) != c.takes.end();
      EXPECT_EQ(rig.info()->QueryDeviceValue(kDeviceValueRenderFormat, &f), takes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)
          << rate << " Hz";
      EXPECT_EQ(f.nSamplesPerSec, rate) << "the format is not rewritten";
    }
  }
  FamilyChipRig captureOnly('G', "capture-only", {});
  ASSERT_EQ(captureOnly.started, STATUS_SUCCESS);
  WAVEFORMATEX f = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  EXPECT_EQ(captureOnly.info()->QueryDeviceValue(kDeviceValueRenderFormat, &f), STATUS_UNSUCCESSFUL);
}

// The rates a streaming interface offers, from its type I format
// descriptors: a list, a continuous range, a list whose count runs past
// the descriptor (only what fits counts), another interface's formats, and
// an interface that describes none (not restricted).
TEST(FamilyEF, AStreamingInterfaceOffersTheRatesItsFormatsList) {
  auto config = [](std::vector<UCHAR> body) {
    std::vector<UCHAR> c = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
    c.insert(c.end(), body.begin(), body.end());
    c[2] = UCHAR(c.size()), c[3] = UCHAR(c.size() >> 8);
    return c;
  };
  auto interface = [](UCHAR number, UCHAR alternate) {
    return std::vector<UCHAR>{9, 4, number, alternate, 1, 1, 2, 0, 0};
  };
  auto cat = [](std::initializer_list<std::vector<UCHAR>> parts) {
    std::vector<UCHAR> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // 44100 (0x00AC44) and 48000 (0x00BB80); a range 8000..16000.
  const std::vector<UCHAR> list = {14, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0, 0x80, 0xBB, 0};
  const std::vector<UCHAR> range = {14, 0x24, 2, 1, 2, 2, 16, 0, 0x40, 0x1F, 0, 0x80, 0x3E, 0};
  const std::vector<UCHAR> cut = {11, 0x24, 2, 1, 2, 2, 16, 2, 0x44, 0xAC, 0};  // the second rate does not fit
  const std::vector<UCHAR> general = {7, 0x24, 1, 1, 1, 1, 0};
  struct Case {
    const char* what;
    std::vector<UCHAR> config;
    std::vector<std::pair<ULONG, BOOLEAN>> rates;
  } cases[] = {
      {"a list", config(cat({interface(1, 0), interface(1, 1), general, list})),
       {{44100, TRUE}, {48000, TRUE}, {96000, FALSE}, {8000, FALSE}}},
      {"a range", config(cat({interface(1, 1), range})), {{8000, TRUE}, {11025, TRUE}, {16000, TRUE}, {44100, FALSE}}},
      {"a count past the descriptor", config(cat({interface(1, 1), cut})), {{44100, TRUE}, {48000, FALSE}}},
      {"another interface's formats", config(cat({interface(1, 1), range, interface(2, 1), list})),
       {{44100, FALSE}, {8000, TRUE}}},
      {"no formats", config(cat({interface(1, 0), interface(1, 1), general})), {{44100, TRUE}, {96000, TRUE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* descriptor = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(c.config.data());
    for (const auto& [rate, offered] : c.rates) EXPECT_EQ(InterfaceOffersRate(descriptor, 1, rate), offered) << rate;
  }
  EXPECT_TRUE(InterfaceOffersRate(nullptr, 1, 44100)) << "no configuration: not restricted";
}

}  // namespace
}  // namespace usbtest
