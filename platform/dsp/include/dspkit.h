// The signal-processing kit: FFTs, filters and vector operations.
#pragma once

#include "dspcore.h"
#include "dspfft.h"
#include "dspfilter.h"
#include "dspvector.h"
