#include "controlitems.h"

#include "environmentnames.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace host::panel {

namespace {

constexpr double kInt32Min = -2147483648.0, kInt32Max = 2147483647.0;

const char* const kChannels[8] = {"fl", "fr", "c", "lfe", "rl", "rr", "sl", "sr"};
constexpr uint32_t kLfe = 3;

// The reverb presets: row 0 turns the reverb off, rows 1 to 27 are the
// environments of the driver's table in its order, 28 the engine's own.
const std::vector<Choice> kReverbPresets = ReverbPresetChoices();

const std::vector<Choice> kSpeakerConfigs = {
    {"headphones", 1}, {"mono", 2}, {"quad", 3}, {"stereo", 4}, {"surround", 5}, {"5.1", 6}, {"7.1", 7},
    // The device's own six-channel layouts: 19 keeps six speakers, 20 folds
    // the centre and the rear pair into the front pair.
    {"six-channel", 19}, {"six-channel-front-fold", 20}, {"layout-19", 19, true}, {"layout-20", 20, true}};

// The engine's output channels for each speaker configuration code: mono,
// stereo and headphones take the front pair, quad and surround four, the
// six-channel layouts (both) and 5.1 six, 7.1 eight.
constexpr struct {
  int64_t code;
  int channels;
} kSpeakerConfigChannels[] = {{1, 2}, {2, 2}, {3, 4}, {4, 2}, {5, 4}, {6, 6}, {7, 8}, {19, 6}, {20, 6}};

const std::vector<Choice> kSpdifModes = {{"off", 0},  {"pcm-48k", 1}, {"pcm-44k", 2},  {"pcm-output-rate", 4},
                                         {"ac3", 16}, {"dts", 32},    {"pcm-96k", 64}, {"pcm-192k", 128}};
const std::vector<Choice> kListenerModes = {{"common", 0}, {"3d", 1}};
const std::vector<Choice> kReverbRooms = {{"small", 0}, {"medium", 1}, {"large", 2}};
const std::vector<Choice> kMicEffectModes = {{"echo", 0}, {"voice-change", 1}};
const std::vector<Choice> kOutputRates = {{"44100", 44100}, {"48000", 48000}, {"96000", 96000}, {"192000", 192000}};
const std::vector<Choice> kUpmixTypes = {{"steered", 1}, {"centre-extraction", 2}, {"steered-soft-front", 3}};
const std::vector<Choice> kEchoGates = {{"off", 0}, {"converging", 1}, {"always", 2}, {"converging-alt", 3}};
// The virtualiser's modes are the kinds of the coefficient file's records,
// and the file kt540 writes has these: for headphones a room, a hall and a
// dry set, for two speakers virtual backs, and two plain 5 x 2 mixes. A
// mode without a record would leave the room's filters playing.
const std::vector<Choice> kVirtualizerModes = {{"fold-down", 0}, {"room", 1},      {"hall", 2},
                                               {"dry", 3},       {"plain-mix", 4}, {"virtual-backs", 5}};
// The voice change's presets, named by their pitch shift in semitones
// (their echo: none for plain, +5 dB for up-10, 0 dB for the others).
const std::vector<Choice> kVoicePresets = {{"plain", 0}, {"down-6", 1}, {"up-10", 2}, {"down-3", 3}, {"up-5", 4}};
// The subband upmixer's front/back balance: 7 leaves it as it is, a preset
// below moves the front into the rear by sevenths (rear-7: all of it), one
// above moves the rear into the front.
const std::vector<Choice> kUpmixPresets = {
    {"rear-7", 0},   {"rear-6", 1},   {"rear-5", 2},   {"rear-4", 3},   {"rear-3", 4},
    {"rear-2", 5},   {"rear-1", 6},   {"balanced", 7}, {"front-1", 8},  {"front-2", 9},
    {"front-3", 10}, {"front-4", 11}, {"front-5", 12}, {"front-6", 13}, {"front-7", 14}};
// The matrix decoder's record: its switch, its mode (0 to 10), the
// dimension (0 to 14), the centre width (0 to 7) and the panorama switch.
// The engine marks with bit 31 the words the mode does not use.
const std::vector<Field> kMatrixDecoderFields = {{"switch", Kind::Bool},
                                                 {"mode", Kind::Int, 0, 10},
                                                 {"dimension", Kind::Int, 0, 14},
                                                 {"centre-width", Kind::Int, 0, 7},
                                                 {"panorama", Kind::Bool}};
constexpr uint32_t kEngineMark = 0x80000000u;
// The canceller takes up to 800 samples (50 ms) of its 16 kHz reference late.
constexpr double kMostReferenceDelay = 800;

// How a get reaches the item: asked for directly; selected first by a set
// with bit 31 of the request's first (or second) word; selected by any set
// of the first word; or, for a set, the whole record read and sent back.
enum class Get { Plain, Select, SelectSecondWord, SelectAnySet, ReadModifyWrite };
enum class Access { ReadWrite, ReadOnly, SetOnly };

// What a group of rows is repeated over: once, the ten bands, the eight
// channels, or each channel's ten bands.
enum class Over { Once, Bands, Channels, ChannelBands };
// Prefix words a repeated row fills in: the repeat's index (band, channel or
// speaker) and, over channel bands, the band.
constexpr uint32_t kEach = 0xFFFFFFF0u, kEachBand = 0xFFFFFFF1u;

// One item, or one per repeat of its group. In names, "{c}" is the
// channel's short name and "{n}" the band.
struct Row {
  const char* name = "";
  uint32_t id = 0;
  Kind kind = Kind::Int;
  Enc enc = Enc::Int32;
  uint32_t offset = 0, size = 0;
  std::vector<uint32_t> prefix = {};
  Get get = Get::Plain;
  Access access = Access::ReadWrite;
  int count = 1;
  double min = kInt32Min, max = kInt32Max;
  const char* unit = "";
  const std::vector<Choice>* choices = nullptr;
  int bitShift = 0, bitWidth = 1;
  bool bitSigned = false;
  double bitScale = 1, bitBase = 0;
  bool hex = false;
  uint32_t readId = 0;      // a read-modify-write reads this property (0: the item's own)
  uint32_t offsetStep = 0;  // bytes further in the record for each channel
  bool noLfe = false;       // not repeated for the low-frequency channel
  // Per channel: the Settings value a start reads the item from, when a set
  // saves it under another name (so a set lasts only while the driver runs).
  const char* const* loadNames = nullptr;
  const char* spread = nullptr;  // one value sets all `count`, named so
  const std::vector<Field>* fields = nullptr;
  uint32_t markBits = 0;
  bool fullScale = false;
};

struct Group {
  Over over;
  std::vector<Row> rows;
};

// The equaliser applies whatever it is given: beyond 12 dB a band only clips.
constexpr double kBandDb = 12;
// Speaker positions, in metres from the listener: x to the right, y up, z to the front.
constexpr double kRoom = 100;
// A speaker's level is capped at +12 dB: a gain above it is stored and played as +12 dB.
constexpr double kGainTopDb = 12;
// A speaker gain is taken, stored and saved up to +15 dB; what plays is
// capped at kGainTopDb.
constexpr double kSpeakerGainTopDb = 15;
// The Settings values a start reads the speaker gains from, in the record's
// (and kChannels') order; a set saves under the names without the "r".
const char* const kGainLoadNames[8] = {"rWaveOutVolL", "rWaveOutVolR", "rCentreVol", "rLfeVol",
                                       "rRearVolL",    "rRearVolR",    "rSideVolL",  "rSideVolR"};

using K = Kind;
using E = Enc;
constexpr Get RMW = Get::ReadModifyWrite, SEL = Get::Select;
constexpr Access RO = Access::ReadOnly;

const std::vector<Group>& Table() {
  static const std::vector<Group> groups = {
      // The output: S/PDIF, the listener's mode and speakers, the reverb.
      {Over::Once,
       {{.name = "spdif-output", .id = 2, .kind = K::Enum, .enc = E::Byte, .offset = 0, .size = 12, .get = RMW, .choices = &kSpdifModes},
        {.name = "listener-mode", .id = 4, .kind = K::Enum, .offset = 0, .size = 12, .get = RMW, .choices = &kListenerModes},
        {.name = "speaker-config", .id = 4, .kind = K::Enum, .offset = 4, .size = 12, .get = RMW, .choices = &kSpeakerConfigs},
        {.name = "reverb-preset", .id = 5, .kind = K::Enum, .offset = 0, .size = 8, .get = RMW, .choices = &kReverbPresets},
        {.name = "reverb-room", .id = 5, .kind = K::Enum, .offset = 4, .size = 8, .get = RMW, .choices = &kReverbRooms},
        // The front and the rear reverb level.
        {.name = "reverb-level", .id = 101, .kind = K::Db, .enc = E::Q16, .offset = 0, .size = 8, .count = 2, .min = -100, .max = 0, .unit = "dB", .spread = "front, rear"},
        // The equaliser's switch (band 10) and its bands for all channels.
        {.name = "eq", .id = 9, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {10}, .get = SEL}}},
      {Over::Bands,
       {{.name = "eq-band-{n}", .id = 9, .kind = K::Db, .enc = E::Q16, .offset = 4, .size = 8, .prefix = {kEach}, .get = SEL, .min = -kBandDb, .max = kBandDb, .unit = "dB"}}},
      {Over::ChannelBands,
       {{.name = "eq-{c}-band-{n}", .id = 102, .kind = K::Db, .enc = E::Q16, .offset = 8, .size = 12, .prefix = {kEach, kEachBand}, .get = Get::SelectSecondWord, .min = -kBandDb, .max = kBandDb, .unit = "dB"}}},
      // The 3D speakers (item 8 of the placement property) and each speaker's place.
      {Over::Once,
       {{.name = "3d-speakers", .id = 10, .kind = K::Bool, .enc = E::Byte, .offset = 8, .size = 20, .prefix = {8, 3}, .get = SEL},
        {.name = "3d-distance", .id = 10, .kind = K::Float, .enc = E::Float, .offset = 8, .size = 20, .prefix = {8, 4}, .get = SEL, .min = 0.001, .max = kRoom, .unit = "m"},
        {.name = "3d-max-channels", .id = 10, .offset = 8, .size = 20, .prefix = {8, 5}, .get = SEL, .access = RO, .min = 0, .max = 8}}},
      {Over::Channels,
       {{.name = "speaker-{c}-position", .id = 10, .kind = K::Float, .enc = E::Float, .offset = 8, .size = 20, .prefix = {kEach, 0}, .get = SEL, .count = 3, .min = -kRoom, .max = kRoom, .unit = "m"},
        {.name = "speaker-{c}-enabled", .id = 10, .kind = K::Bool, .enc = E::Byte, .offset = 8, .size = 20, .prefix = {kEach, 1}, .get = SEL},
        {.name = "speaker-{c}-level", .id = 10, .kind = K::Db, .enc = E::Q16, .offset = 8, .size = 20, .prefix = {kEach, 2}, .get = SEL, .access = RO, .min = -100, .max = kGainTopDb, .unit = "dB"}}},
      {Over::Once,
       {{.name = "head-position", .id = 10, .kind = K::Float, .enc = E::Float, .offset = 8, .size = 20, .prefix = {9, 0}, .get = SEL, .count = 3, .min = -kRoom, .max = kRoom, .unit = "m"},
        // The karaoke items: a get answers the item a select-set named. The
        // pitch shifter takes at most an octave either way; the vocal cancel
        // mixes the pair's other channel in by hundredths.
        {.name = "karaoke", .id = 16, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {0}, .get = SEL},
        {.name = "key-shift", .id = 16, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {1}, .get = SEL},
        {.name = "key-shift-level", .id = 16, .offset = 4, .size = 8, .prefix = {2}, .get = SEL, .min = -12, .max = 12, .unit = "semitones"},
        {.name = "vocal-cancel", .id = 16, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {3}, .get = SEL},
        {.name = "vocal-cancel-level", .id = 16, .offset = 4, .size = 8, .prefix = {4}, .get = SEL, .min = 0, .max = 100, .unit = "%"},
        // The microphone effect, selected as the karaoke items are. The
        // echo's gain: its presets span -96 to +5 dB, and the echo level
        // saturates at its 16-bit top a little above +12 dB.
        {.name = "mic-effect", .id = 24, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {0}, .get = SEL},
        {.name = "mic-effect-mode", .id = 24, .kind = K::Enum, .offset = 4, .size = 8, .prefix = {1}, .get = SEL, .choices = &kMicEffectModes},
        {.name = "mic-echo", .id = 24, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {2}, .get = SEL},
        {.name = "mic-echo-gain", .id = 24, .kind = K::Db, .enc = E::Q16, .offset = 4, .size = 8, .prefix = {3}, .get = SEL, .min = -96, .max = 12, .unit = "dB"},
        {.name = "voice-change-preset", .id = 24, .kind = K::Enum, .offset = 4, .size = 8, .prefix = {4}, .get = SEL, .choices = &kVoicePresets},
        {.name = "voice-change", .id = 24, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 8, .prefix = {5}, .get = SEL},
        // The level meters, the matrix decoder, the virtualisers.
        {.name = "level-meter-channels", .id = 17, .offset = 0, .size = 24, .access = RO, .min = 0, .max = 8},
        {.name = "level-meters-out", .id = 17, .enc = E::Int16, .offset = 4, .size = 24, .access = RO, .count = 8, .min = -32768, .max = 32767, .fullScale = true},
        {.name = "level-meters-in", .id = 17, .enc = E::Int16, .offset = 20, .size = 24, .access = RO, .count = 2, .min = -32768, .max = 32767, .fullScale = true},
        {.name = "matrix-decoder", .id = 29, .offset = 0, .size = 20, .count = 5, .fields = &kMatrixDecoderFields, .markBits = kEngineMark},
        {.name = "headphone-virtualizer", .id = 30, .kind = K::Bool, .enc = E::Byte, .offset = 0, .size = 8, .get = RMW},
        {.name = "headphone-virtualizer-room", .id = 30, .kind = K::Enum, .offset = 4, .size = 8, .get = RMW, .choices = &kVirtualizerModes},
        {.name = "stereo-virtualizer", .id = 31, .kind = K::Bool, .enc = E::Byte, .offset = 0, .size = 8, .get = RMW},
        {.name = "stereo-virtualizer-mode", .id = 31, .kind = K::Enum, .offset = 4, .size = 8, .get = RMW, .choices = &kVirtualizerModes},
        // The bass manager: its crossover takes 40 to 1000 Hz; the
        // low-frequency trim is capped at +12 dB after it.
        {.name = "bass-management", .id = 32, .kind = K::Bool, .offset = 0, .size = 20, .get = RMW},
        {.name = "bass-corner", .id = 32, .offset = 8, .size = 20, .get = RMW, .min = 40, .max = 1000, .unit = "Hz"},
        {.name = "bass-level", .id = 32, .kind = K::Db, .enc = E::Q16, .offset = 16, .size = 20, .get = RMW, .min = -100, .max = kGainTopDb, .unit = "dB"},
        {.name = "eq-meters", .id = 33, .kind = K::Db, .enc = E::Q16, .offset = 0, .size = 40, .access = RO, .count = 10, .min = -100, .max = 12, .unit = "dB"},
        {.name = "eq-meters-switch", .id = 33, .kind = K::Bool, .offset = 0, .size = 40, .access = Access::SetOnly}}},
      // The speaker gains (property 3) in their record's order, and the
      // speaker manager (36), whose gets answer the item a select-set named.
      {Over::Channels,
       {{.name = "gain-{c}", .id = 3, .kind = K::Db, .enc = E::Q16, .offset = 0, .size = 40, .get = RMW, .min = -100, .max = kSpeakerGainTopDb, .unit = "dB", .offsetStep = 4, .loadNames = kGainLoadNames},
        {.name = "speaker-size-{c}", .id = 36, .kind = K::Bool, .offset = 8, .size = 16, .prefix = {kEach, 0}, .get = SEL, .noLfe = true}}},
      {Over::Once,
       {// Its switch and corner frequency, and the delays (the delay line holds 20 ms).
        {.name = "speaker-manager", .id = 36, .offset = 8, .size = 16, .prefix = {8, 0}, .get = SEL, .count = 2, .min = 0, .max = 1000},
        {.name = "speaker-compensation", .id = 36, .kind = K::Bool, .offset = 8, .size = 16, .prefix = {8, 1}, .get = SEL},
        {.name = "delay-c", .id = 36, .offset = 8, .size = 16, .prefix = {2, 1}, .get = SEL, .min = 0, .max = 19, .unit = "ms"},
        {.name = "delay-rear", .id = 36, .offset = 8, .size = 16, .prefix = {4, 1}, .get = SEL, .min = 0, .max = 19, .unit = "ms"},
        {.name = "delay-side", .id = 36, .offset = 8, .size = 16, .prefix = {6, 1}, .get = SEL, .min = 0, .max = 19, .unit = "ms"},
        {.name = "output-rate", .id = 105, .kind = K::Enum, .offset = 0, .size = 8, .get = RMW, .choices = &kOutputRates},
        // What the panel reads of the device and of the driver: bytes of the
        // speaker record (255 in a get means the device hides the switch),
        // the output options and the multi-streaming switch.
        {.name = "center-bass-exchange", .id = 4, .kind = K::Bool, .enc = E::Byte, .offset = 8, .size = 12, .get = RMW},
        {.name = "headphones-as-rear", .id = 4, .kind = K::Bool, .enc = E::Byte, .offset = 11, .size = 12, .get = RMW},
        {.name = "speaker-config-supported", .id = 6, .kind = K::Enum, .offset = 4, .size = 12, .get = RMW, .access = Access::SetOnly, .choices = &kSpeakerConfigs, .readId = 4},
        {.name = "device-info", .id = 1, .offset = 0, .size = 12, .access = RO, .count = 3, .hex = true},
        {.name = "interface-version", .id = 11, .offset = 0, .size = 8, .access = RO, .count = 2},
        {.name = "oem-logo", .id = 12, .offset = 0, .size = 12, .access = RO},
        {.name = "panel-disabled", .id = 12, .kind = K::Bool, .enc = E::Bits, .offset = 4, .size = 12, .access = RO, .bitShift = 0},
        {.name = "advanced-disabled", .id = 12, .kind = K::Bool, .enc = E::Bits, .offset = 4, .size = 12, .access = RO, .bitShift = 1},
        {.name = "multi-streaming", .id = 34, .kind = K::Bool, .offset = 0, .size = 4},
        {.name = "headphone-lr-exchange", .id = 35, .kind = K::Bool, .enc = E::Byte, .offset = 0, .size = 6, .get = RMW},
        {.name = "dual-2d", .id = 35, .kind = K::Bool, .enc = E::Byte, .offset = 1, .size = 6, .get = RMW},
        {.name = "mute-subwoofer", .id = 35, .kind = K::Bool, .enc = E::Byte, .offset = 2, .size = 6, .get = RMW},
        {.name = "headphone-mute-rear", .id = 35, .kind = K::Bool, .enc = E::Byte, .offset = 3, .size = 6, .get = RMW},
        {.name = "side-rear-exchange", .id = 35, .kind = K::Bool, .enc = E::Byte, .offset = 4, .size = 6, .get = RMW},
        // The version texts, each by its selector, which any set stores.
        {.name = "driver-version", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {1}, .get = Get::SelectAnySet, .access = RO},
        {.name = "version-2", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {2}, .get = Get::SelectAnySet, .access = RO},
        {.name = "version-3", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {3}, .get = Get::SelectAnySet, .access = RO},
        {.name = "version-4", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {4}, .get = Get::SelectAnySet, .access = RO},
        {.name = "version-5", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {5}, .get = Get::SelectAnySet, .access = RO},
        {.name = "version-7", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {7}, .get = Get::SelectAnySet, .access = RO},
        {.name = "version-8", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {8}, .get = Get::SelectAnySet, .access = RO},
        {.name = "driver-file", .id = 48, .kind = K::Text, .enc = E::Text, .offset = 4, .size = 68, .prefix = {9}, .get = Get::SelectAnySet, .access = RO},
        {.name = "channel-mask", .id = 104, .offset = 0, .size = 4, .access = RO, .hex = true},
        // The subband upmixer ("NeoParam") and the echo canceller ("AEC"),
        // both effects that keep their own records.
        {.name = "upmix", .id = 38, .kind = K::Bool, .offset = 0, .size = 16, .get = RMW},
        {.name = "upmix-type", .id = 38, .kind = K::Enum, .offset = 4, .size = 16, .get = RMW, .choices = &kUpmixTypes},
        {.name = "upmix-level", .id = 38, .kind = K::Float, .enc = E::Float, .offset = 8, .size = 16, .get = RMW, .min = 0, .max = 1},
        {.name = "upmix-preset", .id = 38, .kind = K::Enum, .offset = 12, .size = 16, .get = RMW, .choices = &kUpmixPresets},
        {.name = "echo-cancel", .id = 100, .kind = K::Bool, .offset = 8, .size = 40, .get = RMW},
        {.name = "echo-cancel-bypass", .id = 100, .kind = K::Bool, .offset = 0, .size = 40, .get = RMW},
        {.name = "echo-cancel-keep-stereo", .id = 100, .kind = K::Bool, .offset = 4, .size = 40, .get = RMW},
        // The canceller's ranges, in milliseconds; a span of 0 is refused.
        {.name = "echo-cancel-reserved", .id = 100, .kind = K::Float, .enc = E::Float, .offset = 12, .size = 40, .get = RMW, .min = 0, .max = 50, .unit = "ms"},
        {.name = "echo-cancel-delay", .id = 100, .kind = K::Float, .enc = E::Float, .offset = 16, .size = 40, .get = RMW, .min = 0, .max = 50, .unit = "ms"},
        {.name = "echo-cancel-tail", .id = 100, .kind = K::Float, .enc = E::Float, .offset = 20, .size = 40, .get = RMW, .min = 0.001, .max = 256, .unit = "ms"},
        {.name = "echo-cancel-search", .id = 100, .kind = K::Float, .enc = E::Float, .offset = 24, .size = 40, .get = RMW, .min = 0, .max = 100, .unit = "ms"},
        {.name = "echo-cancel-window", .id = 100, .kind = K::Float, .enc = E::Float, .offset = 28, .size = 40, .get = RMW, .min = 0.5, .max = 256, .unit = "ms"},
        // Its flags word: switches, two gates, the output gain in eighths
        // above 1 and the limiter's threshold as a signed fraction.
        {.name = "echo-cancel-a-posteriori", .id = 100, .kind = K::Bool, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .bitShift = 0},
        {.name = "echo-cancel-coherence-scaling", .id = 100, .kind = K::Bool, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .bitShift = 1},
        {.name = "echo-cancel-gamma-scaling", .id = 100, .kind = K::Bool, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .bitShift = 2},
        {.name = "echo-cancel-limiter", .id = 100, .kind = K::Bool, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .bitShift = 3},
        {.name = "echo-cancel-pe-pf-gate", .id = 100, .kind = K::Enum, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .choices = &kEchoGates, .bitShift = 4, .bitWidth = 2},
        {.name = "echo-cancel-pe-pm-gate", .id = 100, .kind = K::Enum, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .choices = &kEchoGates, .bitShift = 6, .bitWidth = 2},
        {.name = "echo-cancel-output-gain", .id = 100, .kind = K::Float, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .min = 1, .max = 1 + 63 * 0.125, .unit = "x", .bitShift = 8, .bitWidth = 6, .bitScale = 0.125, .bitBase = 1},
        {.name = "echo-cancel-limiter-threshold", .id = 100, .kind = K::Float, .enc = E::Bits, .offset = 32, .size = 40, .get = RMW, .min = -1, .max = 32767 / 32768.0, .bitShift = 16, .bitWidth = 16, .bitSigned = true, .bitScale = 1 / 32768.0},
        {.name = "echo-cancel-process-word", .id = 100, .offset = 36, .size = 40, .get = RMW, .min = 0, .max = kMostReferenceDelay, .unit = "samples at 16 kHz"}}},
  };
  return groups;
}

std::string Replace(std::string text, const char* key, const std::string& by) {
  if (const size_t at = text.find(key); at != std::string::npos) text.replace(at, std::strlen(key), by);
  return text;
}

// The row's item for channel `ch` and band `band` of its repeat.
Item FromRow(const Row& r, uint32_t ch, uint32_t band, Over over) {
  const uint32_t each = over == Over::Bands ? band : ch;
  Item i;
  i.name = Replace(Replace(r.name, "{c}", kChannels[ch]), "{n}", std::to_string(band));
  i.id = r.id;
  i.kind = r.kind;
  i.enc = r.enc;
  i.offset = r.offset + r.offsetStep * each;
  i.count = r.count;
  i.size = r.size;
  for (uint32_t w : r.prefix) i.prefix.push_back(w == kEach ? each : w == kEachBand ? band : w);
  i.selectWord = r.get == Get::SelectSecondWord ? 1 : r.get == Get::Select || r.get == Get::SelectAnySet ? 0 : -1;
  i.selectPlain = r.get == Get::SelectAnySet;
  i.readModifyWrite = r.get == Get::ReadModifyWrite;
  i.readId = r.readId;
  i.readable = r.access != Access::SetOnly;
  i.writable = r.access != Access::ReadOnly;
  i.min = r.min, i.max = r.max, i.unit = r.unit;
  if (r.choices) i.choices = *r.choices;
  i.bitShift = r.bitShift, i.bitWidth = r.bitWidth, i.bitSigned = r.bitSigned;
  i.bitScale = r.bitScale, i.bitBase = r.bitBase;
  i.hex = r.hex;
  if (r.loadNames) i.loadName = r.loadNames[ch];
  if (r.loadNames) i.playTop = kGainTopDb;
  i.spread = r.spread;
  if (r.fields) i.fields = *r.fields;
  i.markBits = r.markBits;
  i.fullScale = r.fullScale;
  return i;
}

std::vector<Item> BuildItems() {
  std::vector<Item> items;
  for (const Group& g : Table()) {
    const uint32_t channels = g.over == Over::Channels || g.over == Over::ChannelBands ? 8 : 1;
    const uint32_t bands = g.over == Over::Bands || g.over == Over::ChannelBands ? 10 : 1;
    for (uint32_t ch = 0; ch < channels; ++ch)
      for (uint32_t band = 0; band < bands; ++band)
        for (const Row& r : g.rows)
          if (!(r.noLfe && ch == kLfe)) items.push_back(FromRow(r, ch, band, g.over));
  }
  for (size_t k = 0; k < items.size(); ++k) items[k].numid = uint32_t(k + 1);
  return items;
}

std::string Format(const char* fmt, double v) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, v);
  return text;
}

std::string WithUnit(const Item& i, std::string text) { return i.unit[0] ? text + " " + i.unit : text; }

uint32_t EncSize(Enc e) { return e == Enc::Byte ? 1 : (e == Enc::Int16 ? 2 : 4); }

uint32_t BitMask(const Item& i) { return i.bitWidth >= 32 ? 0xFFFFFFFFu : ((1u << i.bitWidth) - 1) << i.bitShift; }

}  // namespace

const std::vector<Item>& ControlItems() {
  static const std::vector<Item> items = BuildItems();
  return items;
}

// The items KEY names: NAME or name=NAME, numid=N or N (one item), id=N
// (every item of the property).
std::vector<const Item*> FindItems(const std::string& key) {
  std::vector<const Item*> found;
  auto number = [](const std::string& text, uint32_t& n) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
  };
  auto starts = [&](const char* prefix) { return key.rfind(prefix, 0) == 0; };
  std::string name = starts("name=") ? key.substr(5) : key;
  if (name.size() >= 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  uint32_t n = 0;
  const bool byId = starts("id=") && number(key.substr(3), n);
  const bool byNumid = (starts("numid=") && number(key.substr(6), n)) || (!starts("name=") && number(key, n));
  for (const Item& i : ControlItems()) {
    if (byId ? i.id == n : byNumid ? i.numid == n : i.name == name) found.push_back(&i);
  }
  return found;
}

namespace {

// The item as its `k`th value sees it: that value's own kind and range
// where the item's values differ.
Item ValueItem(const Item& i, int k) {
  if (i.fields.empty() || k < 0 || size_t(k) >= i.fields.size()) return i;
  Item v = i;
  v.kind = i.fields[size_t(k)].kind;
  v.min = i.fields[size_t(k)].min, v.max = i.fields[size_t(k)].max;
  v.fields.clear();
  return v;
}

std::string OneRange(const Item& i) {
  switch (i.kind) {
    case Kind::Bool: return "on|off";
    case Kind::Enum: {
      std::string out;
      for (const Choice& c : i.choices)
        if (!c.alias) out += (out.empty() ? "" : "|") + std::string(c.name);
      return out;
    }
    case Kind::Int: return WithUnit(i, Format("%.0f", i.min) + ".." + Format("%.0f", i.max));
    case Kind::Db:
    case Kind::Float: return WithUnit(i, Format("%g", i.min) + ".." + Format("%g", i.max));
    case Kind::Text: return "text";
  }
  return "";
}

// What one value must be: "on or off", "decibels from -12 to 12", ...
std::string OneAccepted(const Item& i) {
  const std::string unit = i.unit[0] ? std::string(" ") + i.unit : "";
  switch (i.kind) {
    case Kind::Bool: return "on or off";
    case Kind::Enum: return "one of " + OneRange(i);
    case Kind::Int: return "integers from " + Format("%.0f", i.min) + " to " + Format("%.0f", i.max) + unit;
    case Kind::Db: return "decibels from " + Format("%g", i.min) + " to " + Format("%g", i.max);
    case Kind::Float: return "numbers from " + Format("%g", i.min) + " to " + Format("%g", i.max) + unit;
    case Kind::Text: return "a text";
  }
  return "";
}

}  // namespace

std::string RangeText(const Item& i) {
  if (i.fields.empty()) return OneRange(i);
  std::string out;
  for (int k = 0; k < int(i.fields.size()); ++k) out += (k ? "," : "") + OneRange(ValueItem(i, k));
  return out;
}

std::string KindName(const Item& i) {
  switch (i.kind) {
    case Kind::Bool: return "BOOLEAN";
    case Kind::Int: return "INTEGER";
    case Kind::Enum: return "ENUMERATED";
    case Kind::Db: return "DB";
    case Kind::Float: return "FLOAT";
    case Kind::Text: return "TEXT";
  }
  return "";
}

std::string CountText(const Item& i) {
  if (i.spread && i.count > 1) return "1 value (every channel) or " + std::to_string(i.count) + " (" + i.spread + ")";
  return i.count == 1 ? "1 value" : std::to_string(i.count) + " values";
}

// What a value of the item must be, for messages.
std::string Accepted(const Item& i) {
  if (i.fields.empty()) return CountText(i) + ": " + OneAccepted(i);
  std::string each;
  for (int k = 0; k < int(i.fields.size()); ++k)
    each += std::string(k ? ", " : "") + i.fields[size_t(k)].name + " " + OneRange(ValueItem(i, k));
  return CountText(i) + ": " + each;
}

bool ParseValues(const Item& i, const std::vector<std::string>& given, std::vector<double>& values, std::string& error) {
  std::vector<std::string> text = given;
  if (i.spread && text.size() == 1) text.assign(size_t(i.count), given.front());
  if (text.size() != size_t(i.count)) {
    error = text.empty() ? "set " + i.name + " needs " + Accepted(i)
            : i.spread   ? "set " + i.name + ": give " + CountText(i) + ", not " + std::to_string(text.size())
                         : "set " + i.name + " needs " + Accepted(i) + ", not " + std::to_string(text.size());
    return false;
  }
  values.clear();
  for (int k = 0; k < i.count; ++k) {
    const std::optional<double> v = ParseValue(i, text[size_t(k)], k);
    if (!v) {
      error = i.name + " takes " + Accepted(i) + ", not '" + text[size_t(k)] + "'";
      return false;
    }
    values.push_back(*v);
  }
  return true;
}

std::optional<double> ParseValue(const Item& item, const std::string& text, int k) {
  const Item i = ValueItem(item, k);
  if (i.kind == Kind::Bool) {
    if (text == "on" || text == "1") return 1.0;
    if (text == "off" || text == "0") return 0.0;
    return std::nullopt;
  }
  if (i.kind == Kind::Enum) {
    for (const Choice& c : i.choices) {
      if (text == c.name || text == std::to_string(c.code)) return double(c.code);
    }
    return std::nullopt;
  }
  if (i.kind == Kind::Text) return std::nullopt;
  const char* b = text.data();
  const char* e = b + text.size();
  double v = 0;
  if (i.kind == Kind::Int) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(b, e, n, 10);
    if (ec != std::errc() || p != e || text.empty()) return std::nullopt;
    v = double(n);
  } else {
    // "-6dB" and "-6 dB" read as -6 for a decibel item.
    std::string number = text;
    if (i.kind == Kind::Db && number.size() > 2 && number.compare(number.size() - 2, 2, "dB") == 0)
      number.resize(number.size() - 2);
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != number.data() + number.size() || number.empty() || !std::isfinite(v))
      return std::nullopt;
  }
  if (v < i.min || v > i.max) return std::nullopt;
  return v;
}

std::string ValueText(const Item& item, double v, int k) {
  const Item i = ValueItem(item, k);
  switch (i.kind) {
    case Kind::Bool: return v == 255 && i.enc == Enc::Byte ? "hidden" : v != 0 ? "on" : "off";
    case Kind::Enum:
      for (const Choice& c : i.choices)
        if (double(c.code) == v && !c.alias) return c.name;
      return Format("%.0f", v);
    case Kind::Int: return i.hex ? "0x" + [&] {
      char text[16];
      std::snprintf(text, sizeof text, "%08X", unsigned(int64_t(v)));
      return std::string(text);
    }() : Format("%.0f", v);
    case Kind::Db: return Format("%.4g", v);
    case Kind::Float: return Format("%.6g", v);
    case Kind::Text: return "";
  }
  return "";
}

// A level against the 16-bit scale's 32768; none for silence.
std::optional<double> Dbfs(double v) {
  if (v == 0) return std::nullopt;
  return 20 * std::log10(std::fabs(v) / 32768.0);
}

std::string DbfsText(double v) {
  const std::optional<double> db = Dbfs(v);
  if (!db) return "-inf";
  // The scale's top reads 0.0, not -0.0.
  return Format("%.1f", std::min(*db, 0.0) > -0.05 ? 0.0 : *db);
}

double Decode(const Item& i, const std::vector<uint8_t>& rec, int k) {
  const uint8_t* at = rec.data() + i.offset + k * (i.enc == Enc::Byte ? 4 : EncSize(i.enc));
  switch (i.enc) {
    case Enc::Byte: return at[0];
    case Enc::Int16: {
      int16_t v;
      std::memcpy(&v, at, 2);
      return v;
    }
    case Enc::Int32: {
      uint32_t word;
      std::memcpy(&word, at, 4);
      return double(int32_t(word & ~i.markBits));
    }
    case Enc::Q16: {
      int32_t v;
      std::memcpy(&v, at, 4);
      return v / 65536.0;
    }
    case Enc::Float: {
      float v;
      std::memcpy(&v, at, 4);
      return v;
    }
    case Enc::Bits: {
      uint32_t word;
      std::memcpy(&word, at, 4);
      int64_t field = (word & BitMask(i)) >> i.bitShift;
      if (i.bitSigned && field >= (int64_t(1) << (i.bitWidth - 1))) field -= int64_t(1) << i.bitWidth;
      return i.bitBase + i.bitScale * double(field);
    }
    case Enc::Text: return 0;
  }
  return 0;
}

bool Marked(const Item& i, const std::vector<uint8_t>& rec, int k) {
  if (!i.markBits || i.enc != Enc::Int32) return false;
  uint32_t word;
  std::memcpy(&word, rec.data() + i.offset + 4 * k, 4);
  return (word & i.markBits) != 0;
}

// The text at the item's place, up to its terminator or the record's end.
std::string DecodeText(const Item& i, const std::vector<uint8_t>& rec) {
  std::string out;
  for (size_t k = i.offset; k < rec.size() && rec[k]; ++k) out += rec[k] >= 0x20 && rec[k] < 0x7F ? char(rec[k]) : '?';
  return out;
}

void Encode(const Item& i, std::vector<uint8_t>& rec, int k, double v) {
  uint8_t* at = rec.data() + i.offset + k * (i.enc == Enc::Byte ? 4 : EncSize(i.enc));
  switch (i.enc) {
    case Enc::Byte: at[0] = uint8_t(v); break;
    case Enc::Int16: {
      const int16_t w = int16_t(v);
      std::memcpy(at, &w, 2);
      break;
    }
    case Enc::Int32: {
      const int32_t w = int32_t(int64_t(v));
      std::memcpy(at, &w, 4);
      break;
    }
    case Enc::Q16: {
      const double q = std::round(v * 65536.0);
      const int32_t w = int32_t(std::clamp(q, kInt32Min, kInt32Max));
      std::memcpy(at, &w, 4);
      break;
    }
    case Enc::Float: {
      const float w = float(v);
      std::memcpy(at, &w, 4);
      break;
    }
    case Enc::Bits: {
      uint32_t word;
      std::memcpy(&word, at, 4);
      const int64_t field = std::llround((v - i.bitBase) / i.bitScale);
      word = (word & ~BitMask(i)) | ((uint32_t(field) << i.bitShift) & BitMask(i));
      std::memcpy(at, &word, 4);
      break;
    }
    case Enc::Text: break;
  }
}

std::string SetNote(const Item& item, double v) {
  if (item.loadName.empty()) return "";
  char word[16];
  std::snprintf(word, sizeof word, "0x%08X", uint32_t(int32_t(std::round(v * 65536.0))));
  std::string note = "lasts only while the driver runs";
  if (item.playTop && v > item.playTop) note += ", heard as " + ValueText(item, item.playTop) + " " + item.unit;
  return note + ": a start (every kt540 run) takes " + item.name + " from \"" + item.loadName +
         "\", which a set does not write; --setting " + item.loadName + "=" + word + " starts with this value";
}

int SpeakerConfigChannels(int64_t code) {
  for (const auto& row : kSpeakerConfigChannels)
    if (row.code == code) return row.channels;
  return 0;
}

std::string RecordRefusal(const Item& i, const std::vector<uint8_t>& rec) {
  constexpr uint32_t kEchoCancel = 100, kDelayAt = 16, kTailAt = 20;
  if (i.id != kEchoCancel || rec.size() < kTailAt + 4) return std::string();
  float delay, tail;
  std::memcpy(&delay, rec.data() + kDelayAt, 4);
  std::memcpy(&tail, rec.data() + kTailAt, 4);
  // The canceller's filter has one tap per 1/16 ms of tail and twice the
  // delay allowance, counted in whole taps as it counts them; without one
  // it refuses to run, and the capture would be the far end's reference.
  if (static_cast<long>((tail + 2 * delay) * 16000.0f / 1000.0f) >= 1) return std::string();
  return i.name + " gives the echo canceller no filter tap with echo-cancel-tail " + Format("%.6g", tail) +
         " ms and echo-cancel-delay " + Format("%.6g", delay) +
         " ms: echo-cancel-tail + 2 x echo-cancel-delay must be at least 0.0625 ms";
}

}  // namespace host::panel
