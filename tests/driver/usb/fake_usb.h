// A stand-in adapter at the driver's USB-request boundary: it answers
// IAdapterCommon and IUsbDevice, turns every URB it is given into the setup
// packet and data stage a device would see, and answers each one as a
// script says (acknowledge, stall, take fewer bytes). Control nodes and
// family objects run against it unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "adapterif.h"
#include "queryinterface.h"
#include "usbdevice.h"

namespace usbtest {

// Setup packet (8 bytes, as on the wire) followed by the data stage.
using Wire = std::vector<UCHAR>;

// Builds the expected bytes of a class request to an interface: selector in the high byte of
// wValue, channel in the low; unit in the high byte of wIndex, interface in the low. SetCur(2, 1,
// 5, 0, {0x00, 0x80}) gives 21 01 01 02 00 05 02 00, then 00 80. The length fills one byte, so
// data must stay under 256 bytes.
inline Wire SetCur(UCHAR selector, UCHAR channel, UCHAR unit, UCHAR interfaceNumber, std::vector<UCHAR> data) {
  Wire w{0x21, 0x01, channel, selector, interfaceNumber, unit, static_cast<UCHAR>(data.size()), 0};
  for (UCHAR b : data) w.push_back(b);
  return w;
}

// Puts a bar before byte 8, where the data stage starts, so a failed comparison is readable.
inline std::string Hex(const Wire& w) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < w.size(); ++i) {
    std::snprintf(b, sizeof b, "%02X", w[i]);
    out += (i == 8 ? " | " : (i ? " " : "")) + std::string(b);
  }
  return out;
}

// Short reports success but one byte fewer than asked, so a caller notices it only by checking the
// length.
enum class Answer { Ack, Stall, Short };

// A request takes the single URB, passes it to CallUsbd, which records it and answers from the
// script, and then returns it. Until it is returned, TakeUrb yields null.
class FakeUsbAdapter : public IAdapterCommon, public IUsbDevice {
 public:
  // IUnknown (references are counted so a test can see they balance)
  STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
    // Both bases derive from IUnknown, so the identity pointer is fixed to the IAdapterCommon
    // side; Unknown() uses the same one.
    IAdapterCommon* common = this;
    return kttest::AnswerQuery(
        iid, object, {{IID_IUnknown, common}, {IID_IAdapterCommon, common}, {IID_IUsbDevice, static_cast<IUsbDevice*>(this)}});
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  // Never deletes: the test owns the object, and the count serves for checking balance.
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

  // IAdapterCommon
  STDMETHODIMP Init(PRESOURCELIST, PDEVICE_OBJECT, PDeviceIds) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return deviceObject; }
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest*, IVirtualDmaStream**) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP GetDeviceInfo(ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(BOOLEAN) IsConnected() override { return TRUE; }

  // IUsbDevice
  STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() override { return nullptr; }
  STDMETHODIMP_(UrbEntry*) TakeUrb() override {
    if (!urbsAvailable || urbTaken) return nullptr;
    urbTaken = true;
    // The garbage fill exposes fields the driver forgets to set: an untouched UrbLink or
    // TransferBufferMDL fails the null checks in CallUsbd.
    std::memset(&urb, 0xCD, sizeof urb);  // what the last user left behind
    entry.Urb = &urb;
    return &entry;
  }
  STDMETHODIMP ReturnUrb(UrbEntry* e) override {
    EXPECT_EQ(e, &entry);
    EXPECT_TRUE(urbTaken) << "a URB returned twice";
    urbTaken = false;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(IrpEntry*) TakeIrp() override { return nullptr; }
  STDMETHODIMP ReturnIrp(IrpEntry*) override { return STATUS_SUCCESS; }
  STDMETHODIMP SetConnected(UCHAR) override { return STATUS_SUCCESS; }
  STDMETHODIMP CallLowerDriver(PIRP) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP CallUsbd(PURB u) override {
    const auto& r = u->UrbControlVendorClassRequest;
    EXPECT_EQ(u->UrbHeader.Function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(u->UrbHeader.Length, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    EXPECT_EQ(r.TransferBufferMDL, nullptr);
    EXPECT_EQ(r.UrbLink, nullptr);
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // Rebuilds the setup packet with its 16-bit fields low byte first. The request type is 0x21
    // for a write and 0xA1 for a read.
    Wire w{static_cast<UCHAR>((in ? 0x80 : 0x00) | 0x21), r.Request, static_cast<UCHAR>(r.Value),
           static_cast<UCHAR>(r.Value >> 8), static_cast<UCHAR>(r.Index), static_cast<UCHAR>(r.Index >> 8),
           static_cast<UCHAR>(r.TransferBufferLength), static_cast<UCHAR>(r.TransferBufferLength >> 8)};
    const auto* data = static_cast<const UCHAR*>(r.TransferBuffer);
    // Only writes carry a data stage here; a read is recorded as its eight setup bytes, and its
    // buffer is left unfilled.
    for (ULONG i = 0; !in && data && i < r.TransferBufferLength; ++i) w.push_back(data[i]);
    // Recorded before the answer is chosen, so stalled and short requests appear in the list too.
    requests.push_back(w);
    Answer a = Answer::Ack;
    // Each request uses up one scripted answer; once the script is empty, requests are
    // acknowledged.
    if (!script.empty()) {
      a = script.front();
      script.pop_front();
    }
    switch (a) {
      case Answer::Ack:
        return STATUS_SUCCESS;
      case Answer::Stall:
        return STATUS_UNSUCCESSFUL;
      case Answer::Short:
        // A length of 0 stays 0, since subtracting from it would wrap to 0xFFFFFFFF.
        u->UrbControlVendorClassRequest.TransferBufferLength = r.TransferBufferLength ? r.TransferBufferLength - 1 : 0;
        return STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
  }
  STDMETHODIMP BuildSelectInterfaceUrb(PUSB_INTERFACE_DESCRIPTOR, ULONG, PURB) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP BuildResetPipeUrb(PUSBD_PIPE_INFORMATION, PURB) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP BuildAbortPipeUrb(PUSBD_PIPE_INFORMATION, PURB) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP SubmitPipeRequestAsync(PURB) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(UCHAR) GetStackSize() override { return 2; }
  STDMETHODIMP_(IDeviceFamily*) GetDeviceFamily() override { return family; }

  PUNKNOWN Unknown() { return static_cast<IAdapterCommon*>(this); }
  IAdapterCommon* Common() { return this; }
  // Hands over the requests so far and leaves the list empty, so the next call returns just what
  // came after.
  std::vector<Wire> Take() {
    std::vector<Wire> out;
    out.swap(requests);
    return out;
  }

  // Signed, so one Release too many shows as -1.
  long refs = 0;
  PDEVICE_OBJECT deviceObject = nullptr;
  IDeviceFamily* family = nullptr;
  bool urbsAvailable = true;
  bool urbTaken = false;
  std::deque<Answer> script;
  std::vector<Wire> requests;

 private:
  URB urb{};
  UrbEntry entry{};
};

}  // namespace usbtest
