// A stand-in isochronous stream for the virtual DMA channels: it records
// every call with its arguments and the IRQL it came at, owns a ring (its
// address is what GetRingBuffer answers), reports a position the test sets,
// and fails any operation the test names.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "isostream.h"

namespace usbtest {

struct IsoCall {
  std::string op;
  ULONG stream = 0;
  ULONG frames = 0;     // WriteData, ReadData
  ULONG value = 0;      // SetWritePosition bytes, SetDeviceState state, CheckFormat proposal flag
  ULONG ringOffset = 0; // WriteData, ReadData: the ring address given, as an offset into the ring
  const UCHAR* data = nullptr;  // WriteData source, ReadData destination
  std::vector<UCHAR> bytes;     // WriteData: the source's frames × sourceFrameBytes bytes
  KIRQL irql = PASSIVE_LEVEL;
  RateChangeCallback* callback = nullptr;
  WAVEFORMATEX format = {};
};

class FakeIsoStream : public IIsoStream {
 public:
  explicit FakeIsoStream(ULONG ringSize = 46080, ULONG frameSize = 16) : ring(ringSize), frameSize(frameSize) {}

  std::vector<IsoCall> calls;
  std::vector<UCHAR> ring;
  ULONG frameSize;
  // Bytes of the caller's buffer that one frame stands for (the stream frame).
  ULONG sourceFrameBytes = 4;
  ULONG position = 0;
  std::map<std::string, NTSTATUS> failures;  // operation name -> status it answers
  UCHAR readFill = 0x5A;                     // what ReadData writes into the destination

  std::vector<IsoCall> Calls(const std::string& op) const {
    std::vector<IsoCall> out;
    for (const IsoCall& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const IsoCall& c : calls) out.push_back(c.op);
    return out;
  }

  // IUnknown: the channel does not count the stream.
  STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP InitIsoStream(ILoopbackReader*) override { return Record(IsoCall{"InitIsoStream"}); }
  STDMETHODIMP SetFormat(PWAVEFORMATEX format, ULONG stream, RateChangeCallback* callback) override {
    IsoCall c{"SetFormat", stream};
    c.callback = callback;
    c.format = *format;
    return Record(c);
  }
  STDMETHODIMP Close(ULONG stream) override { return Record({"Close", stream}); }
  STDMETHODIMP WriteData(ULONG stream, PVOID ringAddress, PVOID source, ULONG frames) override {
    IsoCall c = Transfer("WriteData", stream, ringAddress, source, frames);
    c.bytes.assign(c.data, c.data + static_cast<size_t>(frames) * sourceFrameBytes);
    return Record(c);
  }
  STDMETHODIMP ReadData(ULONG stream, PVOID destination, PVOID ringAddress, ULONG frames) override {
    IsoCall c = Transfer("ReadData", stream, ringAddress, destination, frames);
    std::memset(destination, readFill, static_cast<size_t>(frames) * sourceFrameBytes);
    return Record(c);
  }
  STDMETHODIMP Start(ULONG stream) override { return Record({"Start", stream}); }
  STDMETHODIMP Stop(ULONG stream) override { return Record({"Stop", stream}); }
  STDMETHODIMP_(ULONG) GetRingSize(ULONG, ULONG) override { return static_cast<ULONG>(ring.size()); }
  STDMETHODIMP_(PVOID) GetRingBuffer(ULONG, ULONG) override { return ring.empty() ? nullptr : ring.data(); }
  STDMETHODIMP_(ULONG) GetFrameSize(ULONG) override { return frameSize; }
  STDMETHODIMP_(ULONG) GetStreamPosition(ULONG) override { return position; }
  STDMETHODIMP CheckFormat(PWAVEFORMATEX format, ULONG stream, BOOLEAN propose) override {
    IsoCall c{"CheckFormat", stream};
    c.value = propose;
    c.format = *format;
    return Record(c);
  }
  STDMETHODIMP SetWritePosition(ULONG stream, ULONG bytes) override {
    IsoCall c{"SetWritePosition", stream};
    c.value = bytes;
    return Record(c);
  }
  STDMETHODIMP SetDeviceState(ULONG state) override {
    IsoCall c{"SetDeviceState"};
    c.value = state;
    return Record(c);
  }
  STDMETHODIMP ComputePacketSizes(PWAVEFORMATEX) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) BuildUrb(IsoIrpRecord*) override {}
  STDMETHODIMP_(VOID) ChooseAlternateSetting() override {}
  STDMETHODIMP SelectInterface(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SelectZeroBandwidth() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP ZeroFillSent(IsoIrpRecord*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) Reserved21() override {}
  STDMETHODIMP_(LONG) GetPacketsPerUrb() override { return 10; }
  STDMETHODIMP_(LONG) GetIrpCount() override { return 3; }
  STDMETHODIMP ProcessCapturedData(IsoIrpRecord*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP StartIsoStreaming() override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(VOID) ResetStreamState(ULONG) override {}
  STDMETHODIMP_(VOID) ProcessCompletedIrps(PVOID, PVOID) override {}
  STDMETHODIMP IsoIrpCompletion(PDEVICE_OBJECT, PIRP, IsoIrpRecord*) override { return STATUS_NOT_IMPLEMENTED; }

 private:
  IsoCall Transfer(const char* op, ULONG stream, PVOID ringAddress, PVOID data, ULONG frames) {
    IsoCall c{op, stream, frames};
    auto at = static_cast<const UCHAR*>(ringAddress);
    EXPECT_TRUE(at >= ring.data() && at < ring.data() + ring.size()) << op << ": ring address outside the ring";
    c.ringOffset = static_cast<ULONG>(at - ring.data());
    c.data = static_cast<const UCHAR*>(data);
    // No single call may ask for more than the ring holds.
    EXPECT_LE(static_cast<size_t>(frames) * frameSize, ring.size()) << op << " of " << frames << " frames";
    return c;
  }
  NTSTATUS Record(IsoCall c) {
    c.irql = KeGetCurrentIrql();
    auto it = failures.find(c.op);
    calls.push_back(std::move(c));
    return it == failures.end() ? STATUS_SUCCESS : it->second;
  }
};

inline WAVEFORMATEX StreamPcm(WORD channels, DWORD rate, WORD bits = 16) {
  WAVEFORMATEX f{};
  f.wFormatTag = 1;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

}  // namespace usbtest
