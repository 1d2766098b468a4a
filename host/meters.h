// play, record and scene --meters: the control panel's level meters
// (KSPROPERTY_CP_LEVEL_METERS, the engine's output peaks per channel and
// the record level's two input peaks) and its equaliser meters
// (KSPROPERTY_CP_EQ_METERS, the output's ten bands in dB, switched on while
// they are read) read through "AA_Topology" while the stream runs, as the
// control panel's meter window reads them: every 10 ms of the machine's
// time, a line a second on a terminal, and the peaks and the readings at
// full scale in the summary.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "ksclient.h"

namespace host {

class LevelMeters {
 public:
  LevelMeters() = default;
  LevelMeters(const LevelMeters&) = delete;
  LevelMeters& operator=(const LevelMeters&) = delete;
  ~LevelMeters() { Close(); }

  // Opens the topology filter; false with `error` set when it cannot.
  bool Open(PDEVICE_OBJECT fdo, FILE* progress, std::string& error);
  // After a step of the machine at `now` (100 ns ticks).
  void Poll(int64_t now);
  void Close();
  // "Meters: ..." for the summary; empty when never read.
  std::string Text() const;
  // The same for a --json object: the readings, each channel's peak (raw
  // and in dBFS, null for silence), the readings at full scale and the
  // equaliser bands' highest levels; null when never read.
  nlohmann::json Json() const;

 private:
  void Read();
  void ReadEq();
  bool SwitchEq(bool on);

  HANDLE topology_ = nullptr;
  FILE* progress_ = nullptr;
  int64_t next_ = 0, nextLine_ = 0, start_ = -1;
  uint32_t channels_ = 0;
  std::array<int, 8> outPeak_{}, outSecond_{};
  std::array<int, 2> inPeak_{}, inSecond_{};
  uint64_t readings_ = 0, clipped_ = 0;
  // The equaliser meters, 16.16 dB: switched on by the run (false: the
  // device's engine has none), the highest of the run and of the second.
  bool eqOn_ = false;
  std::array<int32_t, 10> eqPeak_{}, eqSecond_{};
  uint64_t eqReadings_ = 0;
};

}  // namespace host
