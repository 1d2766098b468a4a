// The port-class audio framework as an adapter driver sees it: COM-style
// interfaces, the topology and wave-cyclic ports, adapter registration and
// dispatch, subdevices, physical connections, power management, registry
// keys and device properties. Interface identifiers that drivers only pass
// through are the platform's own.
#pragma once

#include "ks.h"
#include "ksmedia.h"
#include "pnp.h"
#include "wdm.h"

// --- COM basics -----------------------------------------------------------------
#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS method
#define STDMETHOD_(type, method) virtual type method
#define STDMETHODIMP NTSTATUS
#define STDMETHODIMP_(type) type
#define PURE = 0

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// QueryInterface answers NTSTATUS values: STATUS_SUCCESS with a reference
// added, STATUS_INVALID_PARAMETER (or another failure) with a null result.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID iid, PVOID* object) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* PUNKNOWN;

// --- Identifiers ------------------------------------------------------------------
inline constexpr GUID IID_IPort = {0xC9EA916F, 0xE44D, 0x4A4E, {0x88, 0xD7, 0x80, 0xF1, 0x6D, 0xA8, 0xD4, 0x7D}};
inline constexpr GUID IID_IPortTopology = {0xFF4EE771, 0x368C, 0x4B40, {0xB3, 0xC7, 0xBE, 0xFB, 0x92, 0xF3, 0xED, 0x84}};
inline constexpr GUID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniport = {0xC8ECF07E, 0x02F7, 0x480A, {0x9F, 0x98, 0x6B, 0xF1, 0xC1, 0x96, 0x17, 0xD2}};
inline constexpr GUID IID_IMiniportTopology = {0x8A8EEE2B, 0xDC42, 0x4068, {0xBA, 0x6F, 0x45, 0xED, 0x21, 0x29, 0xC8, 0x5E}};
inline constexpr GUID IID_IMiniportWaveCyclic = {0x1B67D19F, 0xD548, 0x460B, {0x92, 0x3E, 0x0E, 0x54, 0x86, 0x18, 0x6B, 0xE2}};
inline constexpr GUID IID_IRegistryKey = {0xB1C55F91, 0x4644, 0x45DB, {0x9E, 0x43, 0x35, 0x31, 0x66, 0x10, 0x4A, 0x26}};
inline constexpr GUID IID_IResourceList = {0x1958D15E, 0x0AA5, 0x4092, {0xA6, 0x0D, 0x42, 0x2B, 0x3C, 0x45, 0xA1, 0x6C}};
inline constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID IID_IPortClsVersion = {0x7D89A7BB, 0x869B, 0x4567, {0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53, 0xDE}};
inline constexpr GUID IID_IAdapterPowerManagement = {0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
inline constexpr GUID IID_IPowerNotify = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// --- Sizes ---------------------------------------------------------------------------
// PortCls keeps its own per-device record in the first bytes of every
// adapter device's extension; the driver's part follows behind them.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE 256

// --- Resource list ---------------------------------------------------------------------
// USB adapters get no hardware resources: the list a start receives is empty.
struct IResourceList : IUnknown {
  STDMETHOD_(ULONG, NumberOfEntries)() PURE;
  STDMETHOD_(ULONG, NumberOfEntriesOfType)(UCHAR type) PURE;
};
typedef IResourceList* PRESOURCELIST;

// --- Filter descriptors ------------------------------------------------------------------
// A miniport describes its filter with these records; the port walks them to
// answer applications and to route property requests to the handlers.
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST propertyRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST eventRequest);

// The verbs an item serves; a request whose verb the item lacks is refused
// before its handler runs.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZESET KSPROPERTY_TYPE_SERIALIZESET

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT
#ifndef KSEVENT_TYPE_ENABLE
#define KSEVENT_TYPE_ENABLE 0x00000001
#define KSEVENT_TYPE_ONESHOT 0x00000002
#define KSEVENT_TYPE_BASICSUPPORT 0x00000200
#endif

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

typedef struct {
  const GUID* Set;
  ULONG Id;
  ULONG Flags;
  PVOID Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

struct PCAUTOMATION_TABLE {
  ULONG PropertyItemSize;
  ULONG PropertyCount;
  const PCPROPERTY_ITEM* Properties;
  ULONG MethodItemSize;
  ULONG MethodCount;
  const PCMETHOD_ITEM* Methods;
  ULONG EventItemSize;
  ULONG EventCount;
  const PCEVENT_ITEM* Events;
  ULONG Reserved;
};
typedef const PCAUTOMATION_TABLE* PPCAUTOMATION_TABLE;

struct PCPIN_DESCRIPTOR {
  ULONG MaxGlobalInstanceCount;
  ULONG MaxFilterInstanceCount;
  ULONG MinFilterInstanceCount;
  const PCAUTOMATION_TABLE* AutomationTable;
  KSPIN_DESCRIPTOR KsPinDescriptor;
};
typedef PCPIN_DESCRIPTOR* PPCPIN_DESCRIPTOR;

struct PCNODE_DESCRIPTOR {
  ULONG Flags;
  const PCAUTOMATION_TABLE* AutomationTable;
  const GUID* Type;
  const GUID* Name;
};
typedef PCNODE_DESCRIPTOR* PPCNODE_DESCRIPTOR;

#define PCFILTER_NODE KSFILTER_NODE

typedef struct {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct {
  ULONG Version;
  const PCAUTOMATION_TABLE* AutomationTable;
  ULONG PinSize;
  ULONG PinCount;
  const PCPIN_DESCRIPTOR* Pins;
  ULONG NodeSize;
  ULONG NodeCount;
  const PCNODE_DESCRIPTOR* Nodes;
  ULONG ConnectionCount;
  const PCCONNECTION_DESCRIPTOR* Connections;
  ULONG CategoryCount;
  const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// A property request as a handler receives it. MajorTarget is the miniport
// interface the port was initialised with (topology or wave-cyclic),
// MinorTarget the stream for a request sent to a pin instance, else null.
// Instance is what follows the KSPROPERTY (or the KSNODEPROPERTY of a node
// request); Value is a kernel copy of the caller's output buffer, ValueSize
// its true length. A handler answers the bytes it produced in ValueSize.
struct _PCPROPERTY_REQUEST {
  PUNKNOWN MajorTarget;
  PUNKNOWN MinorTarget;
  ULONG Node;
  const PCPROPERTY_ITEM* PropertyItem;
  ULONG Verb;
  ULONG InstanceSize;
  PVOID Instance;
  ULONG ValueSize;
  PVOID Value;
  PIRP Irp;
};

#if defined(__i386__)
static_assert(sizeof(PCPIN_DESCRIPTOR) == 64);
static_assert(sizeof(PCNODE_DESCRIPTOR) == 16);
static_assert(sizeof(PCPROPERTY_ITEM) == 16);
static_assert(sizeof(PCAUTOMATION_TABLE) == 40);
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 48);
static_assert(sizeof(PCPROPERTY_REQUEST) == 40);
#endif
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

// --- Registry keys ---------------------------------------------------------------------------
typedef enum {
  GeneralRegistryKey,
  DeviceRegistryKey,
  DriverRegistryKey,
  HwProfileRegistryKey,
  DeviceInterfaceRegistryKey,
} PCREGISTRY_KEY_TYPE;

// Closing the key is the last Release.
struct IRegistryKey : IUnknown {
  STDMETHOD(QueryKey)(KEY_INFORMATION_CLASS keyInformationClass, PVOID keyInformation, ULONG length,
                      PULONG resultLength) PURE;
  STDMETHOD(EnumerateKey)(ULONG index, KEY_INFORMATION_CLASS keyInformationClass, PVOID keyInformation,
                          ULONG length, PULONG resultLength) PURE;
  STDMETHOD(QueryValueKey)(PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                           PVOID keyValueInformation, ULONG length, PULONG resultLength) PURE;
  STDMETHOD(EnumerateValueKey)(ULONG index, KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                               PVOID keyValueInformation, ULONG length, PULONG resultLength) PURE;
  STDMETHOD(SetValueKey)(PUNICODE_STRING valueName, ULONG type, PVOID data, ULONG dataSize) PURE;
  STDMETHOD(QueryRegistryValues)(PVOID queryTable, PVOID context) PURE;
  STDMETHOD(NewSubKey)(IRegistryKey** subKey, PUNKNOWN outerUnknown, ACCESS_MASK desiredAccess,
                       PUNICODE_STRING subKeyName, ULONG createOptions, PULONG disposition) PURE;
  STDMETHOD(DeleteKey)() PURE;
};
typedef IRegistryKey* PREGISTRYKEY;

// --- Ports and miniports ---------------------------------------------------------------------
struct IPort : IUnknown {
  STDMETHOD(Init)(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                  PRESOURCELIST resourceList) PURE;
  STDMETHOD(GetDeviceProperty)(DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength, PVOID propertyBuffer,
                               PULONG resultLength) PURE;
  STDMETHOD(NewRegistryKey)(PREGISTRYKEY* outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                            ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions,
                            PULONG disposition) PURE;
};
typedef IPort* PPORT;

struct IPortTopology : IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

// --- Service groups ----------------------------------------------------------------------------------
// A sink is serviced after a notification, later and in a DPC, never inside
// the call that asked for it.
inline constexpr GUID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

struct IServiceSink : IUnknown {
  STDMETHOD_(void, RequestService)() PURE;
};
typedef IServiceSink* PSERVICESINK;

struct IServiceGroup : IServiceSink {
  STDMETHOD(AddMember)(PSERVICESINK serviceSink) PURE;
  STDMETHOD_(void, RemoveMember)(PSERVICESINK serviceSink) PURE;
  STDMETHOD_(void, SupportDelayedService)() PURE;
  STDMETHOD_(void, RequestDelayedService)(ULONGLONG timeIn100ns) PURE;
  STDMETHOD_(void, CancelDelayedService)() PURE;
};
typedef IServiceGroup* PSERVICEGROUP;

// --- DMA channels and wave-cyclic streams ---------------------------------------------------------
inline constexpr GUID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IMiniportWaveCyclicStream = {0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IDrmAudioStream = {0x1915C967, 0x3299, 0x48CB, {0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E}};

typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS* PPHYSICAL_ADDRESS;

// The cyclic buffer of a stream. The port copies application data with
// CopyTo/CopyFrom between SystemAddress() and SystemAddress() + BufferSize().
struct IDmaChannel : IUnknown {
  STDMETHOD(AllocateBuffer)(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) PURE;
  STDMETHOD_(void, FreeBuffer)() PURE;
  STDMETHOD_(ULONG, TransferCount)() PURE;
  STDMETHOD_(ULONG, MaximumBufferSize)() PURE;
  STDMETHOD_(ULONG, AllocatedBufferSize)() PURE;
  STDMETHOD_(ULONG, BufferSize)() PURE;
  STDMETHOD_(void, SetBufferSize)(ULONG bufferSize) PURE;
  STDMETHOD_(PVOID, SystemAddress)() PURE;
  STDMETHOD_(PHYSICAL_ADDRESS, PhysicalAddress)() PURE;
  STDMETHOD_(PADAPTER_OBJECT, GetAdapterObject)() PURE;
  STDMETHOD_(void, CopyTo)(PVOID destination, PVOID source, ULONG byteCount) PURE;
  STDMETHOD_(void, CopyFrom)(PVOID destination, PVOID source, ULONG byteCount) PURE;
};
typedef IDmaChannel* PDMACHANNEL;

struct IMiniportWaveCyclicStream : IUnknown {
  STDMETHOD(SetFormat)(PKSDATAFORMAT dataFormat) PURE;
  // Returns the interval (ms) the stream will notify at.
  STDMETHOD_(ULONG, SetNotificationFreq)(ULONG interval, PULONG framingSize) PURE;
  STDMETHOD(SetState)(KSSTATE state) PURE;
  // The byte offset in the cyclic buffer up to which the device has played
  // (render) or recorded (capture).
  STDMETHOD(GetPosition)(PULONG position) PURE;
  STDMETHOD(NormalizePhysicalPosition)(PLONGLONG physicalPosition) PURE;
  STDMETHOD_(void, Silence)(PVOID buffer, ULONG byteCount) PURE;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

typedef struct {
  BOOL CopyProtect;
  ULONG Reserved;
  BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

struct IDrmAudioStream : IUnknown {
  STDMETHOD(SetContentId)(ULONG contentId, PCDRMRIGHTS drmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;

struct IPortWaveCyclic : IPort {
  // Asks for the group's service; the pins of the group copy data later.
  STDMETHOD_(void, Notify)(PSERVICEGROUP serviceGroup) PURE;
  // A bus-master channel whose AllocateBuffer gives a cyclic buffer of at
  // most `maximumLength` bytes; one reference. This platform aggregates no
  // channel (a non-null outer unknown is refused) and needs no resources.
  STDMETHOD(NewMasterDmaChannel)(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, PRESOURCELIST resourceList,
                                 ULONG maximumLength, BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses) PURE;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;

struct IMiniport : IUnknown {
  STDMETHOD(GetDescription)(PPCFILTER_DESCRIPTOR* outFilterDescriptor) PURE;
  // `dataRange` is the client's range, `matchingDataRange` one of the pin's
  // own whose major format, subformat and specifier agree with it.
  // STATUS_NOT_IMPLEMENTED lets the port build the format itself.
  STDMETHOD(DataRangeIntersection)(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) PURE;
};
typedef IMiniport* PMINIPORT;

struct IMiniportTopology : IMiniport {
  STDMETHOD(Init)(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) PURE;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

struct IMiniportWaveCyclic : IMiniport {
  STDMETHOD(Init)(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) PURE;
  // The pin passes itself as outer unknown: the stream's interfaces forward
  // their IUnknown slots to it, and the stream lives as long as references
  // to it do. Each out pointer carries one reference.
  STDMETHOD(NewStream)(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                       PSERVICEGROUP* serviceGroup) PURE;
};
typedef IMiniportWaveCyclic* PMINIPORTWAVECYCLIC;

// Present on the ports of systems whose PortCls generates KS events.
struct IPortEvents : IUnknown {
  STDMETHOD_(void, AddEventToEventList)(PKSEVENT_ENTRY eventEntry) PURE;
  STDMETHOD_(void, GenerateEventList)(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                                      ULONG nodeId) PURE;
};
typedef IPortEvents* PPORTEVENTS;

struct IPortClsVersion : IUnknown {
  STDMETHOD_(DWORD, GetVersion)() PURE;
};
typedef IPortClsVersion* PPORTCLSVERSION;

// --- Power ----------------------------------------------------------------------------------------
struct _DEVICE_CAPABILITIES;
struct IAdapterPowerManagement : IUnknown {
  STDMETHOD_(void, PowerChangeState)(POWER_STATE newState) PURE;
  STDMETHOD(QueryPowerChangeState)(POWER_STATE newStateQuery) PURE;
  STDMETHOD(QueryDeviceCapabilities)(struct _DEVICE_CAPABILITIES* powerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

struct IPowerNotify : IUnknown {
  STDMETHOD_(void, PowerChangeNotify)(POWER_STATE powerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// --- Adapter functions ---------------------------------------------------------------------------
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE_ROUTINE)(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE_ROUTINE addDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PCWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID pvContext1);
NTSTATUS PcGetDeviceProperty(PVOID deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                          ACCESS_MASK desiredAccess, PVOID deviceObject, PVOID subDevice,
                          POBJECT_ATTRIBUTES objectAttributes, ULONG createOptions, PULONG disposition);

// A new service group with no members (one reference).
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN outerUnknown);
// Interrupt time passed since `since` (100 ns units); PcGetTimeInterval(0) is now.
ULONGLONG PcGetTimeInterval(ULONGLONG since);
