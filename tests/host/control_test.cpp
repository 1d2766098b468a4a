// kt540 control: the control panel's settings read and changed through the
// driver's property set, kept in the state folder, and followed by a later
// play; bad input is one line, exit 2 and no change.
#include <gtest/gtest.h>

#ifdef KT540_HAVE_RAW_CHANNEL

#include <cctype>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controlitems.h"
#include "host_rig.h"

namespace {

using namespace hostrig;

int LineCount(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The speaker configuration set by kt540 control decides what a later play
// of a 5.1 file does on the device: the fold-down, measured tone by tone
// on each device channel (rows: device channels 0..5; columns: the file's
// FL, FR, C, LFE, RL, RR).
TEST(HostControl, APlayFollowsTheSpeakerConfigurationSet) {
  constexpr double h = 0.7079;  // -3 dB
  struct Case {
    const char* config;
    double fold[6][6];
  };
  const Case kCases[] = {
      {"stereo", {{1, 0, h, h, 1, 0}, {0, 1, h, h, 0, 1}, {}, {}, {}, {}}},
      {"quad", {{1, 0, h, h, 0, 0}, {0, 1, h, h, 0, 0}, {}, {}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}}},
      {"5.1", {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
               {0, 0, 0, 0, 0, 1}}},
  };
  Folder dir;
  const std::string in = dir / "six.wav", out = dir / "dev.wav", state = dir / "state";
  WriteSixTones(in);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    RunResult r = Kt540("--state " + state + " control set speaker-config " + c.config);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("name='speaker-config'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("values=" + std::string(c.config) + "\n"), std::string::npos) << r.out;
    r = Kt540("--state " + state + " play " + in + " --out " + out);
    ASSERT_EQ(r.code, 0) << r.out;
    const Wav dev = ReadWav(out);
    ASSERT_GE(dev.channels, 6);
    std::printf("%-7s", c.config);
    for (int ch = 0; ch < 6; ++ch) {
      std::printf(" |");
      for (int src = 0; src < 6; ++src) {
        const double level = ToneLevel(dev, ch, kChannelTones[size_t(src)]);
        std::printf(" %.3f", level);
        EXPECT_NEAR(level, c.fold[ch][src], 2e-3) << "device channel " << ch << ", file channel " << src;
      }
    }
    std::printf("\n");
  }
}

TEST(HostControl, ValuesAreListedSetAndKeptInTheStateFolder) {
  Folder dir;
  const std::string state = " --state " + dir / "state";
  struct Step {
    const char* set;
    const char* shown;  // the item's line, from its name to the end
  };
  const Step kSteps[] = {
      {"reverb-preset 5", "name='reverb-preset' ; type=ENUMERATED,access=rw,values=1,range=off|generic|padded-cell|"},
      {"reverb-preset 5", "|custom : values=living-room\n"},
      {"eq-band-3 -6.5", "name='eq-band-3' ; type=DB,access=rw,values=1,range=-12..12 dB : values=-6.5\n"},
      {"speaker-sl-position -0.5 0.1 -0.25",
       "name='speaker-sl-position' ; type=FLOAT,access=rw,values=3,range=-100..100 m : values=-0.5,0.1,-0.25\n"},
      {"karaoke on", "name='karaoke' ; type=BOOLEAN,access=rw,values=1,range=on|off : values=on\n"},
      // A speaker's switch is saved with the positions' record.
      {"speaker-sl-enabled on", "name='speaker-sl-enabled' ; type=BOOLEAN,access=rw,values=1,range=on|off : values=on\n"},
  };
  for (const Step& s : kSteps) {
    const RunResult r = Kt540(state + " control set " + s.set);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(s.shown), std::string::npos) << s.set << ": " << r.out;
  }
  // A node control whose channel already holds the value: the set succeeds
  // (the family A master mute refuses a write that changes nothing), and
  // every channel ends as asked.
  const Step kMute[] = {
      {"master-mute off off", "name='master-mute' ; type=BOOLEAN,access=rw,values=2,range=on|off : values=off,off\n"},
      {"master-mute on on", "name='master-mute' ; type=BOOLEAN,access=rw,values=2,range=on|off : values=on,on\n"},
      {"master-mute off on", "name='master-mute' ; type=BOOLEAN,access=rw,values=2,range=on|off : values=off,on\n"},
  };
  for (const Step& s : kMute) {
    const RunResult r = Kt540(state + " control set " + s.set);
    EXPECT_EQ(r.code, 0) << s.set << ": " << r.out;
    EXPECT_NE(r.out.find(s.shown), std::string::npos) << s.set << ": " << r.out;
  }
  // A later run lists every item, these with the values set.
  RunResult r = Kt540(state + " control");
  ASSERT_EQ(r.code, 0) << r.out;
  for (const Step& s : kSteps) EXPECT_NE(r.out.find(s.shown), std::string::npos) << s.set;
  for (const char* item : {"id=2,name='spdif-output'", "id=4,name='speaker-config' ; type=ENUMERATED",
                           "id=102,name='eq-lfe-band-9'", "id=17,name='level-meters-out'",
                           "id=32,name='bass-corner'", "id=101,name='reverb-level'"})
    EXPECT_NE(r.out.find(item), std::string::npos) << item;
  // An id shows each of its items.
  r = Kt540(state + " control get id=5");
  EXPECT_EQ(LineCount(r.out), 2) << r.out;
  EXPECT_NE(r.out.find("name='reverb-room'"), std::string::npos) << r.out;
}

TEST(HostControl, BadInputIsOneLineAndChangesNothing) {
  Folder dir;
  const std::string state = " --state " + dir / "state";
  ASSERT_EQ(Kt540(state + " control set reverb-preset 3").code, 0);
  const std::string before = Slurp(dir / "state/registry.reg");
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* args;
    const char* says;
  };
  const Case kCases[] = {
      {"control set loudness on", "no control item 'loudness': give a name, numid=N (or N) or id=N"},
      {"control set reverb-preset", "set reverb-preset needs 1 value: one of off|generic|padded-cell|"},
      {"control set reverb-preset 29", "reverb-preset takes 1 value: one of off|generic|"},
      {"control set eq maybe", "eq takes 1 value: on or off, not 'maybe'"},
      {"control set eq-band-3 -40000", "eq-band-3 takes 1 value: decibels from -12 to 12, not '-40000'"},
      {"control set level-meters-out 1", "level-meters-out is read-only"},
      {"control set id=5 1", "id=5 has several items (reverb-preset, reverb-room): set one by name or numid"},
      {"control fiddle", "control takes no operand, 'get NAME|ID' or 'set NAME|ID VALUE...', not 'fiddle'"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Kt540(state + " " + c.args);
    EXPECT_EQ(r.code, 2) << c.args << ": " << r.out;
    EXPECT_EQ(LineCount(r.out), 1) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  EXPECT_EQ(Slurp(dir / "state/registry.reg"), before);
  const RunResult r = Kt540(state + " control get reverb-preset");
  EXPECT_NE(r.out.find("values=room\n"), std::string::npos) << r.out;
}

// The bytes of a REG_BINARY value of the state folder's registry file, as
// the file writes them ("NAME"=hex:..,..,\ continued on the next lines).
std::vector<uint8_t> RegistryBytes(const std::string& file, const std::string& name) {
  const std::string text = Slurp(file);
  size_t at = text.find("\"" + name + "\"=hex:");
  std::vector<uint8_t> bytes;
  if (at == std::string::npos) return bytes;
  at += name.size() + 7;
  while (at < text.size()) {
    const char c = text[at];
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      bytes.push_back(uint8_t(std::stoul(text.substr(at, 2), nullptr, 16)));
      at += 2;
    } else if (c == ',' || c == '\\' || c == ' ' || c == '\r' || (c == '\n' && at > 0 && text[at - 1] == '\\')) {
      ++at;
    } else {
      break;
    }
  }
  return bytes;
}

struct Case {
  std::string args;
  int code;
  std::string says;
};

template <typename T>
void Put(std::vector<uint8_t>& rec, size_t offset, T value) {
  std::memcpy(rec.data() + offset, &value, sizeof value);
}

// Every item in its unit and range, enumerations by name, each item its own
// number: what a set takes, what a get shows, and what is refused with the
// range it must be in.
TEST(HostControl, ItemsTakeRealUnitsNamesAndNumbers) {
  Folder dir;
  const std::string state = " --state " + dir / "state" + " --setting KaraokeSupport=1";
  struct Case {
    std::string args;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"control set reverb-level -6dB -6", 0, "range=-100..0 dB : values=-6,-6\n"},
      {"control set reverb-preset hangar", 0, "values=hangar\n"},
      {"control set reverb-preset 12", 0, "values=carpeted-hallway\n"},
      {"control set speaker-config layout-19", 0, "values=six-channel\n"},
      {"control set speaker-config stereo", 0, "values=stereo\n"},
      {"control set numid=11 -3", 0, "numid=11,id=9,name='eq-band-3'"},
      {"control get name=eq-band-3", 0, "numid=11,id=9,name='eq-band-3' ; type=DB,access=rw,values=1,range=-12..12 dB : values=-3\n"},
      {"control get 11", 0, "name='eq-band-3'"},
      {"control set bass-corner 80", 0, "range=40..1000 Hz : values=80\n"},
      // Karaoke: each item answers for itself, not for item 0.
      {"control set key-shift-level -5", 0, "range=-12..12 semitones : values=-5\n"},
      {"control set vocal-cancel-level 40", 0, "range=0..100 % : values=40\n"},
      {"control get key-shift-level", 0, "values=-5\n"},
      {"control get vocal-cancel-level", 0, "values=40\n"},
      {"control get karaoke", 0, "values=off\n"},
      {"control set eq-band-3 12.5", 2, "eq-band-3 takes 1 value: decibels from -12 to 12, not '12.5'"},
      {"control set eq-fl-band-0 -13", 2, "decibels from -12 to 12, not '-13'"},
      {"control set reverb-level 0 3", 2, "decibels from -100 to 0"},
      {"control set vocal-cancel-level 100000", 2, "integers from 0 to 100 %, not '100000'"},
      {"control set key-shift-level 13", 2, "integers from -12 to 12 semitones"},
      {"control set bass-corner 20", 2, "integers from 40 to 1000 Hz"},
      {"control set gain-fl 16", 2, "decibels from -100 to 15"},
      // Kept up to +15 dB, heard up to +12; a start reads "rWaveOutVolL".
      {"control set gain-fl 15", 0,
       "values=15 (lasts only while the driver runs, heard as 12 dB: a start (every kt540 run) takes gain-fl from "
       "\"rWaveOutVolL\", which a set does not write; --setting rWaveOutVolL=0x000F0000 starts with this value)\n"},
      {"control get gain-fl", 0, "values=0\n"},
      {"control set gain-sr -6", 0, "--setting rSideVolR=0xFFFA0000 starts"},
      // An item the device lacks: the set says it as the get does.
      {"control set matrix-decoder 1 3 7 3 0", 1,
       "matrix-decoder is not on this device, family A variant F: STATUS_UNSUCCESSFUL (nothing changed)"},
      {"control set reverb-preset cathedral", 2, "one of off|generic|padded-cell|room|"},
      {"control set numid=100000 1", 2, "no control item 'numid=100000'"},
  };
  for (const Case& c : cases) {
    const RunResult r = Kt540(state + " " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  // One number per item, from 1 without gaps, and one name per item; a
  // driver that does not answer an item is said in words.
  const RunResult list = Kt540(state + " control");
  ASSERT_EQ(list.code, 0) << list.out;
  std::set<std::string> names;
  int lines = 0;
  for (size_t at = 0; (at = list.out.find("numid=", at)) != std::string::npos; ++lines) {
    EXPECT_EQ(std::stoi(list.out.substr(at + 6)), lines + 1) << list.out.substr(at, 60);
    const size_t name = list.out.find("name='", at) + 6;
    EXPECT_TRUE(names.insert(list.out.substr(name, list.out.find('\'', name) - name)).second);
    at = list.out.find('\n', at);
    if (at == std::string::npos) break;
  }
  EXPECT_GT(lines, 200);
  EXPECT_EQ(list.out.find("status 0x"), std::string::npos) << "a bare status code";
  EXPECT_NE(list.out.find("values=(not on this device, family A variant F: STATUS_UNSUCCESSFUL)"), std::string::npos);
  EXPECT_NE(list.out.find("name='driver-file' ; type=TEXT,access=r-,values=1,range=text : values='KT540.SYS'\n"),
            std::string::npos);
  EXPECT_NE(list.out.find("name='interface-version' ; type=INTEGER,access=r-,values=2"), std::string::npos);
}

// The echo canceller's record (id 100, "AEC") and the subband upmixer's
// ("NeoParam", id 38) set item by item: what the driver stores is the
// record laid out as the effects define it, built here field by field.
TEST(HostControl, EchoCancellerAndUpmixItemsBuildTheirRecords) {
  Folder dir;
  struct Case {
    std::string chip;
    std::vector<std::string> sets;
    std::string value;
    std::vector<uint8_t> record;
  };
  std::vector<uint8_t> aec(40, 0);
  Put<int32_t>(aec, 8, 1);  // enable
  Put<float>(aec, 12, 0.0f), Put<float>(aec, 16, 5.0f), Put<float>(aec, 20, 64.0f), Put<float>(aec, 24, 2.5f),
      Put<float>(aec, 28, 64.0f);
  // The defaults' bits 0-3 and threshold 1024, with the Pe/Pf gate "always"
  // (2 in bits 4-5), an output gain of 2.5 (1 + 12 x 0.125, bits 8-13) and a
  // threshold of -0.5 (-16384 in bits 16-31).
  Put<uint32_t>(aec, 32, 0xC0000000u | (12u << 8) | (2u << 4) | 0xFu);
  std::vector<uint8_t> neo(16, 0);
  Put<int32_t>(neo, 0, 1), Put<int32_t>(neo, 4, 2), Put<float>(neo, 8, 0.25f), Put<int32_t>(neo, 12, 3);
  const Case cases[] = {
      {"--family E --variant 7305",
       {"echo-cancel on", "echo-cancel-tail 64", "echo-cancel-pe-pf-gate always", "echo-cancel-output-gain 2.5",
        "echo-cancel-limiter-threshold -0.5"},
       "AEC",
       aec},
      {"--family E --variant 7312",
       {"upmix on", "upmix-type centre-extraction", "upmix-level 0.25", "upmix-preset rear-4"},
       "NeoParam",
       neo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string state = dir / ("state-" + c.value);
    for (const std::string& set : c.sets) {
      const RunResult r = Kt540("--state " + state + " " + c.chip + " control set " + set);
      ASSERT_EQ(r.code, 0) << set << "\n" << r.out;
      EXPECT_NE(r.out.find("values=" + set.substr(set.find(' ') + 1) + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(RegistryBytes(state + "/registry.reg", c.value), c.record);
  }
  // Where the effect is not there, the set is refused in words.
  const RunResult r = Kt540("control set echo-cancel on");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("echo-cancel is not on this device, family A variant F: STATUS_INVALID_PARAMETER"), std::string::npos)
      << r.out;
  ExpectEachRefused({{"control set echo-cancel-tail 0", 2, "numbers from 0.001 to 256 ms, not '0'"},
                     {"control set upmix-preset 15", 2, "one of rear-7|rear-6|"}});
  // Values each in range that leave the canceller nothing to run with are
  // refused before they reach the driver, and the saved record stays.
  const std::string chip = "--state " + dir / "state-AEC" + " --family E --variant 7305 control set ";
  ASSERT_EQ(Kt540(chip + "echo-cancel-delay 0").code, 0);
  Put<float>(aec, 16, 0.0f);
  const std::string taps = " gives the echo canceller no filter tap with echo-cancel-tail ";
  ExpectEachRefused({
      {chip + "echo-cancel-window 0.3", 2, "echo-cancel-window takes 1 value: numbers from 0.5 to 256 ms, not '0.3'"},
      {chip + "echo-cancel-window 0.001", 2, "numbers from 0.5 to 256 ms"},
      {chip + "echo-cancel-tail 0.06", 2,
       "echo-cancel-tail" + taps + "0.06 ms and echo-cancel-delay 0 ms: echo-cancel-tail + 2 x echo-cancel-delay "
       "must be at least 0.0625 ms (nothing changed)"},
      {chip + "echo-cancel-tail 0.001", 2, "echo-cancel-tail" + taps + "0.001 ms"},
  });
  EXPECT_EQ(RegistryBytes(dir / "state-AEC/registry.reg", "AEC"), aec);
  // The least that runs: a tail of one tap, a window of one correlation sample.
  for (const char* set : {"echo-cancel-tail 0.0625", "echo-cancel-window 0.5"}) {
    const RunResult r = Kt540(chip + set);
    EXPECT_EQ(r.code, 0) << set << "\n" << r.out;
  }
}

// An item of two channels takes one value for both, as amixer's controls
// do, or one a channel; any other count says which it takes.
TEST(HostControl, OneValueSetsEveryChannelOfATwoChannelItem) {
  Folder dir;
  const std::string state = " --state " + dir / "state";
  const Case kCases[] = {
      {"master-volume -6dB", 0, "name='master-volume' ; type=DB,access=rw,values=2,range=-46.5..0 dB step 0.25 : values=-6,-6\n"},
      {"master-mute on", 0, "name='master-mute' ; type=BOOLEAN,access=rw,values=2,range=on|off : values=on,on\n"},
      {"line-volume -3", 0, "range=-34.5..12 dB step 1.5 : values=-3,-3\n"},
      {"reverb-level -6", 0, "name='reverb-level' ; type=DB,access=rw,values=2,range=-100..0 dB : values=-6,-6\n"},
      {"master-volume -3 -9", 0, "values=-3,-9\n"},
      {"master-volume -6 -6 -6", 2, "set master-volume: give 1 value (every channel) or 2 (left, right), not 3 ('-6 -6 -6')"},
      {"master-volume", 2, "set master-volume needs 1 value (every channel) or 2 (left, right): decibels from -46.5 to 0"},
      {"master-volume -99", 2, "master-volume takes 1 value (every channel) or 2 (left, right): decibels from -46.5 to 0 "
                               "in steps of 0.25, not '-99'"},
      {"reverb-level 0 0 0", 2, "set reverb-level: give 1 value (every channel) or 2 (front, rear), not 3"},
      // Values that are not channels are each given.
      {"speaker-fl-position 1", 2, "set speaker-fl-position needs 3 values: numbers from -100 to 100 m, not 1"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Kt540(state + " --setting KaraokeSupport=1 control set " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  // What was set is what the driver keeps: a later run reads it back.
  const RunResult r = Kt540(state + " control get master-volume");
  EXPECT_NE(r.out.find("values=-3,-9\n"), std::string::npos) << r.out;
}

// The items whose record words have no range of their own take what the
// driver's effects make of them: the virtualiser's modes (the coefficient
// file's records), the matrix decoder's five fields, the bass manager's
// switch, the canceller's reference delay; a value outside is refused with
// the range and nothing changes.
TEST(HostControl, ItemsTakeTheRangesTheirEffectsGive) {
  Folder dir;
  const std::string hp = " --state " + dir / "c" + " --family C --variant 21C control ";
  const std::string seam = " --state " + dir / "e" + " --family E --variant 7310 --setting TestCapabilityBits=6 control ";
  const std::string aec = " --state " + dir / "aec" + " --family E --variant 7305 control ";
  const std::string a = " --state " + dir / "a" + " control ";
  const std::string modes = "one of fold-down|room|hall|dry|plain-mix|virtual-backs";
  const Case kCases[] = {
      {hp + "set headphone-virtualizer-room hall", 0, "range=fold-down|room|hall|dry|plain-mix|virtual-backs : values=hall\n"},
      {hp + "set headphone-virtualizer-room 7", 2, "headphone-virtualizer-room takes 1 value: " + modes + ", not '7'"},
      {hp + "set headphone-virtualizer-room -1", 2, modes + ", not '-1'"},
      {hp + "get headphone-virtualizer-room", 0, "values=hall\n"},
      {seam + "set stereo-virtualizer-mode 5", 0, "values=virtual-backs\n"},
      {seam + "set stereo-virtualizer-mode 6", 2, modes + ", not '6'"},
      // The decoder marks what its mode does not read; the values stay as set.
      {seam + "set matrix-decoder 1 3 7 3 0", 0,
       "range=on|off,0..10,0..14,0..7,on|off : values=on,3,7,3,off\n  ; dimension, centre-width, panorama unused in mode 3\n"},
      {seam + "set matrix-decoder on 2 14 7 on", 0, "values=on,2,14,7,on\n"},
      {seam + "set matrix-decoder 1 11 7 3 0", 2,
       "matrix-decoder takes 5 values: switch on|off, mode 0..10, dimension 0..14, centre-width 0..7, panorama on|off, "
       "not '11'"},
      {seam + "set matrix-decoder 1 2 15 3 0", 2, "not '15'"},
      {seam + "set matrix-decoder 1 2 7 8 0", 2, "not '8'"},
      {seam + "set matrix-decoder 1 2 7 3 2", 2, "not '2'"},
      {seam + "get matrix-decoder", 0, "values=on,2,14,7,on\n"},
      {a + "set bass-management on", 0, "type=BOOLEAN,access=rw,values=1,range=on|off : values=on\n"},
      {a + "set bass-management 2", 2, "bass-management takes 1 value: on or off, not '2'"},
      {aec + "set echo-cancel-process-word 800", 0, "range=0..800 samples at 16 kHz : values=800\n"},
      {aec + "set echo-cancel-process-word 801", 2, "integers from 0 to 800 samples at 16 kHz, not '801'"},
      {aec + "set echo-cancel-process-word -1", 2, "not '-1'"},
      {a + "get level-meters-in", 0, "range=-32768..32767 : values=0,0 (dBFS: -inf,-inf)\n"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Kt540(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
  }
  // For scripts: the fields by name, the meters in dBFS (null for silence).
  RunResult r = Kt540("--json" + seam + "get matrix-decoder");
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["values"], nlohmann::json::parse(R"([true, 2, 14, 7, true])")) << r.out;
  EXPECT_EQ(j["fields"][1], nlohmann::json::parse(R"({"name": "mode", "type": "INTEGER", "min": 0, "max": 10})")) << r.out;
  r = Kt540("--json" + a + "get level-meters-out");
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["dbfs"], nlohmann::json::parse("[null, null, null, null, null, null, null, null]")) << r.out;
}

TEST(HostControl, LevelsReadInDbfsAgainstTheSixteenBitScale) {
  const struct {
    double raw;
    const char* dbfs;
  } kCases[] = {{32767, "0.0"}, {-32768, "0.0"}, {16384, "-6.0"}, {3277, "-20.0"}, {1, "-90.3"}, {0, "-inf"}};
  for (const auto& c : kCases) EXPECT_EQ(host::panel::DbfsText(c.raw), c.dbfs) << c.raw;
}

}  // namespace

#endif
