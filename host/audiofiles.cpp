#include "audiofiles.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "leftovertake.h"
#include "runfolder.h"
#include "signals.h"
#include "statefolder.h"
#include "sim/families/chip_device.h"
#include "sim/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

namespace fs = std::filesystem;

std::string Status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string FormatText(const WAVEFORMATEX& f) {
  char text[96];
  std::snprintf(text, sizeof text, "%u Hz, %u ch, %u bit%s", unsigned(f.nSamplesPerSec), unsigned(f.nChannels),
                unsigned(f.wBitsPerSample), f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? " float" : "");
  return text;
}

nlohmann::json FormatJson(const WAVEFORMATEX& f) {
  return {{"rate", f.nSamplesPerSec},
          {"channels", f.nChannels},
          {"bits", f.wBitsPerSample},
          {"float", f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT},
          {"text", FormatText(f)}};
}

WAVEFORMATEX MakeFormat(USHORT tag, ULONG rate, USHORT channels, USHORT bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = USHORT(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

OutputFile::~OutputFile() {
  output_.reset();
  if (!tempName_.empty() && !committed_) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  ForgetTemporary(tempSlot_);
  if (lockFd_ >= 0) ::close(lockFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

namespace {

// Where a link at `path` leads, when nothing is there yet: the file a
// writer through the link creates.
fs::path DanglingTarget(fs::path path) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path;
}

}  // namespace

bool OutputFile::Prepare(const std::string& option, const std::filesystem::path& path, std::string& error,
                         bool throughLinks) {
  const std::string what = option + " '" + path.string() + "': ";
  if (path == "-") {
    // Standard output, as sox and arecord take "-": written as a stream is,
    // or in place when the shell made it a file.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      error = what + "standard output cannot be written: " + std::strerror(errno);
      return false;
    }
    // A write that waits for the reader (a pipe) ends at a stop signal.
    sim::SetStreamStopCheck([] { return StopSignal() != 0; });
    output_ = sim::FdOutput(fd);
    path_ = path;
    prepared_ = true;
    return true;
  }
  struct stat st {}, link {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (path.filename().empty() || (exists && S_ISDIR(st.st_mode))) {
    error = what + "is a folder, not a file";
    return false;
  }
  if (isLink && !throughLinks) {
    error = what + "is a symbolic link; refused so nothing outside the folder is written";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO, a terminal or a device: written in order, as it is. A FIFO
    // is waited for until it has a reader, or a stop signal comes.
    const int fd = OpenSeeingStop(path, O_WRONLY);
    if (fd < 0) {
      error = what + (errno == EINTR && StopSignal() ? "stopped by " + StopSignalName() + " while waiting for a reader"
                                                     : "cannot be written: " + std::string(std::strerror(errno)));
      return false;
    }
    // A write that waits for the reader ends at a stop signal.
    sim::SetStreamStopCheck([] { return StopSignal() != 0; });
    output_ = sim::FdOutput(fd);
    path_ = path;
    prepared_ = true;
    return true;
  }
  std::error_code ec;
  place_ = !isLink ? path : exists ? fs::canonical(path, ec) : DanglingTarget(path);
  if (ec) {
    error = what + "cannot be written: " + ec.message();
    return false;
  }
  const fs::path parent = place_.has_parent_path() ? place_.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, ec)) {
    error = what + "no folder '" + parent.string() + "'";
    return false;
  }
  // A state folder's own files: its lock replaced would let a second run in
  // beside the one that holds it, and its registry or the device it
  // remembers would be a WAVE file.
  const std::string name = place_.filename().string();
  if ((name == "lock" || name == "registry.reg" || name == "registry.reg.tmp" || name == "device" ||
       name == "device.tmp") &&
      fs::is_regular_file(parent / "lock", ec)) {
    error = what + "is the state folder's own '" + name + "'; refused";
    return false;
  }
  if (InMachineSystemFolder(place_.string())) {
    error = what + "is in the machine's system folder WINDOWS, which holds the machine's own files; refused";
    return false;
  }
  dirFd_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    error = what + "cannot be written: " + std::strerror(errno);
    return false;
  }
  placeName_ = place_.filename().string();
  // What a run that died while writing this output left beside it.
  KeepDeadRunsTakesOf(parent.string(), placeName_);
  tempName_ = "." + placeName_ + "." + std::to_string(::getpid()) + ".tmp";
  temp_ = parent / tempName_;
  const int fd = ::openat(dirFd_, tempName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = what + "cannot be written: " + std::strerror(errno);
    temp_.clear();
    tempName_.clear();
    return false;
  }
  // Locked before anything is written: a file that holds sound and no lock
  // is a killed run's. The copy holds the lock (and the file, for a second
  // stop signal) after the writer has closed its own.
  LockOutputTemporary(fd);
  lockFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const std::string absolute = fs::absolute(temp_, ec).lexically_normal().string();
  tempSlot_ = RegisterOutputTemporary(dirFd_, lockFd_, tempName_, placeName_);
  NoteOutputTemporary(absolute);
  // The file that is replaced keeps its permissions.
  if (exists) ::fchmod(fd, st.st_mode & 07777);
  output_ = sim::FdOutput(fd, true);
  path_ = path;
  prepared_ = true;
  return true;
}

bool OutputFile::Commit(std::string& error) {
  output_.reset();
  if (tempName_.empty()) return true;
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, placeName_.c_str()) != 0) {
    error = "'" + path_.string() + "': cannot be written: " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  ForgetTemporary(std::exchange(tempSlot_, -1));
  return true;
}

bool RecordFileFormat(const std::filesystem::path& path, bool stream, const WAVEFORMATEX& wave, int* format,
                      std::string& error) {
  struct Kind {
    const char* extension;
    int major, subtype;  // subtype 0: the samples' PCM width
  };
  static const Kind kKinds[] = {
      {".wav", 0, 0},
      {".wave", 0, 0},
      {".flac", SF_FORMAT_FLAC, 0},
      {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
      {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
      {".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
      {".aif", SF_FORMAT_AIFF, 0},
      {".aiff", SF_FORMAT_AIFF, 0},
      {".au", SF_FORMAT_AU, 0},
      {".caf", SF_FORMAT_CAF, 0},
      {".w64", SF_FORMAT_W64, 0},
      {".rf64", SF_FORMAT_RF64, 0},
      {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
  };
  *format = 0;
  std::string ext = path.extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext.empty() || path == "-") return true;
  const int pcm = wave.wBitsPerSample <= 16 ? SF_FORMAT_PCM_16 : wave.wBitsPerSample <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
  std::string writable;
  for (const Kind& k : kKinds) {
    SF_INFO info{};
    info.samplerate = int(wave.nSamplesPerSec);
    info.channels = wave.nChannels;
    info.format = k.major ? k.major | (k.subtype ? k.subtype : pcm) : SF_FORMAT_WAV | pcm;
    if (!sf_format_check(&info)) continue;
    if (ext == k.extension) {
      if (k.major && stream)
        return error = "FILE '" + path.string() + "': a stream (a FIFO, a device) is written as WAVE only; give it a file's name", false;
      *format = k.major ? info.format : 0;
      return true;
    }
    writable += std::string(writable.empty() ? "" : ", ") + k.extension;
  }
  error = "FILE '" + path.string() + "': no sound file of " + FormatText(wave) + " that libsndfile writes is named '" + ext +
          "'; a recording is written as " + writable;
  return false;
}

InputFile::~InputFile() {
  if (file) sf_close(file);
}

bool InputFile::Open(const std::string& path, std::string& error) {
  // Opened here, not by libsndfile, so that a FIFO without a writer does
  // not hold the program where a stop signal cannot end the wait.
  const int fd = OpenSeeingStop(path, O_RDONLY);
  if (fd < 0) {
    error = "'" + path + "': " +
            (errno == EINTR && StopSignal() ? "stopped by " + StopSignalName() + " while waiting for a writer"
                                            : "not an audio file (cannot open it: " + std::string(std::strerror(errno)) + ")");
    return false;
  }
  // A pipe or a FIFO is read where one stop signal ends a read that waits.
  const int stream = stream_.Take(fd);
  if (stream < 0) {
    error = "'" + path + "': cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  file = sf_open_fd(stream, SFM_READ, &info, SF_TRUE);
  if (!file && StopSignal()) {
    error = "'" + path + "': stopped by " + StopSignalName() + " while reading it";
    return false;
  }
  if (!file) {
    error = "'" + path + "': not an audio file (" + sf_strerror(nullptr) + ")";
    return false;
  }
  USHORT bits = 16, tag = WAVE_FORMAT_PCM;
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bits = 8; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    case SF_FORMAT_FLOAT: bits = 32, tag = WAVE_FORMAT_IEEE_FLOAT; break;
    case SF_FORMAT_DOUBLE: bits = 64, tag = WAVE_FORMAT_IEEE_FLOAT; break;
    default: break;
  }
  if (info.channels < 1 || info.channels > 0xFFFF || info.samplerate < 1) {
    error = "'" + path + "': a stream of " + std::to_string(info.channels) + " channels at " +
            std::to_string(info.samplerate) + " Hz cannot be played";
    return false;
  }
  format = MakeFormat(tag, ULONG(info.samplerate), USHORT(info.channels), bits);
  return true;
}

void InputFile::ConvertToPinFormat() {
  const bool floating = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  if (!floating && format.wBitsPerSample != 8 && format.nChannels != 1) return;
  format = MakeFormat(WAVE_FORMAT_PCM, format.nSamplesPerSec, format.nChannels == 1 ? 2 : format.nChannels, 16);
}

bool InputFile::Converted() const {
  return format.wFormatTag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16 &&
         ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT || (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE ||
          (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_S8 || (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8 ||
          format.nChannels != info.channels);
}

namespace {

// Mono 16-bit samples to both channels as integers: the same samples as the
// floating-point path gives, which scales them by 2^-15 and back.
void WidenMono16(const short* in, uint8_t* out, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    // The samples' place is read once: the output is bytes, which may
    // alias anything, and a reload per frame kept the loop from running
    // several frames a step.
    size_t i = 0;
#if defined(__SSE2__)
    // Eight samples, each beside itself: sixteen 16-bit words.
    for (; i + 8 <= n; i += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(x, x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(x, x));
    }
#endif
    for (; i < n; ++i) {
      const uint32_t v = uint16_t(in[i]);
      const uint32_t pair = v | v << 16;
      std::memcpy(out + 4 * i, &pair, 4);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const auto v = uint16_t(in[i]);
      out[4 * i] = out[4 * i + 2] = uint8_t(v);
      out[4 * i + 1] = out[4 * i + 3] = uint8_t(v >> 8);
    }
  }
}

}  // namespace

bool InputFile::WidensMono16() const {
  return (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 && info.channels == 1 && format.nChannels == 2 &&
         format.wBitsPerSample == 16;
}

size_t InputFile::Read(uint8_t* out, size_t frames) {
  constexpr size_t kAheadBytes = 256 * 1024;
  const size_t frameBytes = format.nBlockAlign;
  if (frameBytes == 0) return 0;
  // A mono 16-bit file made stereo keeps its own samples ahead and widens
  // them on the way out: half the buffer, and one pass over each frame in
  // place of a widening and a copy (a scene streams 64 such files).
  const bool widens = WidensMono16();
  const size_t aheadFrameBytes = widens ? sizeof(short) : frameBytes;
  size_t done = 0;
  while (done < frames) {
    if (aheadAt_ == aheadEnd_) {
      size_t want = std::max<size_t>(1, kAheadBytes / frameBytes);
      // No more than the file holds: libsndfile zero-fills what is asked
      // beyond its end, and a short file would pay for the whole buffer
      // three times over (ours, the scratch and that fill). A stream of
      // unknown length reports the largest count and is read in full chunks.
      if (info.frames > 0 && info.frames < SF_COUNT_MAX) {
        const uint64_t left = uint64_t(info.frames) > fromFile_ ? uint64_t(info.frames) - fromFile_ : 0;
        want = size_t(std::clamp<uint64_t>(left, 1, want));
      }
      aheadAt_ = 0;
      uint8_t* const ahead = ahead_.Take(want * aheadFrameBytes);
      const size_t got =
          widens ? size_t(std::max<sf_count_t>(sf_readf_short(file, reinterpret_cast<short*>(ahead), sf_count_t(want)), 0))
                 : ReadFromFile(ahead, want);
      fromFile_ += got;
      aheadEnd_ = got * aheadFrameBytes;
      if (aheadEnd_ == 0) break;
    }
    const size_t n = std::min(frames - done, (aheadEnd_ - aheadAt_) / aheadFrameBytes);
    if (widens) {
      WidenMono16(reinterpret_cast<const short*>(ahead_.data() + aheadAt_), out + done * frameBytes, n);
    } else {
      std::memcpy(out + done * frameBytes, ahead_.data() + aheadAt_, n * frameBytes);
    }
    aheadAt_ += n * aheadFrameBytes;
    done += n;
  }
  return done;
}

size_t InputFile::ReadFromFile(uint8_t* out, size_t frames) {
  const size_t samples = frames * format.nChannels;
  if (Converted()) {
    // Into 16 bits: full scale is 1.0, as libsndfile reads every file as
    // floating point, and what lies beyond it is clipped. (libsndfile's own
    // integer reads of a floating-point file give 0.5 as 0, or scale the
    // file's peak to full scale: silence, or the wrong level.) A mono file
    // goes to both channels.
    const size_t channels = size_t(info.channels);
    scratchFloat_.resize(frames * channels);
    const sf_count_t got = std::max<sf_count_t>(sf_readf_double(file, scratchFloat_.data(), sf_count_t(frames)), 0);
    for (size_t i = 0; i < size_t(got) * format.nChannels; ++i) {
      const double sample = scratchFloat_[i / format.nChannels * channels + (channels == 1 ? 0 : i % format.nChannels)];
      const double x = std::isnan(sample) ? 0.0 : sample * 32768.0;
      const auto v = static_cast<int16_t>(std::lrint(std::clamp(x, -32768.0, 32767.0)));
      out[2 * i] = uint8_t(v);
      out[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
    }
    return size_t(got);
  }
  if (format.wBitsPerSample == 16 && format.wFormatTag == WAVE_FORMAT_PCM) {
    if constexpr (std::endian::native == std::endian::little) {
      // The stream's bytes are the samples as the machine holds them: read
      // straight into the caller's buffer (a copy through the scratch cost
      // about an instruction a byte). The buffer comes from the allocator,
      // aligned for any sample type.
      const sf_count_t got =
          std::max<sf_count_t>(sf_readf_short(file, reinterpret_cast<short*>(out), sf_count_t(frames)), 0);
      return size_t(got);
    }
    short* const in = scratch16_.Take(samples);
    const sf_count_t got = std::max<sf_count_t>(sf_readf_short(file, in, sf_count_t(frames)), 0);
    const size_t count = size_t(got) * format.nChannels;
    for (size_t i = 0; i < count; ++i) {
      out[2 * i] = uint8_t(in[i]);
      out[2 * i + 1] = uint8_t(uint16_t(in[i]) >> 8);
    }
    return size_t(got);
  }
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    sf_count_t got = 0;
    if (format.wBitsPerSample == 32) {
      got = sf_readf_float(file, reinterpret_cast<float*>(out), sf_count_t(frames));
    } else {
      got = sf_readf_double(file, reinterpret_cast<double*>(out), sf_count_t(frames));
    }
    return size_t(std::max<sf_count_t>(got, 0));
  }
  // Other PCM widths: the top bytes of libsndfile's left-aligned 32-bit
  // samples, little-endian; 8-bit PCM is unsigned in a wave stream.
  scratch32_.resize(samples);
  const sf_count_t got = sf_readf_int(file, scratch32_.data(), sf_count_t(frames));
  const unsigned bytes = format.wBitsPerSample / 8;
  for (size_t i = 0; i < size_t(std::max<sf_count_t>(got, 0)) * format.nChannels; ++i) {
    const uint32_t v = uint32_t(scratch32_[i]);
    for (unsigned b = 0; b < bytes; ++b) out[i * bytes + b] = uint8_t(v >> (8 * (4 - bytes + b)));
    if (bytes == 1) out[i] ^= 0x80;
  }
  return size_t(std::max<sf_count_t>(got, 0));
}

bool RunOutcome::Fail(int code, std::string message) {
  if (exitCode == 0) {
    exitCode = code;
    error = std::move(message);
  }
  return false;
}

void RunOutcome::FailOnProblems(const std::vector<std::string>& problems) {
  if (exitCode == 0 && !problems.empty()) {
    exitCode = 1;
    error = problems.front();
    summary.clear();
  }
}

void ProgressLine::Start() { start_ = last_ = std::chrono::steady_clock::now(); }

void ProgressLine::Show(const char* verb, double done, double total) {
  if (!out_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double wall = std::chrono::duration<double>(now - start_).count();
  if (total > 0)
    std::fprintf(out_, "\r%s %.1f s of %.1f s (%.0fx real time)\033[K", verb, done, total, wall > 0 ? done / wall : 0);
  else  // until stopped
    std::fprintf(out_, "\r%s %.1f s (%.0fx real time; Ctrl-C ends it)\033[K", verb, done, wall > 0 ? done / wall : 0);
  std::fflush(out_);
}

void ProgressLine::End() {
  if (out_) std::fprintf(out_, "\r\033[K"), std::fflush(out_);
}

bool CloseDeviceSink(sim::families::ChipDevice* chip, const std::shared_ptr<sim::WavSink>& sink, std::string& error) {
  if (!sink) return true;
  if (chip) chip->SetRenderSink(nullptr);
  try {
    sink->Close();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

std::string WentAwayText(double at, const std::filesystem::path& path, const sim::WavSink* sink) {
  char text[160];
  std::snprintf(text, sizeof text, "the device went away at %.3f s (unplugged?), after the file's last write; ", at);
  std::string line = text;
  if (path.empty()) return line + "its output was not kept";
  const uint64_t frames = sink ? sink->frames() : 0;
  const double seconds = sink && sink->format().rate ? double(frames) / sink->format().rate : 0;
  std::snprintf(text, sizeof text, " holds what it played until then: %.3f s (%llu frames)", seconds,
                static_cast<unsigned long long>(frames));
  return line + "'" + path.string() + "'" + text;
}

std::string KeepWhatArrived(sim::families::ChipDevice* chip, const std::shared_ptr<sim::WavSink>& sink, OutputFile& out,
                            const char* what, uint64_t* kept) {
  if (kept) *kept = 0;
  if (!sink || !out.prepared()) return "";
  // After a failed write the file holds what was written before it.
  const bool failed = !sink->error().empty();
  const uint64_t frames = failed ? sink->framesWritten() : sink->frames();
  const uint64_t came = sink->frames();
  std::string error;
  // A stream keeps what went out (its header's sizes say "to the end"); a
  // file whose write failed is kept when its header could still be finished.
  const bool closed = CloseDeviceSink(chip, sink, error);
  const uint32_t rate = sink->format().rate;
  const auto seconds = [rate](uint64_t n) { return rate ? double(n) / rate : 0.0; };
  char text[192];
  if (out.streamed()) {
    // What is held at a stop still goes to the reader; a reader that
    // stalls, or a write that fails, leaves the rest with the program.
    const std::string name = "'" + out.path().string() + "'";
    if (sink->streamedBytes() == 0)
      return "; the output could not be kept: nothing reached " + name + (sink->error().empty() ? "" : " (" + sink->error() + ")");
    const uint64_t given = sink->framesDelivered();
    if (kept) *kept = given;
    if (given >= came) {
      std::snprintf(text, sizeof text, " until then: %.3f s (%llu frames)", seconds(given),
                    static_cast<unsigned long long>(given));
      return "; " + name + " got what " + what + text;
    }
    std::snprintf(text, sizeof text, "%.3f s (%llu frames) of what %s until then (%.3f s); the rest did not reach it",
                  seconds(given), static_cast<unsigned long long>(given), what, seconds(came));
    return "; " + name + " got " + text + (sink->error().empty() ? "" : ": " + sink->error());
  }
  if (!closed && !(failed && sink->finished())) return "; the output could not be kept: " + error;
  // An output that got nothing has no header to keep: what was there stays.
  if (frames == 0) return "; nothing had arrived, '" + out.path().string() + "' is left as it was";
  if (!out.Commit(error)) return "; the output could not be kept: " + error;
  if (kept) *kept = frames;
  std::snprintf(text, sizeof text, " until then: %.3f s (%llu frames)", seconds(frames), static_cast<unsigned long long>(frames));
  return "; '" + out.path().string() + "' holds what " + what + text;
}

void KeptTakeFacts(nlohmann::json& facts, const WAVEFORMATEX& format, uint64_t frames, const OutputFile& out) {
  facts["format"] = FormatJson(format);
  facts["frames"] = frames;
  facts["seconds"] = double(frames) / format.nSamplesPerSec;
  facts["out"] = out.path().string();
}

}  // namespace host
