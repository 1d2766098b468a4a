/*
 * Makes an example settings text, embeds it in a data file between pseudo-random bytes, and gets
 * it back out. BuildDataFile writes filler, then a marker, the text's length, a line end and the
 * text, all four XORed with one key, then more filler. ExtractText undoes the XOR over the whole
 * file and searches for the marker, so it need not know how much filler came first. Both rely on
 * the layout constants of kt540ini, so writer and reader must change together.
 */
#include "gen/inidata.h"

#include <cstdio>

#include "../../driver/core/iniformat.h"

namespace kt540gen {

std::string ExampleIniText(uint32_t version) {
  std::string t;
  auto line = [&t](std::string_view s) {
    t.append(s);
    t.append("\r\n");
  };
  line("; KT540 settings presets.");
  line("; Example data of the kt540 project's own making, written by kt540-gen-ini.");
  line("");
  line("[VERSION]");
  line("IniVersion = " + std::to_string(version));
  line("");
  line("[VANTORO]");
  line("; device key                              section");
  line("PCI\\VEN_2e5a&DEV_0017&SUBSYS_00000000  = KT540.Stereo");
  line("PCI\\VEN_2e5a&DEV_0018&SUBSYS_00000000  = KT540.Surround");
  line("PCI\\VEN_2e5a&DEV_0019&SUBSYS_00000000  = KT540.Surround");
  line("PCI\\VEN_2e5a&DEV_0020&SUBSYS_2e5a0001  = KT540.Karaoke");
  line("");
  line("[KT540.Stereo]");
  line("SpeakerConfig      = 4               ; two speakers");
  line("SpDigitalOut       = 1");
  line("CutMsSpeaker       = 0");
  line("GlobalReverb       = 28, 0           ; preset, bank");
  line("RoomSize           = 1");
  line("EqEnable           = 0x00");
  line("");
  line("[KT540.Stereo:Capture]");
  line("SetMicMonoMode     = 1");
  line("");
  line("[KT540.Surround]");
  line("SpeakerConfig      = 6");
  line("BassManagement     = 1");
  line("BassCornerFrequency= 80");
  line("HeadphoneMuteRear  = 1");
  line("ReverbLevel        = 0 0");
  line("");
  line("[KT540.Karaoke]");
  line("KaraokeSupport     = 1");
  line("DralixSupport      = 0");
  line("MuteFrontWhenSelectHeadphone = 1");
  line("NeedMuteLED        = 1");
  line("ReverseMuteLED     = 0");
  return t;
}

namespace {

// A fixed linear congruential sequence, so the file is the same on every run.
uint8_t Filler(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  // Higher bits are taken because the lowest bits of such a sequence repeat after a few steps.
  return (uint8_t)(state >> 16);
}

}  // namespace

std::vector<uint8_t> BuildDataFile(std::string_view text, size_t before) {
  using namespace kt540ini;
  std::vector<uint8_t> out;
  out.reserve(before + kTextOffset + text.size() + 256);
  uint32_t state = 0x4B543534;
  const char head[] = "MZ kt540 data file (the project's own format)";
  // The head is 45 characters without its closing zero; a smaller `before` cuts it short, and 0
  // leaves it out.
  for (size_t i = 0; i < before; ++i) out.push_back(i < sizeof(head) - 1 ? (uint8_t)head[i] : Filler(state));

  char digits[kLengthDigits + 1];
  // Zero-padded to a fixed width, so that the text starts at a fixed distance from the marker:
  // 1234 bytes give 0000001234.
  std::snprintf(digits, sizeof(digits), "%010zu", text.size());
  auto scrambled = [&out](std::string_view s) {
    for (char c : s) out.push_back((uint8_t)c ^ kScrambleKey);
  };
  scrambled(std::string_view(kMarker, kMarkerLength));
  scrambled(std::string_view(digits, kLengthDigits));
  scrambled("\r\n");
  scrambled(text);
  for (int i = 0; i < 256; ++i) out.push_back(Filler(state));
  return out;
}

std::string ExtractText(const std::vector<uint8_t>& data) {
  using namespace kt540ini;
  std::string plain(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) plain[i] = (char)(data[i] ^ kScrambleKey);
  size_t m = plain.find(std::string_view(kMarker, kMarkerLength));
  // No marker, or one too near the end to have its length field, gives an empty string.
  if (m == std::string::npos || m + kTextOffset > plain.size()) return {};
  size_t length = std::stoul(plain.substr(m + kMarkerLength, kLengthDigits));
  // substr stops at the end of the data, so a file cut short within the text yields the part that
  // is there.
  return plain.substr(m + kTextOffset, length);
}

}  // namespace kt540gen
