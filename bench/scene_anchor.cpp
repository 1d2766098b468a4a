// scene_anchor: the moving scene of scene_bench (movingscene.h) rendered by
// OpenAL Soft through its loopback device, as a game would render it with
// that mixer, so that `kt540 scene` has an outside anchor for its cost.
//   scene_anchor TONES SECONDS dry|reverb OUT.wav [--sources N] [--tail S] [--resampler NAME] [--hrtf]
//   scene_anchor --write-scenes DIR SECONDS [--sources N]
// The first renders SECONDS of the scene of N sources (64 unless told), the
// tones read from the folder TONES, into a stereo 16-bit 48 kHz WAVE file:
// every 10 ms of the scene, 480 frames of loopback output, then each
// source's next position. Each source loops the first second of its tone
// file. `reverb` sends every source to one EAX reverb slot loaded with the
// generic environment, the room of kt540's "generic" environment. --tail
// renders S seconds more after the scene, the sources at their last places,
// as kt540 renders its ring-out after the scene's end. The second writes
// DIR/dry and DIR/reverb, each the tones and the scene file (as
// scene_bench leaves them with KT540_SCENE_BENCH_KEEP), for `kt540 scene`
// to play the same scene.
//
// The mapping from the scene's DirectSound 3D defaults: min_distance 1 m,
// max_distance 1e9 m and rolloff 1 become AL_REFERENCE_DISTANCE,
// AL_MAX_DISTANCE and AL_ROLLOFF_FACTOR under AL_INVERSE_DISTANCE_CLAMPED,
// whose gain is DirectSound's min / (min + rolloff (d - min)); doppler
// factor 1 at kt540's speed of sound, 342 m/s. DirectSound's axes are
// left-handed and OpenAL's right-handed, so z is negated on the way: the
// scene's listener facing +z with +y up faces -z here, and a source at +x
// stays on the right.
//
// What is in effect, whatever the machine's OpenAL configuration: the
// configuration files are pointed at nothing before the library starts, so
// the library's own defaults hold, and the device is asked explicitly for
// HRTF off (plain stereo panning; --hrtf asks for it on), the output
// limiter on (kt540's output chain ends in a peak limiter too), N mono
// sources and one auxiliary send with reverb (none dry). The resampler is
// the library's default unless --resampler names another (Linear, Cubic,
// "11th order Sinc", ...); the run prints which one it used.
#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx-presets.h>
#include <AL/efx.h>
#include <CLI/CLI.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "movingscene.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr float kSpeedOfSound = 342.0f;  // kt540's, for the same doppler shift
constexpr float kMinDistance = 1.0f, kMaxDistance = 1e9f, kRolloff = 1.0f;

struct Failure {
  std::string what;
};

// OpenAL reports faults as a state to poll: after each step, the first one
// names it.
void Check(const char* step) {
  if (const ALenum e = alGetError(); e != AL_NO_ERROR) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04x", unsigned(e));
    throw Failure{std::string(step) + ": OpenAL error " + code};
  }
}

// OpenAL Soft's settings for this process alone: its configuration is read
// from the system's file, the user's (under HOME and the XDG folders) and
// last ALSOFT_CONF's, which overrides the others key by key. The user's are
// pointed at an empty folder and ALSOFT_CONF at a file that writes out the
// library's defaults for what changes the rendering (the system file of
// Debian sets only the decoder for surround layouts, unused in stereo),
// with one exception: only the null backend starts, since the loopback
// device needs none and probing the machine's sound servers costs a
// different number of instructions on each machine.
struct FixedOpenAlConfiguration {
  fs::path folder = fs::temp_directory_path() / ("kt540-scene-anchor-" + std::to_string(::getpid()));
  FixedOpenAlConfiguration() {
    fs::create_directories(folder / "home");
    const fs::path file = folder / "alsoft.conf";
    std::ofstream(file) << "[general]\n"
                           "drivers = null\n"
                           "resampler = linear\n"
                           "stereo-encoding = panpot\n"
                           "hrtf-mode = full\n"
                           "dither = true\n"
                           "volume-adjust = 0\n"
                           "[reverb]\n"
                           "boost = 0\n";
    ::setenv("ALSOFT_CONF", file.c_str(), 1);
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "home").c_str(), 1);
  }
  ~FixedOpenAlConfiguration() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// The first second of a mono 16-bit 44.1 kHz tone as an AL buffer, which
// the source loops.
ALuint LoadTone(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw Failure{"cannot read " + path.string() + ": " + sf_strerror(nullptr)};
  if (info.channels != 1 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 ||
      info.samplerate != movingscene::kToneRate || info.frames < movingscene::kToneRate) {
    sf_close(f);
    throw Failure{path.string() + ": a source needs at least a second of mono 16-bit PCM at 44.1 kHz"};
  }
  std::vector<short> samples(size_t(movingscene::kToneRate));
  const sf_count_t read = sf_readf_short(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
  if (read != sf_count_t(samples.size())) throw Failure{"cannot read " + path.string() + ": it ends early"};
  ALuint buffer = 0;
  alGenBuffers(1, &buffer);
  alBufferData(buffer, AL_FORMAT_MONO16, samples.data(), ALsizei(samples.size() * sizeof(short)), info.samplerate);
  Check(("the buffer of " + path.string()).c_str());
  return buffer;
}

// The generic environment in the slot, as EAX reverb where the device has it.
ALuint ReverbSlot() {
  const EFXEAXREVERBPROPERTIES p = EFX_REVERB_PRESET_GENERIC;
  ALuint effect = 0, slot = 0;
  alGenEffects(1, &effect);
  Check("an effect");
  alEffecti(effect, AL_EFFECT_TYPE, AL_EFFECT_EAXREVERB);
  if (alGetError() != AL_NO_ERROR) throw Failure{"the device has no EAX reverb"};
  alEffectf(effect, AL_EAXREVERB_DENSITY, p.flDensity);
  alEffectf(effect, AL_EAXREVERB_DIFFUSION, p.flDiffusion);
  alEffectf(effect, AL_EAXREVERB_GAIN, p.flGain);
  alEffectf(effect, AL_EAXREVERB_GAINHF, p.flGainHF);
  alEffectf(effect, AL_EAXREVERB_GAINLF, p.flGainLF);
  alEffectf(effect, AL_EAXREVERB_DECAY_TIME, p.flDecayTime);
  alEffectf(effect, AL_EAXREVERB_DECAY_HFRATIO, p.flDecayHFRatio);
  alEffectf(effect, AL_EAXREVERB_DECAY_LFRATIO, p.flDecayLFRatio);
  alEffectf(effect, AL_EAXREVERB_REFLECTIONS_GAIN, p.flReflectionsGain);
  alEffectf(effect, AL_EAXREVERB_REFLECTIONS_DELAY, p.flReflectionsDelay);
  alEffectfv(effect, AL_EAXREVERB_REFLECTIONS_PAN, p.flReflectionsPan);
  alEffectf(effect, AL_EAXREVERB_LATE_REVERB_GAIN, p.flLateReverbGain);
  alEffectf(effect, AL_EAXREVERB_LATE_REVERB_DELAY, p.flLateReverbDelay);
  alEffectfv(effect, AL_EAXREVERB_LATE_REVERB_PAN, p.flLateReverbPan);
  alEffectf(effect, AL_EAXREVERB_ECHO_TIME, p.flEchoTime);
  alEffectf(effect, AL_EAXREVERB_ECHO_DEPTH, p.flEchoDepth);
  alEffectf(effect, AL_EAXREVERB_MODULATION_TIME, p.flModulationTime);
  alEffectf(effect, AL_EAXREVERB_MODULATION_DEPTH, p.flModulationDepth);
  alEffectf(effect, AL_EAXREVERB_AIR_ABSORPTION_GAINHF, p.flAirAbsorptionGainHF);
  alEffectf(effect, AL_EAXREVERB_HFREFERENCE, p.flHFReference);
  alEffectf(effect, AL_EAXREVERB_LFREFERENCE, p.flLFReference);
  alEffectf(effect, AL_EAXREVERB_ROOM_ROLLOFF_FACTOR, p.flRoomRolloffFactor);
  alEffecti(effect, AL_EAXREVERB_DECAY_HFLIMIT, p.iDecayHFLimit);
  Check("the generic environment's values");
  alGenAuxiliaryEffectSlots(1, &slot);
  alAuxiliaryEffectSloti(slot, AL_EFFECTSLOT_EFFECT, ALint(effect));
  Check("the effect slot");
  return slot;
}

// The index of the resampler named `name`, or the default for "".
ALint Resampler(const std::string& name) {
  if (!alIsExtensionPresent("AL_SOFT_source_resampler"))
    throw Failure{"OpenAL chooses no resampler (AL_SOFT_source_resampler)"};
  if (name.empty()) return alGetInteger(AL_DEFAULT_RESAMPLER_SOFT);
  const ALint count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
  std::string known;
  for (ALint r = 0; r < count; ++r) {
    const char* n = alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, r);
    if (name == n) return r;
    known += std::string(r ? ", " : "") + "'" + n + "'";
  }
  throw Failure{"no resampler '" + name + "' (the library has " + known + ")"};
}

struct Render {
  fs::path tones, out;
  double seconds = 0, tail = 0;
  int sources = movingscene::kSources;
  bool reverb = false, hrtf = false;
  std::string resampler;
};

void RenderScene(const Render& r) {
  const FixedOpenAlConfiguration configuration;
  // Closed on every way out, so that a failed run leaves the library quiet.
  struct Device {
    ALCdevice* device = alcLoopbackOpenDeviceSOFT(nullptr);
    ALCcontext* context = nullptr;
    ~Device() {
      alcMakeContextCurrent(nullptr);
      if (context != nullptr) alcDestroyContext(context);
      if (device != nullptr) alcCloseDevice(device);
    }
  } d;
  ALCdevice* const device = d.device;
  if (device == nullptr) throw Failure{"OpenAL has no loopback device"};
  if (!alcIsRenderFormatSupportedSOFT(device, kRate, ALC_STEREO_SOFT, ALC_SHORT_SOFT))
    throw Failure{"the loopback device renders no stereo 16-bit 48 kHz"};
  if (r.reverb && !alcIsExtensionPresent(device, "ALC_EXT_EFX")) throw Failure{"the device has no effects (ALC_EXT_EFX)"};
  const ALCint attributes[] = {
      ALC_FREQUENCY, kRate,
      ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT,
      ALC_FORMAT_TYPE_SOFT, ALC_SHORT_SOFT,
      ALC_HRTF_SOFT, r.hrtf ? ALC_TRUE : ALC_FALSE,
      ALC_OUTPUT_LIMITER_SOFT, ALC_TRUE,
      ALC_MONO_SOURCES, r.sources,
      ALC_STEREO_SOURCES, 0,
      ALC_MAX_AUXILIARY_SENDS, r.reverb ? 1 : 0,
      0};
  d.context = alcCreateContext(device, attributes);
  if (d.context == nullptr || !alcMakeContextCurrent(d.context)) throw Failure{"OpenAL refused the context"};
  ALCint hrtf = 0, limiter = 0;
  alcGetIntegerv(device, ALC_HRTF_SOFT, 1, &hrtf);
  alcGetIntegerv(device, ALC_OUTPUT_LIMITER_SOFT, 1, &limiter);
  if (bool(hrtf) != r.hrtf) throw Failure{r.hrtf ? "the device gives no HRTF" : "the device keeps HRTF on"};

  alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);
  alDopplerFactor(1.0f);
  alSpeedOfSound(kSpeedOfSound);
  const ALfloat orientation[6] = {0, 0, -1, 0, 1, 0};  // the scene's (0, 0, 1, 0, 1, 0)
  alListener3f(AL_POSITION, 0, 0, 0);
  alListener3f(AL_VELOCITY, 0, 0, 0);
  alListenerfv(AL_ORIENTATION, orientation);
  Check("the listener");
  const ALint resampler = Resampler(r.resampler);
  const int count = r.sources;
  std::vector<ALuint> buffers;
  for (int i = 0; i < count; ++i) buffers.push_back(LoadTone(r.tones / movingscene::ToneFile(i)));
  const ALuint slot = r.reverb ? ReverbSlot() : 0;

  std::vector<ALuint> sources(static_cast<size_t>(count));
  std::vector<movingscene::Orbit> orbits;
  orbits.reserve(size_t(count));
  alGenSources(count, sources.data());
  Check("the sources");
  for (int i = 0; i < count; ++i) {
    const movingscene::Orbit& o = orbits.emplace_back(i);
    const ALuint s = sources[size_t(i)];
    alSourcei(s, AL_BUFFER, ALint(buffers[size_t(i)]));
    alSourcei(s, AL_LOOPING, AL_TRUE);
    alSourcef(s, AL_REFERENCE_DISTANCE, kMinDistance);
    alSourcef(s, AL_MAX_DISTANCE, kMaxDistance);
    alSourcef(s, AL_ROLLOFF_FACTOR, kRolloff);
    alSourcei(s, AL_SOURCE_RESAMPLER_SOFT, resampler);
    const auto p = o.Position(0), v = o.Velocity();
    alSource3f(s, AL_POSITION, float(p[0]), float(p[1]), -float(p[2]));
    alSource3f(s, AL_VELOCITY, float(v[0]), float(v[1]), -float(v[2]));
    if (r.reverb) alSource3i(s, AL_AUXILIARY_SEND_FILTER, ALint(slot), 0, AL_FILTER_NULL);
    Check(("source " + std::to_string(i)).c_str());
  }

  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(r.out.c_str(), SFM_WRITE, &info);
  if (out == nullptr) throw Failure{"cannot write " + r.out.string() + ": " + sf_strerror(nullptr)};

  alSourcePlayv(count, sources.data());
  Check("play");
  const long frames = std::lround((r.seconds + r.tail) * kRate);
  const int lastKeyframe = movingscene::Keyframes(r.seconds);
  const long step = std::lround(movingscene::kKeyframeSeconds * kRate);
  std::vector<short> block(size_t(step) * 2);
  bool written = true;
  for (long done = 0, k = 1; done < frames; done += step, ++k) {
    const long n = std::min(step, frames - done);
    alcRenderSamplesSOFT(device, block.data(), ALCsizei(n));
    written = written && sf_writef_short(out, block.data(), n) == n;
    // The next 10 ms's places, taken together at the next render.
    const double t = movingscene::KeyframeTime(std::min(int(k), lastKeyframe));
    alDeferUpdatesSOFT();
    for (int i = 0; i < count; ++i) {
      const auto p = orbits[size_t(i)].Position(t);
      alSource3f(sources[size_t(i)], AL_POSITION, float(p[0]), float(p[1]), -float(p[2]));
    }
    alProcessUpdatesSOFT();
  }
  written = sf_close(out) == 0 && written;
  Check("the render");
  if (!written) throw Failure{"cannot write " + r.out.string()};

  std::printf("scene_anchor: %d sources, %g s %s and %g s after, resampler %s, HRTF %s, limiter %s: %s\n", count,
              r.seconds, r.reverb ? "in the generic environment" : "dry", r.tail,
              alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, resampler), hrtf ? "on" : "off", limiter ? "on" : "off",
              r.out.c_str());
  alDeleteSources(count, sources.data());
  alDeleteBuffers(count, buffers.data());
}

void WriteScenes(const fs::path& dir, int sources, double seconds) {
  for (const auto& [name, environment] :
       {std::pair<const char*, const char*>{"dry", nullptr}, {"reverb", "generic"}}) {
    std::error_code ec;
    fs::create_directories(dir / name, ec);
    if (ec) throw Failure{"cannot make " + (dir / name).string() + ": " + ec.message()};
    if (std::string error = movingscene::WriteScene(dir / name, sources, seconds, environment); !error.empty())
      throw Failure{error};
  }
}

}  // namespace

int main(int argc, char** argv) {
  Render r;
  std::string tones, mode, out;
  std::vector<std::string> write;  // DIR SECONDS
  double writeSeconds = 0;
  CLI::App app{"Renders scene_bench's moving scene of up to 64 sources with OpenAL Soft's loopback device, "
               "or writes it for kt540 scene."};
  app.add_option("TONES", tones, "the folder of the tones, tone00.wav on");
  app.add_option("SECONDS", r.seconds, "the scene's length, more than 0 and at most 3600");
  app.add_option("MODE", mode, "dry, or reverb: the generic environment's")->check(CLI::IsMember({"dry", "reverb"}));
  app.add_option("OUT", out, "the stereo 16-bit 48 kHz WAVE file to write");
  app.add_option("--sources", r.sources, "the scene's first N sources, 1 to 64")
      ->check(CLI::Range(1, movingscene::kSources))
      ->capture_default_str();
  app.add_option("--tail", r.tail, "seconds rendered after the scene's end, 0 to 60")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  app.add_option("--resampler", r.resampler, "the OpenAL resampler by name (its default without)");
  app.add_flag("--hrtf", r.hrtf, "HRTF on, as for headphones (off without)");
  auto* writing = app.add_option("--write-scenes", write,
                                 "DIR then SECONDS: write DIR/dry and DIR/reverb, each the tones and scene.json "
                                 "of SECONDS for kt540 scene, and render nothing")
                      ->expected(2)
                      ->type_name("ARG");
  // As every program of the project: 0 done, 1 the run failed, 2 a bad command line.
  try {
    app.parse(argc, argv);
    const bool rendering = !tones.empty() || r.seconds != 0 || !mode.empty() || !out.empty();
    if (writing->count() != 0) {
      if (rendering) throw CLI::ValidationError("--write-scenes", "takes no TONES SECONDS MODE OUT beside it");
      if (!CLI::detail::lexical_cast(write[1], writeSeconds) || !(writeSeconds > 0 && writeSeconds <= 3600))
        throw CLI::ValidationError("--write-scenes", "SECONDS must be more than 0 and at most 3600");
    } else {
      if (out.empty()) throw CLI::ValidationError("TONES SECONDS MODE OUT", "all four are needed");
      if (!(r.seconds > 0 && r.seconds <= 3600))
        throw CLI::ValidationError("SECONDS", "must be more than 0 and at most 3600");
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e), 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "scene_anchor: %s (see scene_anchor --help)\n", e.what());
    return 2;
  }
  try {
    if (writing->count() != 0) {
      WriteScenes(write[0], r.sources, writeSeconds);
    } else {
      r.tones = tones, r.out = out, r.reverb = mode == "reverb";
      RenderScene(r);
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "scene_anchor: %s\n", f.what.c_str());
    return 1;
  }
  return 0;
}
