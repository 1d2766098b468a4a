// Argument checks and dispatch of the vector operations.
#include "dspvector.h"
#include "kernels.h"

DspStatus DspAbsD(const double* src, double* dst, int length) {
  // Pointers are checked before the length, so a null pointer with length 0 yields DspErrNullPtr.
  if (src == nullptr || dst == nullptr) {
    return DspErrNullPtr;
  }
  if (length < 1) {
    return DspErrSize;
  }
  ktdsp::ActiveKernels().absD(src, dst, length);
  return DspOk;
}

DspStatus DspMaxD(const double* src, int length, double* max) {
  if (src == nullptr || max == nullptr) {
    return DspErrNullPtr;
  }
  // The max kernels read src[0] before any loop, so an empty input has to stop here; *max is then
  // left unwritten.
  if (length < 1) {
    return DspErrSize;
  }
  *max = ktdsp::ActiveKernels().maxD(src, length);
  return DspOk;
}

DspStatus DspDotProductD(const double* a, const double* b, int length, double* result) {
  if (a == nullptr || b == nullptr || result == nullptr) {
    return DspErrNullPtr;
  }
  // A zero length is an error, not an empty sum of 0.
  if (length < 1) {
    return DspErrSize;
  }
  *result = ktdsp::ActiveKernels().dotD(a, b, length);
  return DspOk;
}
