#include "pcmstreamops.h"

// Until the PCM render stream is part of the build, no target is one.
IPcmStreamTarget* PcmStreamFromMinorTarget(PUNKNOWN) { return nullptr; }
