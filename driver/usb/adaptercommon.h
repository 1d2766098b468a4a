// CAdapterCommon: the adapter object of one device and the driver's single
// door to the USB device (IAdapterCommon for start-up and the miniports,
// IUsbDevice for the USB side).
#pragma once

#include "chipfamily.h"
#include "stdunk.h"

class CAdapterCommon : public IAdapterCommon, public IUsbDevice, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CAdapterCommon(PUNKNOWN outer) : CUnknown(outer) {}
  ~CAdapterCommon() override;

  // IAdapterCommon
  STDMETHODIMP Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject, PDeviceIds deviceIds) override;
  STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject() override { return m_DeviceObject; }
  STDMETHODIMP OpenDmaChannel(DmaChannelRequest* request, IVirtualDmaStream** channel) override;
  STDMETHODIMP GetDeviceInfo(ULONG info[3]) override;
  STDMETHODIMP DispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) override;
  STDMETHODIMP_(BOOLEAN) IsConnected() override { return m_Connected; }

  // IUsbDevice
  STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() override { return m_Config; }
  STDMETHODIMP_(UrbEntry*) TakeUrb() override;
  STDMETHODIMP ReturnUrb(UrbEntry* entry) override;
  STDMETHODIMP_(IrpEntry*) TakeIrp() override;
  STDMETHODIMP ReturnIrp(IrpEntry* entry) override;
  STDMETHODIMP SetConnected(UCHAR connected) override {
    m_Connected = connected;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP CallLowerDriver(PIRP irp) override { return IofCallDriver(m_LowerDevice, irp); }
  STDMETHODIMP CallUsbd(PURB urb) override;
  STDMETHODIMP BuildSelectInterfaceUrb(PUSB_INTERFACE_DESCRIPTOR descriptor, ULONG urbLength, PURB urb) override;
  STDMETHODIMP BuildResetPipeUrb(PUSBD_PIPE_INFORMATION pipe, PURB urb) override;
  STDMETHODIMP BuildAbortPipeUrb(PUSBD_PIPE_INFORMATION pipe, PURB urb) override;
  STDMETHODIMP SubmitPipeRequestAsync(PURB pipeRequest) override;
  STDMETHODIMP_(UCHAR) GetStackSize() override { return m_StackSize; }
  STDMETHODIMP_(IDeviceFamily*) GetDeviceFamily() override { return m_Family; }

  // What detection found (ChipFamilyNone before Init ran it).
  const ChipDetection& Detection() const { return m_Detection; }
  USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return m_ConfigHandle; }

 private:
  struct ListHead {
    PVOID First;
  };

  NTSTATUS AllocatePools();
  NTSTATUS ReadDeviceDescriptors();
  NTSTATUS SelectConfiguration();
  NTSTATUS GetDescriptor(UCHAR type, PVOID buffer, ULONG length, PULONG received);
  VOID FreeConfiguration();
  template <typename Entry>
  static VOID PushEntry(ListHead* list, Entry* entry);
  template <typename Entry>
  static BOOLEAN UnlinkEntry(ListHead* list, Entry* entry);

  PUNKNOWN m_FamilyUnknown = nullptr;
  IDeviceFamily* m_Family = nullptr;
  IDeviceFamilyInfo* m_FamilyInfo = nullptr;
  KMUTEX m_PoolMutex;
  IAdapterPowerManagement* m_PowerManagement = nullptr;
  USHORT m_VendorId = 0, m_ProductId = 0;
  USHORT m_VendorIdCopy = 0, m_ProductIdCopy = 0;
  ULONG m_Capability = 0xFFFFFFFF;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  PDEVICE_OBJECT m_LowerDevice = nullptr;
  ListHead* m_IrpFree = nullptr;
  ListHead* m_IrpBusy = nullptr;
  ListHead* m_UrbFree = nullptr;
  ListHead* m_UrbBusy = nullptr;
  PUSB_CONFIGURATION_DESCRIPTOR m_Config = nullptr;
  USBD_CONFIGURATION_HANDLE m_ConfigHandle = nullptr;
  UCHAR m_Connected = 0;
  UCHAR m_ControlInterface = 0;
  UCHAR m_StackSize = 0;
  BOOLEAN m_PoolMutexReady = FALSE;
  BOOLEAN m_TimerResolutionSet = FALSE;
  ChipDetection m_Detection = {ChipFamilyNone, FALSE};
};

// The product's adapter factory (StartupFactories::CreateAdapterObject):
// the object with one reference, or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS CreateAdapterCommonObject(PUNKNOWN* unknown);

// Validates a configuration descriptor as it came from the device: at least
// 9 bytes, wTotalLength within what arrived, every bLength in the chain at
// least 2 and inside wTotalLength, interface and endpoint descriptors of
// their minimum sizes. STATUS_DEVICE_DATA_ERROR otherwise.
NTSTATUS ValidateConfigurationDescriptor(const UCHAR* bytes, ULONG received);
