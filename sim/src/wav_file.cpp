#include "sim/wav_file.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <climits>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

std::atomic<bool (*)()> g_streamStopCheck{nullptr};

constexpr uint32_t kStreamDataBytes = 0x7FFFF000;

// Writes are collected while they follow one another (the device's output
// comes one 1 ms packet at a time) and go out in large pieces: one system
// call per packet cost more than the rest of a run. A write elsewhere (the
// header rewritten at the end) sends what is collected first.
//
// A file of the program's own (`owned`) has its blocks reserved ahead of the
// writes, in steps, and what was reserved past the end is given back at
// Close. Written into reserved blocks, the file has nothing left to place
// when it is renamed over the one it replaces; placing it then is what
// ext4 does at that rename, with the file's whole content (tens of
// milliseconds for a minute of eight-channel output).
class FdByteOutput : public ByteOutput {
 public:
  FdByteOutput(int fd, bool owned) : fd_(fd) {
    struct stat st {};
    seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    reserve_ = owned && seekable_;
    pending_.reserve(kCollect);
  }
  ~FdByteOutput() override { Close(); }
  bool Seekable() const override { return seekable_; }
  uint64_t WholeEnd() const override { return seekable_ ? wholeEnd_ : streamedOut_; }
  bool Flush() override {
    if (fd_ < 0 || broken_) {
      errno = fd_ < 0 ? EBADF : broken_;
      return false;
    }
    return SendPending();
  }
  bool WriteAt(uint64_t offset, const void* data, size_t size) override {
    if (fd_ < 0 || broken_) {
      errno = fd_ < 0 ? EBADF : broken_;
      return false;
    }
    const bool follows = pending_.empty() || offset == pendingAt_ + pending_.size();
    if (!follows || pending_.size() + size > kCollect) {
      if (!SendPending()) return false;
    }
    if (size >= kCollect) return Send(offset, data, size);
    if (pending_.empty()) pendingAt_ = offset;
    const auto* p = static_cast<const uint8_t*>(data);
    pending_.insert(pending_.end(), p, p + size);
    return true;
  }
  bool Close() override {
    if (fd_ < 0) return true;
    bool flushed = !broken_ && SendPending();
    if (broken_) errno = broken_;
    if (flushed && failed_) {
      // A write that failed (a full disk, the file-size limit) may have put
      // part of its bytes down: the file ends where the last whole write
      // ended, as its header says.
      if (::ftruncate(fd_, off_t(wholeEnd_)) != 0) flushed = false;
    } else if (flushed && reservedTo_ > 0) {
      // Blocks reserved past the end go back: a truncation to the size the
      // file has frees them and changes nothing else.
      struct stat st {};
      if (::fstat(fd_, &st) != 0 || ::ftruncate(fd_, st.st_size) != 0) flushed = false;
    }
    const int saved = errno;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (!flushed) errno = saved;
    return flushed && rc == 0;
  }

 private:
  static constexpr size_t kCollect = 64 * 1024;
  static constexpr uint64_t kReserveStep = 8 * 1024 * 1024;

  // Reserves the blocks up to a step past `end` without changing the
  // file's size. Where the file system has no such reservation, or no room
  // for it, the writes go on without and say for themselves what fails.
  void Reserve(uint64_t end) {
    if (!reserve_ || end <= reservedTo_) return;
    const uint64_t to = (end / kReserveStep + 1) * kReserveStep;
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(reservedTo_), off_t(to - reservedTo_)) != 0) {
      reserve_ = false;
      return;
    }
    reservedTo_ = to;
  }

  bool SendPending() {
    if (pending_.empty()) return true;
    const bool ok = Send(pendingAt_, pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }
  bool Send(uint64_t offset, const void* data, size_t size) {
    if (!SendWhole(offset, data, size)) {
      failed_ = true;
      return false;
    }
    wholeEnd_ = std::max(wholeEnd_, offset + size);
    return true;
  }
  bool SendWhole(uint64_t offset, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    Reserve(offset + size);
    while (size > 0) {
      size_t piece = size;
      if (!seekable_) {
        if (auto stop = g_streamStopCheck.load(); stop && stop()) {
          // The program is being stopped: what is held still goes to the
          // reader, but a reader that takes nothing for a while is given up
          // on. Pieces that fit a pipe's free page never wait once poll
          // says there is room.
          if (!WaitForRoom()) {
            broken_ = errno = ETIMEDOUT;
            return false;
          }
          piece = std::min<size_t>(size, PIPE_BUF);
        }
      }
      const ssize_t n = seekable_ ? ::pwrite(fd_, p, piece, off_t(offset)) : ::write(fd_, p, piece);
      // A signal that ends a wait for the reader is looked at above: the
      // write goes on from where it was, within the bound a stop sets.
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;
      if (n <= 0) {
        if (!seekable_) broken_ = errno;
        return false;
      }
      p += n, size -= size_t(n), offset += uint64_t(n);
      if (!seekable_) {
        streamedOut_ += uint64_t(n);
        stallSince_ = 0;
      }
    }
    return true;
  }

  static int64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  // Waits until the stream takes bytes again, at most kStreamDrainMs since
  // it last took any after the stop; false when that has passed.
  bool WaitForRoom() {
    const int64_t now = MonotonicMs();
    if (stallSince_ == 0) stallSince_ = now;
    for (;;) {
      const int64_t left = stallSince_ + kStreamDrainMs - MonotonicMs();
      if (left <= 0) return false;
      pollfd room{fd_, POLLOUT, 0};
      const int n = ::poll(&room, 1, int(left));
      if (n > 0) return true;  // room, or an error the write then reports
      if (n < 0 && errno != EINTR) return true;
    }
  }

  int fd_;
  bool seekable_ = false;
  bool reserve_ = false;     // blocks are reserved ahead of the writes
  uint64_t reservedTo_ = 0;  // the end of what was reserved
  int broken_ = 0;  // errno of a stream's failed write
  bool failed_ = false;     // a write failed
  uint64_t wholeEnd_ = 0;   // where the last whole write ended
  uint64_t streamedOut_ = 0;  // a stream's bytes that went out, a failed write's part among them
  int64_t stallSince_ = 0;    // after a stop: when the stream last took nothing (ms), 0 while it takes
  std::vector<uint8_t> pending_;
  uint64_t pendingAt_ = 0;
};

}  // namespace

std::unique_ptr<ByteOutput> FdOutput(int fd, bool owned) { return std::make_unique<FdByteOutput>(fd, owned); }

void SetStreamStopCheck(bool (*stopRequested)()) { g_streamStopCheck = stopRequested; }

// libsndfile's view of the output. It writes the header first, then the
// data behind it, then the header again with the sizes at the end. A stream
// holds the header back until the first data comes (when the data never
// comes, the final header goes out whole at the end), and drops the rewrite.
struct WavWriter::Virtual {
  ByteOutput* out = nullptr;
  std::unique_ptr<ByteOutput> owned;
  sf_count_t position = 0, length = 0;
  bool inData = false;         // the writer has begun the sample data
  std::vector<uint8_t> header;  // a stream's, until it goes out
  uint64_t sent = 0;            // a stream's bytes gone out
  int error = 0;                // errno of the first failure
  sf_count_t dataStart = -1;    // where the sample data begins, once it has

  bool Send(const void* data, size_t size) {
    if (out->WriteAt(sent, data, size)) {
      sent += size;
      return true;
    }
    if (error == 0) error = errno ? errno : EIO;
    return false;
  }

  // A streamed header's sizes, which cannot be set once the data follows:
  // the largest data chunk sox and ffmpeg read to the end of the stream
  // without a warning (sox's own streaming size; all ones makes both warn),
  // and the RIFF size that goes with it.
  void MarkSizesUnknown() {
    const size_t n = header.size();
    if (n < 12 || std::memcmp(header.data(), "RIFF", 4) != 0 || std::memcmp(header.data() + n - 8, "data", 4) != 0)
      return;
    const uint32_t data = kStreamDataBytes, riff = uint32_t(kStreamDataBytes + n - 8);
    for (int i = 0; i < 4; ++i) {
      header[4 + i] = uint8_t(riff >> (8 * i));
      header[n - 4 + i] = uint8_t(data >> (8 * i));
    }
  }

  sf_count_t Write(const void* data, sf_count_t size) {
    if (out->Seekable()) {
      // The samples reach the file before libsndfile counts them (the
      // writer gives them in blocks): after a failed write, the header it
      // writes at the end says what the file holds.
      if (!out->WriteAt(uint64_t(position), data, size_t(size)) || (inData && !out->Flush())) {
        if (error == 0) error = errno ? errno : EIO;
        length = std::min<sf_count_t>(length, sf_count_t(std::min<uint64_t>(out->WholeEnd(), INT64_MAX)));
        return 0;
      }
    } else if (!inData) {
      const size_t end = size_t(position) + size_t(size);
      if (header.size() < end) header.resize(end);
      std::memcpy(header.data() + position, data, size_t(size));
    } else if (uint64_t(position) < sent) {
      // The header again, after the data: the stream has it already.
    } else {
      if (uint64_t(position) != sent) {
        if (error == 0) error = ESPIPE;
        return 0;
      }
      if (!Send(data, size_t(size))) return 0;
    }
    position += size;
    length = std::max(length, position);
    return size;
  }

  // Before the first sample data: a stream's header goes out now.
  bool BeginData() {
    if (inData) return true;
    inData = true;
    dataStart = position;
    if (out->Seekable()) return true;
    MarkSizesUnknown();
    const bool ok = Send(header.data(), header.size());
    header.clear();
    return ok;
  }

  // The finishing steps; true when they went well, whatever failed before.
  bool Finish() {
    bool ok = true;
    if (!out->Seekable() && !inData && !header.empty()) ok = Send(header.data(), header.size());
    if (!out->Close()) {
      if (error == 0) error = errno ? errno : EIO;
      ok = false;
    }
    return ok;
  }
};

namespace {

sf_count_t VirtualLength(void* user) { return static_cast<WavWriter::Virtual*>(user)->length; }
sf_count_t VirtualSeek(sf_count_t offset, int whence, void* user) {
  auto* v = static_cast<WavWriter::Virtual*>(user);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v->position : v->length;
  if (base + offset < 0) return -1;
  v->position = base + offset;
  return v->position;
}
sf_count_t VirtualRead(void*, sf_count_t, void*) { return 0; }
sf_count_t VirtualWrite(const void* data, sf_count_t size, void* user) {
  return static_cast<WavWriter::Virtual*>(user)->Write(data, size);
}
sf_count_t VirtualTell(void* user) { return static_cast<WavWriter::Virtual*>(user)->position; }

SF_VIRTUAL_IO g_virtual = {VirtualLength, VirtualSeek, VirtualRead, VirtualWrite, VirtualTell};

std::string ErrorText(int error) {
  if (error == ETIMEDOUT) return "its reader took nothing for " + std::to_string(kStreamDrainMs / 1000) + " s after the stop";
  return std::strerror(error ? error : EIO);
}

}  // namespace

WavWriter::WavWriter(std::unique_ptr<ByteOutput> out, int rate, int channels, int subtype, std::string& error, int major)
    : io_(std::make_unique<Virtual>()) {
  io_->out = out.get();
  io_->owned = std::move(out);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  const bool seekable = io_->out->Seekable();
  info.format = (seekable ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | subtype;
  if (major && seekable) {
    // libsndfile encodes the samples; they are given to it as integers.
    const int pcm = subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : 4;
    major_ = major & SF_FORMAT_TYPEMASK;
    info.format = major;
    sampleBytes_ = pcm;
  }
  file_ = sf_open_virtual(&g_virtual, SFM_WRITE, &info, io_.get());
  if (!file_) {
    error = io_->error ? ErrorText(io_->error) : sf_strerror(nullptr);
    return;
  }
  if (seekable && !major_) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

WavWriter::~WavWriter() {
  std::string ignored;
  Close(ignored);
}

bool WavWriter::Write(const void* data, size_t bytes, std::string& error) {
  if (!file_) return false;
  // A file's samples go out in blocks (each one reaches the file before the
  // next is taken): a writer of packets costs a system call per block, not
  // per packet.
  if (!io_->out->Seekable() || (held_.empty() && bytes >= kBlock)) return WriteBlock(data, bytes, error);
  const auto* p = static_cast<const uint8_t*>(data);
  held_.insert(held_.end(), p, p + bytes);
  if (held_.size() < kBlock) return true;
  const bool ok = WriteBlock(held_.data(), held_.size(), error);
  held_.clear();
  return ok;
}

bool WavWriter::WriteBlock(const void* data, size_t bytes, std::string& error) {
  bool written = false;
  if (sampleBytes_) {
    // Little-endian samples of their width, left-aligned into 32 bits.
    const size_t n = bytes / size_t(sampleBytes_);
    samples_.resize(n);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i, p += sampleBytes_) {
      uint32_t v = 0;
      for (int b = 0; b < sampleBytes_; ++b) v |= uint32_t(p[b]) << (8 * (4 - sampleBytes_ + b));
      samples_[i] = int(v);
    }
    written = io_->BeginData() && sf_write_int(file_, samples_.data(), sf_count_t(n)) == sf_count_t(n) && !io_->error;
  } else {
    written = io_->BeginData() && sf_write_raw(file_, data, sf_count_t(bytes)) == sf_count_t(bytes) && !io_->error;
  }
  if (!written) {
    error = io_->error ? ErrorText(io_->error) : sf_strerror(file_);
    // Of a file, what reached it before the failure.
    if (io_->out->Seekable() && io_->dataStart >= 0)
      dataBytes_ = std::min<uint64_t>(dataBytes_, uint64_t(std::max<sf_count_t>(io_->length - io_->dataStart, 0)));
    return false;
  }
  dataBytes_ += bytes;
  return true;
}

uint64_t WavWriter::streamedBytes() const {
  return io_->owned && !io_->out->Seekable() ? io_->out->WholeEnd() : streamedAtClose_;
}

uint64_t WavWriter::headerBytes() const { return io_->dataStart > 0 ? uint64_t(io_->dataStart) : 0; }

bool WavWriter::Flush(std::string& error) {
  if (!file_ || !io_->owned) return false;
  if (!held_.empty()) {
    const bool ok = WriteBlock(held_.data(), held_.size(), error);
    held_.clear();
    if (!ok) return false;
  }
  if (!io_->out->Flush()) {
    if (io_->error == 0) io_->error = errno ? errno : EIO;
    error = ErrorText(io_->error);
    return false;
  }
  return true;
}

bool WavWriter::Close(std::string& error) {
  if (!io_->owned) return true;
  if (!held_.empty() && file_) {
    std::string ignored;  // the failure is io_'s, said below
    WriteBlock(held_.data(), held_.size(), ignored);
    held_.clear();
  }
  const int before = io_->error;
  bool ok = true;
  if (file_) {
    ok = sf_close(file_) == 0;
    file_ = nullptr;
  }
  ok = io_->Finish() && ok;
  if (!io_->out->Seekable()) streamedAtClose_ = io_->out->WholeEnd();
  io_->owned.reset();
  // The header rewritten after a failed write says what was written before it.
  finished_ = ok && io_->error == before;
  ok = ok && io_->error == 0;
  if (!ok) error = io_->error ? ErrorText(io_->error) : "the file could not be finished";
  return ok;
}

WavSink::WavSink(std::filesystem::path path) : path_(std::move(path)) {}

WavSink::WavSink(std::unique_ptr<ByteOutput> out, std::string name) : name_(std::move(name)), out_(std::move(out)) {}

WavSink::~WavSink() {
  if (writer_) Send();
}

// The first frames open the file in their format; false when these frames
// are not written (counted as dropped when they are frames).
bool WavSink::Begin(const PcmFormat& format, std::span<const uint8_t> frames) {
  const size_t fb = format.FrameBytes();
  if (fb == 0) return false;
  if (!writer_ && error_.empty()) {
    int sub = format.bits <= 16 ? SF_FORMAT_PCM_16 : format.bits <= 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32;
    if (format.SampleBytes() * 8 != (format.bits <= 16 ? 16u : format.bits <= 24 ? 24u : 32u)) {
      error_ = "no WAVE layout for " + format.ToString();
    } else {
      if (!out_) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) error_ = std::string("cannot write ") + path_.string() + ": " + std::strerror(errno);
        else out_ = FdOutput(fd, true);
      }
      if (out_) {
        std::string why;
        stream_ = !out_->Seekable();
        const int major = major_ ? major_ | (subtype_ ? subtype_ : sub) : 0;
        writer_ = std::make_unique<WavWriter>(std::move(out_), int(format.rate), format.channels, sub, why, major);
        if (!why.empty()) error_ = "cannot write: " + why;
        if (!held_) held_ = std::make_unique_for_overwrite<uint8_t[]>(kHeld);
      }
      format_ = format;
    }
  }
  if (!writer_ || !error_.empty() || !(format == format_)) {
    dropped_ += frames.size() / fb;
    return false;
  }
  frameBytes_ = fb;
  return true;
}

void WavSink::Write(const PcmFormat& format, std::span<const uint8_t> frames) {
  // The steady state is one more packet of the file's format.
  if (!(frameBytes_ && format == format_ && error_.empty()) && !Begin(format, frames)) return;
  // WAVE PCM is little-endian signed in the sample's own container: the bytes go as they are.
  const size_t n = frames.size() / frameBytes_, whole = n * frameBytes_;
  if (heldBytes_ + whole > kHeld) Send();
  if (whole >= kHeld) {
    std::string why;
    if (error_.empty() && !writer_->Write(frames.data(), whole, why)) error_ = "write failed: " + why;
    else if (error_.empty()) written_ += n;
  } else if (whole > 0) {
    std::memcpy(held_.get() + heldBytes_, frames.data(), whole);
    heldBytes_ += whole;
  }
  frames_ += n;
}

// The device's output comes a packet at a time: collected here, it goes to
// libsndfile in large blocks, whose cost per call is many times a packet's copy.
// Half a megabyte a block: the system takes a new file's pages in such writes
// for a few per cent less of the run than in 128 KB ones, and a larger block
// no longer stays in the processor's cache between its copy in and the
// system's copy out.
void WavSink::Send() {
  if (heldBytes_ == 0) return;
  std::string why;
  if (error_.empty() && !writer_->Write(held_.get(), heldBytes_, why)) error_ = "write failed: " + why;
  else if (error_.empty()) written_ += heldBytes_ / frameBytes_;
  heldBytes_ = 0;
}

void WavSink::Flush() {
  if (!writer_ || !frameBytes_) return;
  Send();
  std::string why;
  if (error_.empty() && !writer_->Flush(why)) error_ = "write failed: " + why;
}

uint64_t WavSink::framesDelivered() const {
  if (!stream_) return written_;
  const uint64_t bytes = streamedBytes(), header = writer_ ? writer_->headerBytes() : streamHeader_;
  const size_t fb = format_.FrameBytes();
  return fb && bytes > header ? (bytes - header) / fb : 0;
}

void WavSink::Close() {
  std::string why;
  // A device that played nothing still leaves a WAVE file, without frames,
  // in the format the devices play by default.
  if (!writer_ && error_.empty() && (out_ || !path_.empty())) Begin(PcmFormat{48000, 2, 16}, {});
  if (writer_) Send();
  frameBytes_ = 0;
  if (writer_) {
    const bool closed = writer_->Close(why);
    finished_ = writer_->finished();
    streamed_ = writer_->streamedBytes();
    streamHeader_ = writer_->headerBytes();
    if (!closed && error_.empty()) error_ = "write failed: " + why;
  }
  writer_.reset();
  if (out_ && !out_->Close() && error_.empty()) error_ = std::string("write failed: ") + std::strerror(errno);
  out_.reset();
  const std::string name = !path_.empty() ? path_.string() : !name_.empty() ? name_ : "device output";
  if (!error_.empty()) throw std::runtime_error(name + ": " + error_);
}

WavSource::WavSource(std::filesystem::path path, bool loop) : loop_(loop) {
  SF_INFO info{};
  file_ = sf_open(path.string().c_str(), SFM_READ, &info);
  if (!file_) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  floating_ = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
  rate_ = uint32_t(info.samplerate);
  channels_ = unsigned(info.channels);
}

WavSource::~WavSource() {
  if (file_) sf_close(file_);
}

// Floating-point samples as libsndfile's left-aligned integers: full scale
// is 1.0 and beyond it they are clipped. (Its integer reads of such a file
// give 0.5 as 0, or scale the file's peak to full scale.)
int64_t WavSource::ReadFloating(int* out, size_t frames) {
  floats_.resize(frames * channels_);
  const sf_count_t n = sf_readf_double(file_, floats_.data(), sf_count_t(frames));
  for (size_t i = 0; i < size_t(std::max<sf_count_t>(n, 0)) * channels_; ++i) {
    const double x = std::isnan(floats_[i]) ? 0.0 : floats_[i] * 2147483648.0;
    out[i] = static_cast<int>(std::llrint(std::clamp(x, -2147483648.0, 2147483647.0)));
  }
  return n;
}

void WavSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes(), sb = format.SampleBytes();
  if (fb == 0) return;
  const size_t frames = out.size() / fb;
  std::vector<int> in(frames * channels_);
  size_t got = 0;
  bool rewound = false;  // an empty file must not loop forever
  while (got < frames && !finished_) {
    sf_count_t n = floating_ ? ReadFloating(in.data() + got * channels_, frames - got)
                             : sf_readf_int(file_, in.data() + got * channels_, sf_count_t(frames - got));
    if (n > 0) {
      got += size_t(n);
      rewound = false;
    } else if (loop_ && !rewound && sf_seek(file_, 0, SEEK_SET) == 0) {
      rewound = true;
    } else {
      finished_ = true;
    }
  }
  std::memset(out.data(), 0, out.size());
  const unsigned shift = 32u - format.bits;
  for (size_t f = 0; f < got; ++f)
    for (unsigned c = 0; c < format.channels; ++c)
      WriteSample(&out[f * fb + c * sb], sb, in[f * channels_ + c % channels_] >> shift);
}

AnalogFileSource::AnalogFileSource(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  Load(file, info, path.string());
}

AnalogFileSource::AnalogFileSource(int fd, const std::string& name) {
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (!file) throw std::runtime_error("cannot read " + name + ": " + sf_strerror(nullptr));
  Load(file, info, name);
}

void AnalogFileSource::Load(SNDFILE* file, const SF_INFO& info, const std::string& name) {
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
    sf_close(file);
    throw std::runtime_error(name + ": no audio in the file");
  }
  file_ = file;
  rate_ = uint32_t(info.samplerate);
  channels_ = unsigned(info.channels);
  frames_ = uint64_t(info.frames);
  // 64 KiB of samples a read, however many channels.
  blockFrames_ = std::max<size_t>(1, 16384 / channels_);
  // A file whose header is all there is, or whose first frame cannot be
  // decoded (a cut FLAC file), would play as silence without a word. A
  // stream is not read ahead here: its frames come as the recording runs.
  const bool none = info.frames == 0;
  if (none || (info.seekable && !Cover(0))) {
    sf_close(file_);
    file_ = nullptr;
    throw std::runtime_error(name + ": no audio in the file (" +
                             (none ? std::string("it holds no frames") : "not one of its frames can be read") + ")");
  }
}

AnalogFileSource::~AnalogFileSource() {
  if (file_) sf_close(file_);
}

bool AnalogFileSource::Cover(uint64_t last) {
  while (last >= windowStart_ + windowFrames_) {
    if (ended_) return false;
    // What lies before the frame the recording stands on is not read again.
    const uint64_t from = std::min<uint64_t>(uint64_t(position_), windowStart_ + windowFrames_);
    const size_t drop = size_t(from - windowStart_);
    window_.erase(window_.begin(), window_.begin() + long(drop * channels_));
    windowStart_ = from;
    windowFrames_ -= drop;
    // Read as doubles: a double file's finite sample beyond a float's range
    // (1e300) is a number far past full scale, which clips, not one that
    // is none.
    block_.resize(blockFrames_ * channels_);
    const sf_count_t got = std::max<sf_count_t>(sf_readf_double(file_, block_.data(), sf_count_t(blockFrames_)), 0);
    const size_t at = window_.size();
    window_.resize(at + size_t(got) * channels_);
    for (size_t k = 0; k < size_t(got) * channels_; ++k) {
      const double sample = block_[k];
      if (!std::isfinite(sample)) ++nonFinite_;
      window_[at + k] = std::isfinite(sample) ? float(std::clamp(sample, -2.0, 2.0)) : 0.0f;
    }
    windowFrames_ += uint64_t(got);
    if (size_t(got) < blockFrames_) {
      // The end: the file may hold fewer frames than it declared.
      ended_ = true;
      frames_ = std::min(frames_, windowStart_ + windowFrames_);
    }
  }
  return true;
}

void AnalogFileSource::Read(const PcmFormat& format, std::span<uint8_t> out) {
  const size_t fb = format.FrameBytes();
  if (!fb || !format.rate) return;
  const double step = double(rate_) / format.rate;
  // The file's samples as libsndfile gives them, integers over 2^(bits-1):
  // scaled back by the same power, a 16-bit file reaches the converter
  // sample for sample (only +1.0 itself saturates).
  const double scale = std::ldexp(1.0, int(format.bits) - 1);
  const int32_t top = int32_t((1u << (format.bits - 1)) - 1), bottom = -top - 1;
  for (size_t f = 0; f < out.size() / fb; ++f) {
    const uint64_t i = uint64_t(position_);
    const double frac = position_ - double(i);
    for (unsigned c = 0; c < format.channels; ++c) {
      const unsigned from = c % channels_;
      double value = 0;
      if (i < frames_ && Cover(i)) {
        const bool next = i + 1 < frames_ && Cover(i + 1) && i + 1 < frames_;
        const size_t here = size_t(i - windowStart_) * channels_ + from;
        const double a = window_[here];
        const double b = next ? window_[here + channels_] : 0.0;
        value = a + (b - a) * frac;
      }
      const double scaled = std::round(value * scale);
      WriteSample(out.data() + f * fb + c * format.SampleBytes(), format.SampleBytes(),
                  int32_t(std::clamp(scaled, double(bottom), double(top))));
    }
    position_ += step;
  }
}

}  // namespace sim
