// What a run that was killed (SIGKILL, the OOM killer, a second stop signal)
// leaves of an output it was writing: a WAVE file under a temporary name
// (".NAME.PID.tmp") whose header still says what the file held when it was
// begun. Such a file is never thrown away: its header is made true to what
// reached it, and it takes the output's name, or a name beside it.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// A WAVE file's format and length, as its header says once made true.
struct WaveLength {
  uint32_t rate = 0;
  uint32_t frameBytes = 0;
  uint64_t frames = 0;
};

// Sets the sizes of the WAVE file open at `fd` (for reading and writing) to
// what it holds: its data chunk runs to the file's end, less a partial
// frame, which is cut. A header that a stream convention or a writer that
// never finished left at 0 or at "unknown" becomes the file's own. False
// when the file has no WAVE header with a data chunk (nothing is changed).
// Makes only calls a signal handler may make.
bool MakeWaveHeaderTrue(int fd, WaveLength* length);

// The run that writes the output temporary open at `fd` holds this lock on
// it for as long as it lives (whatever its process id is where it is seen
// from): false while it does.
bool LockOutputTemporary(int fd);

// The output and the process id of an output temporary ".NAME.PID.tmp";
// false for any other name.
bool ParseOutputTemporary(const std::string& entry, std::string* output, long* pid);

// Makes the header of the take open at `fd` true (MakeWaveHeaderTrue) and
// tells whether it holds sound: a WAVE file any frame, a file of another
// kind (FLAC, ...), kept as its writer left it, any byte. `length` is the
// WAVE file's, all 0 for another kind. Makes only calls a signal handler
// may make.
bool TakeHoldsSound(int fd, WaveLength* length);

// Keeps the left temporary `name` in `dir`, when no live run holds it: its
// header made true, under the
// output's own name when that is free and `nameFree` allows it, else under a
// name beside it that says it was recovered ("take.recovered.wav"). One
// line on standard error says where it went; a file without sound (a run
// killed before its first frame), and the device output a play keeps in a
// state folder, are removed without a word. Returns whether the temporary
// is gone from its name.
bool KeepLeftTake(const std::string& dir, const std::string& name, bool nameFree = true);

}  // namespace host
