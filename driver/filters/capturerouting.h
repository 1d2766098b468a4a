// CaptureRouting: what the main pair's capture path and its render streams
// share about where recording comes from: the format broker the capture
// engine creates, the stereo-mix flags the record selector sets, and the
// counts of PCM streams that ask for copy protection or for the digital
// output to be off.
#pragma once

#include "wdm.h"

class CFormatBroker;

struct CaptureRouting {
  // Created by the capture engine's Init, which also deletes it; the
  // hardware render stream registers with it.
  CFormatBroker* m_pFormatBroker = nullptr;
  // Record source 8 or 9 is selected (mixed in software).
  BOOLEAN m_bSoftwareStereoMix = FALSE;
  // Stereo mix is recorded from the device with the render output mixed in.
  BOOLEAN m_bRecSelLoopback = FALSE;
  // PCM streams that ask for copy protection; what is recorded from the
  // render output is silenced while any plays.
  LONG volatile m_nCopyProtected = 0;
  // PCM streams whose rights ask for the digital output to be off.
  LONG volatile m_nDigitalOutDisabled = 0;
};
