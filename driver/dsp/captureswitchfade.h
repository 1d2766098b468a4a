// CCaptureSwitchFade: how a capture effect switched while recording is not
// heard as a click. On entry the effect's processing first runs unheard
// until its filters hold the new stream, then its result is faded in over
// the unprocessed input; on leaving it is faded out, and only then does the
// processing stop. The fade follows a smooth step, whose slope is zero at
// both ends: a straight ramp bends there, and the bend is itself a click on
// a loud input.
#pragma once

#include "wdm.h"

class CCaptureSwitchFade {
 public:
  static constexpr LONG kSettleFrames = 960;
  static constexpr LONG kFadeFrames = 480;
  static constexpr LONG kUnity = 0x8000;  // the whole processed result

  // `settleFrames`: how long the processing runs unheard before its fade-in.
  explicit CCaptureSwitchFade(LONG settleFrames = kSettleFrames) : m_SettleFrames(settleFrames) {}

  // Once per block, with the effect's state for it.
  VOID Follow(BOOLEAN active);
  // Leaves the processing at once (the effect passes its input untouched).
  VOID Stop() { m_bRunning = m_bFadingOut = 0; }
  // Fully on at once, for a stream that begins with the processing on:
  // there is nothing heard before it to fade from.
  VOID StartSteady() {
    m_bRunning = 1;
    m_bFadingOut = 0;
    m_Position = kFadeFrames;
  }
  // The processing is fed: settling, fading, or fully on.
  BOOLEAN Running() const { return m_bRunning != 0; }
  // Fully on: the processed result alone.
  BOOLEAN Steady() const { return m_bRunning && !m_bFadingOut && m_Position >= kFadeFrames; }
  // The processed share of the next frame (0 to kUnity), then a frame on.
  LONG NextWeight();
  // After a piece of frames: a finished fade-out stops the processing.
  VOID PieceDone() {
    if (m_bFadingOut && m_Position >= kFadeFrames) Stop();
  }
  static SHORT Mix(LONG processed, LONG raw, LONG weight) {
    return static_cast<SHORT>((processed * weight + raw * (kUnity - weight)) / kUnity);
  }

 private:
  LONG m_SettleFrames;
  UCHAR m_bRunning = 0;
  UCHAR m_bFadingOut = 0;
  // Frames from the start of the fade (negative while settling).
  LONG m_Position = 0;
};
