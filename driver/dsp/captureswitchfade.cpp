#include "captureswitchfade.h"

VOID CCaptureSwitchFade::Follow(BOOLEAN active) {
  if (active && (!m_bRunning || m_bFadingOut)) {
    // A fade-out cut short by a new entry turns back from where it was.
    const LONG from = m_bRunning ? kFadeFrames - m_Position : -m_SettleFrames;
    m_bRunning = 1;
    m_bFadingOut = 0;
    m_Position = from;
  } else if (!active && m_bRunning && !m_bFadingOut) {
    m_bFadingOut = 1;
    m_Position = m_Position < 0 ? kFadeFrames : kFadeFrames - m_Position;
  }
}

LONG CCaptureSwitchFade::NextWeight() {
  LONGLONG p = m_bFadingOut ? kFadeFrames - m_Position : m_Position;
  if (p < 0) p = 0;
  if (p > kFadeFrames) p = kFadeFrames;
  if (m_Position < kFadeFrames) ++m_Position;
  // kUnity·t²·(3 − 2t) with t = p / kFadeFrames.
  constexpr LONGLONG n = kFadeFrames;
  return static_cast<LONG>(kUnity * p * p * (3 * n - 2 * p) / (n * n * n));
}
