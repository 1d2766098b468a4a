// Property requests on filters and pins. The port answers the pin,
// topology and connection sets itself from the miniport's descriptor and
// routes every other request to a handler of the automation table that
// serves the filter, pin or node, with the caller's true buffer sizes.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "ks_objects.h"
#include "ksmedia.h"

// Under AddressSanitizer the kernel copy of a value is a heap block of
// exactly the caller's length, so a handler that writes past it is caught.
#if defined(__SANITIZE_ADDRESS__)
#define KT_PROPERTY_EXACT_VALUE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested condition because a preprocessor without __has_feature
// could not parse the call form, even behind a defined() check on the same line.
#define KT_PROPERTY_EXACT_VALUE 1
#endif
#endif

namespace plat::portcls {
namespace {

// The copies of a request are a few dozen bytes: copied inline, from the
// front and from the back in overlapping words, rather than through a call
// that sizes the copy first.
template <size_t kWords>
inline void CopyEnds(UCHAR* d, const UCHAR* s, size_t size) {
  // Size must lie between 8 * kWords and 16 * kWords: below that the block reads outside the
  // source, above it a gap stays uncopied in the middle. Both ends are loaded before either is
  // stored, so overlapping writes agree.
  uint64_t front[kWords], back[kWords];
  std::memcpy(front, s, sizeof front);
  std::memcpy(back, s + size - sizeof back, sizeof back);
  std::memcpy(d, front, sizeof front);
  std::memcpy(d + size - sizeof back, back, sizeof back);
}

// Picks the word count whose two blocks cover the size. A 24-byte request takes two words per end:
// bytes 0 to 15 from the front and 8 to 23 from the back, with bytes 8 to 15 written twice. Sizes
// under 8 or over 64 go to memcpy.
inline void CopyRequestBytes(void* to, const void* from, size_t size) {
  auto* d = static_cast<UCHAR*>(to);
  const auto* s = static_cast<const UCHAR*>(from);
  if (size >= 8 && size <= 64) {
    if (size <= 16) {
      CopyEnds<1>(d, s, size);
    } else if (size <= 32) {
      CopyEnds<2>(d, s, size);
    } else {
      CopyEnds<4>(d, s, size);
    }
    return;
  }
  std::memcpy(to, from, size);
}

// A kernel copy of the caller's buffers; the caller sees only the bytes the
// answer says were produced.
struct Request {
  const UCHAR* input = nullptr;  // the whole request record, 8-aligned copy
  ULONG inputLength = 0;
  UCHAR* value = nullptr;  // kernel copy of the output buffer, outputLength bytes
  ULONG outputLength = 0;
  // The request's flags with the topology bit removed. Dispatch fills it in before it calls a
  // property routine, and those routines test it.
  ULONG verb = 0;
  // On success, the number of bytes to copy back, at most outputLength. With
  // STATUS_BUFFER_OVERFLOW it is the size needed, which can be larger than the buffer, so it must
  // not be used as a copy length then.
  ULONG_PTR information = 0;
};

// Fixed-size answers as kernel streaming gives them: no buffer asks for the
// size (STATUS_BUFFER_OVERFLOW with the size), a short one is refused.
NTSTATUS AnswerFixed(Request& request, const void* data, ULONG size) {
  if (request.outputLength == 0) {
    request.information = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  // Information stays 0 here, so a caller with a short buffer learns the size only by asking again
  // with no buffer.
  if (request.outputLength < size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(request.value, data, size);
  request.information = size;
  return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM list: no buffer asks for the size, a ULONG receives the
// size alone, a header receives the header alone, else all or nothing.
NTSTATUS AnswerList(Request& request, const std::vector<UCHAR>& items, ULONG count) {
  // Size counts the header too. Three 16-byte GUIDs give 8 + 48 = 56, so a 4-byte buffer receives
  // 56, an 8-byte buffer receives the header, a 20-byte one is refused and one of 56 or more
  // receives everything.
  KSMULTIPLE_ITEM header{static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + items.size()), count};
  if (request.outputLength == 0) {
    request.information = header.Size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request.outputLength == sizeof(ULONG)) {
    std::memcpy(request.value, &header.Size, sizeof(ULONG));
    request.information = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  // An empty list is only a header, so it skips this branch and takes the full copy below, with
  // the same result.
  if (request.outputLength == sizeof(KSMULTIPLE_ITEM) && header.Size > sizeof(KSMULTIPLE_ITEM)) {
    std::memcpy(request.value, &header, sizeof header);
    request.information = sizeof header;
    return STATUS_SUCCESS;
  }
  if (request.outputLength < header.Size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(request.value, &header, sizeof header);
  if (!items.empty()) std::memcpy(request.value + sizeof header, items.data(), items.size());
  request.information = header.Size;
  return STATUS_SUCCESS;
}

// Appends the object's raw bytes, padding included, so T has to be a plain structure that can be
// copied bytewise.
template <class T>
void Append(std::vector<UCHAR>& out, const T& item) {
  const auto* bytes = reinterpret_cast<const UCHAR*>(&item);
  out.insert(out.end(), bytes, bytes + sizeof item);
}

// The port's own intersection when the miniport leaves it to the port:
// an audio range with wave-format limits on both sides gives the largest
// format both allow.
NTSTATUS DefaultIntersection(const KSDATARANGE& client, const KSDATARANGE& mine, Request& request) {
  // Both sizes are checked before the casts below, since a bare KSDATARANGE ends before the audio
  // limits that are read through them.
  if (mine.FormatSize < sizeof(KSDATARANGE_AUDIO) || client.FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  if (mine.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return STATUS_NO_MATCH;
  const auto& a = reinterpret_cast<const KSDATARANGE_AUDIO&>(client);
  const auto& b = reinterpret_cast<const KSDATARANGE_AUDIO&>(mine);
  // Each maximum is the smaller of the two sides. A client allowing 8 channels, 24 bits and 96000
  // Hz against a pin range of 2, 16 and 48000 gives 2 channels, 16 bits and 48000 Hz.
  const ULONG channels = std::min(a.MaximumChannels, b.MaximumChannels);
  const ULONG bits = std::min(a.MaximumBitsPerSample, b.MaximumBitsPerSample);
  const ULONG rate = std::min(a.MaximumSampleFrequency, b.MaximumSampleFrequency);
  // The chosen maximum must still reach the larger minimum: a client wanting at least 24 bits from
  // a 16-bit range fails here. The ranges have no minimum channel count, so only zero channels is
  // refused.
  if (channels == 0 || bits < std::max(a.MinimumBitsPerSample, b.MinimumBitsPerSample) ||
      rate < std::max(a.MinimumSampleFrequency, b.MinimumSampleFrequency)) {
    return STATUS_NO_MATCH;
  }
  KSDATAFORMAT_WAVEFORMATEX format{};
  // The pin range's header supplies the GUIDs, but its FormatSize describes a range, so it is
  // replaced by the size of the format being answered.
  format.DataFormat = mine;
  format.DataFormat.FormatSize = kKsDataFormatWaveFormatExSize;
  // A wildcard subformat is no use in a concrete format, so the client's subformat takes its
  // place.
  if (format.DataFormat.SubFormat == GUID_NULL) format.DataFormat.SubFormat = client.SubFormat;
  format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  format.WaveFormatEx.nChannels = static_cast<WORD>(channels);
  format.WaveFormatEx.nSamplesPerSec = rate;
  format.WaveFormatEx.wBitsPerSample = static_cast<WORD>(bits);
  // Two channels of 16 bits make a block of 2 * 16 / 8 = 4 bytes, and at 48000 Hz that is 192000
  // bytes per second.
  format.WaveFormatEx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
  format.DataFormat.SampleSize = format.WaveFormatEx.nBlockAlign;
  return AnswerFixed(request, &format, kKsDataFormatWaveFormatExSize);
}

// Tries the client's ranges in their order and, for each, the pin's ranges in descriptor order, so
// the client's earlier ranges take precedence. The first pair that yields anything but
// STATUS_NO_MATCH decides the answer, even when that is an error or a size query.
NTSTATUS PinIntersection(KsObject* filter, ULONG pinId, const PCPIN_DESCRIPTOR& pin, Request& request) {
  const ULONG listAt = sizeof(KSP_PIN);
  if (request.inputLength < listAt + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
  KSMULTIPLE_ITEM list;
  std::memcpy(&list, request.input + listAt, sizeof list);
  // The list's own Size has to fit in what follows the pin address. From here on Size, not the
  // input length, bounds each read of a range.
  if (list.Size < sizeof list || list.Size > request.inputLength - listAt) return STATUS_INVALID_BUFFER_SIZE;
  auto* miniport = static_cast<PMINIPORT>(filter->port()->Miniport());
  if (!miniport) return STATUS_DEVICE_NOT_CONNECTED;
  // The client's ranges, each copied to aligned storage of exactly its size.
  ULONG offset = sizeof list;
  for (ULONG i = 0; i < list.Count; ++i) {
    // Offset never exceeds list.Size, so this subtraction cannot wrap. It also stops a Count
    // larger than the number of ranges really present.
    if (list.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
    KSDATARANGE header;
    std::memcpy(&header, request.input + listAt + offset, sizeof header);
    if (header.FormatSize < sizeof(KSDATARANGE) || header.FormatSize > list.Size - offset) {
      return STATUS_INVALID_PARAMETER;
    }
    std::vector<uint64_t> client((header.FormatSize + 7) / 8);
    std::memcpy(client.data(), request.input + listAt + offset, header.FormatSize);
    auto* clientRange = reinterpret_cast<PKSDATARANGE>(client.data());
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
      PKSDATARANGE mine = ks.DataRanges ? ks.DataRanges[r] : nullptr;
      if (!mine || !RangeMatches(*mine, *clientRange, true)) continue;
      ULONG resultLength = 0;
      NTSTATUS status = miniport->DataRangeIntersection(pinId, clientRange, mine, request.outputLength,
                                                        request.outputLength ? request.value : nullptr,
                                                        &resultLength);
      // DefaultIntersection sets information itself. A miniport's answer is clamped to the buffer
      // on success, because that many bytes are copied back, but kept whole on overflow, where it
      // tells the caller what size to bring.
      if (status == STATUS_NOT_IMPLEMENTED) status = DefaultIntersection(*clientRange, *mine, request);
      else if (NT_SUCCESS(status)) request.information = std::min(resultLength, request.outputLength);
      else if (status == STATUS_BUFFER_OVERFLOW) request.information = resultLength;
      if (status == STATUS_NO_MATCH) continue;
      return status;
    }
    // Ranges start on 8-byte boundaries within the list, so one with a FormatSize of 84 advances
    // the offset by 88.
    offset += (header.FormatSize + 7) & ~7u;
    // The last range may come without its padding. With a list Size of 92 and one 84-byte range
    // the offset would become 8 + 88 = 96, and clamping it to 92 keeps the subtraction at the top
    // of the loop from wrapping.
    if (offset > list.Size) offset = list.Size;
  }
  return STATUS_NO_MATCH;
}

// Dispatch calls this only for a filter object and only after finding its descriptor non-null; the
// dereferences and the KsFilter cast below depend on both.
NTSTATUS PinProperty(KsObject* filter, ULONG id, Request& request) {
  const PCFILTER_DESCRIPTOR* descriptor = filter->Descriptor();
  if (request.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  // The pin count concerns the whole filter, so it is answered before a pin address is demanded. A
  // bare KSPROPERTY is enough input for it.
  if (id == KSPROPERTY_PIN_CTYPES) return AnswerFixed(request, &descriptor->PinCount, sizeof(ULONG));
  if (request.inputLength < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
  KSP_PIN address;
  std::memcpy(&address, request.input, sizeof address);
  const PCPIN_DESCRIPTOR* pin = filter->PinDescriptor(address.PinId);
  if (!pin) return STATUS_INVALID_PARAMETER;
  const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
  switch (id) {
    case KSPROPERTY_PIN_DATAFLOW: {
      // Copied to a ULONG so that the answer's width is fixed, whatever type the descriptor field
      // has.
      ULONG flow = ks.DataFlow;
      return AnswerFixed(request, &flow, sizeof flow);
    }
    case KSPROPERTY_PIN_COMMUNICATION: {
      ULONG communication = ks.Communication;
      return AnswerFixed(request, &communication, sizeof communication);
    }
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
      KSPIN_CINSTANCES counts{};
      {
        MachineState& state = State();
        // The counts change as pins come and go, so they are read under the state mutex. The inner
        // scope releases it before the answer is built.
        std::lock_guard<plat::MachineMutex> guard(state.mutex);
        if (id == KSPROPERTY_PIN_CINSTANCES) {
          counts.PossibleCount = pin->MaxFilterInstanceCount;
          auto& instances = static_cast<KsFilter*>(filter)->instances();
          // The instance table can be shorter than the pin id, which means no pin of that type is
          // counted yet and reads as 0.
          counts.CurrentCount = address.PinId < instances.size() ? instances[address.PinId] : 0;
        } else {
          counts.PossibleCount = pin->MaxGlobalInstanceCount;
          // The global count is keyed by port and pin id, so it is shared by filters opened on the
          // same port, unlike the per-filter count above.
          auto it = state.globalPins.find({filter->port(), address.PinId});
          counts.CurrentCount = it == state.globalPins.end() ? 0 : it->second;
        }
      }
      return AnswerFixed(request, &counts, sizeof counts);
    }
    case KSPROPERTY_PIN_CATEGORY:
      if (!ks.Category) return STATUS_NOT_FOUND;
      return AnswerFixed(request, ks.Category, sizeof(GUID));
    case KSPROPERTY_PIN_NAME:
      if (!ks.Name) return STATUS_NOT_FOUND;
      return AnswerFixed(request, ks.Name, sizeof(GUID));
    case KSPROPERTY_PIN_DATARANGES: {
      std::vector<UCHAR> items;
      for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
        PKSDATARANGE range = ks.DataRanges ? ks.DataRanges[r] : nullptr;
        if (!range) continue;
        const auto* bytes = reinterpret_cast<const UCHAR*>(range);
        items.insert(items.end(), bytes, bytes + range->FormatSize);
        // Zero padding up to the next multiple of 8 keeps the following range aligned: an 84-byte
        // range occupies 88 bytes. The 8-byte list header put in front does not disturb that.
        items.resize((items.size() + 7) & ~size_t(7));
      }
      return AnswerList(request, items, ks.DataRangesCount);
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
      return PinIntersection(filter, address.PinId, *pin, request);
    default:
      return STATUS_NOT_FOUND;
  }
}

// As in PinProperty, the descriptor is used unchecked because Dispatch has already refused a
// filter whose device is gone.
NTSTATUS TopologyProperty(KsObject* filter, ULONG id, Request& request) {
  const PCFILTER_DESCRIPTOR* descriptor = filter->Descriptor();
  if (request.verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  std::vector<UCHAR> items;
  switch (id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES:
      for (ULONG i = 0; i < descriptor->CategoryCount; ++i) Append(items, descriptor->Categories[i]);
      return AnswerList(request, items, descriptor->CategoryCount);
    case KSPROPERTY_TOPOLOGY_NODES:
      for (ULONG i = 0; i < descriptor->NodeCount; ++i) {
        // Entries are NodeSize bytes apart, which a miniport may make larger than
        // PCNODE_DESCRIPTOR, so ordinary array indexing would land in the wrong place.
        const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(
            reinterpret_cast<const UCHAR*>(descriptor->Nodes) + static_cast<size_t>(i) * descriptor->NodeSize);
        // A node without a type still takes a slot, as GUID_NULL, so an entry's position in the
        // list remains its node number.
        Append(items, node->Type ? *node->Type : GUID_NULL);
      }
      return AnswerList(request, items, descriptor->NodeCount);
    case KSPROPERTY_TOPOLOGY_CONNECTIONS:
      for (ULONG i = 0; i < descriptor->ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = descriptor->Connections[i];
        Append(items, KSTOPOLOGY_CONNECTION{c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
      }
      return AnswerList(request, items, descriptor->ConnectionCount);
    default:
      return STATUS_NOT_FOUND;
  }
}

// The pin's data format: a get answers it whole; a set is checked against
// the pin's ranges as a create is, then goes to the stream, whose answer it
// takes.
NTSTATUS DataFormatProperty(KsPin* pin, Request& request) {
  if (request.verb == KSPROPERTY_TYPE_GET) {
    const std::vector<uint8_t> format = pin->DataFormat();
    return AnswerFixed(request, format.data(), static_cast<ULONG>(format.size()));
  }
  if (request.verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
  if (request.outputLength < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT header;
  // A set carries its value in the output buffer, which KsHandleProperty has already copied into
  // request.value.
  std::memcpy(&header, request.value, sizeof header);
  // This meets ChangeDataFormat's precondition on the size. Bytes after FormatSize are ignored: a
  // format of 82 bytes in a 100-byte buffer is passed on as 82.
  if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > request.outputLength) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  const PCPIN_DESCRIPTOR* descriptor = pin->PinDescriptor(pin->pinId());
  if (!descriptor) return STATUS_DEVICE_NOT_CONNECTED;
  const KSPIN_DESCRIPTOR& ks = descriptor->KsPinDescriptor;
  bool matches = false;
  for (ULONG i = 0; i < ks.DataRangesCount && !matches; ++i) {
    // A format to be set must be concrete, so its own wildcards do not count, while the pin
    // range's still do. Only the header is compared; limits such as the sample rate are left to
    // the stream.
    if (ks.DataRanges && ks.DataRanges[i]) matches = RangeMatches(*ks.DataRanges[i], header, false);
  }
  if (!matches) return STATUS_NO_MATCH;
  return pin->ChangeDataFormat(request.value, header.FormatSize);
}

NTSTATUS ConnectionProperty(KsPin* pin, ULONG id, Request& request) {
  if (id == KSPROPERTY_CONNECTION_DATAFORMAT) return DataFormatProperty(pin, request);
  if (id != KSPROPERTY_CONNECTION_STATE) return STATUS_NOT_FOUND;
  if (request.verb == KSPROPERTY_TYPE_GET) {
    KSSTATE state = pin->state();
    return AnswerFixed(request, &state, sizeof state);
  }
  if (request.verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
  if (request.outputLength < sizeof(KSSTATE)) return STATUS_BUFFER_TOO_SMALL;
  // Read as an unsigned number and checked before it becomes a KSSTATE, so that a negative or too
  // large value is refused and never turned into an invalid enum value.
  ULONG target;
  std::memcpy(&target, request.value, sizeof target);
  if (target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  // A jump such as stop to run is allowed, since SetState walks the stream through the states
  // between.
  return pin->SetState(static_cast<KSSTATE>(target));
}

NTSTATUS DrmProperty(KsPin* pin, ULONG id, Request& request) {
  if (id != KSPROPERTY_DRMAUDIOSTREAM_CONTENTID) return STATUS_NOT_FOUND;
  if (request.verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
  struct {
    ULONG ContentId;
    DRMRIGHTS Rights;
  } content;
  if (request.outputLength < sizeof content) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(&content, request.value, sizeof content);
  PDRMAUDIOSTREAM drm = nullptr;
  // Support for content rights is optional in a stream, so the interface is asked for on each
  // request. The reference it returns is dropped once SetContentId has answered.
  if (!NT_SUCCESS(pin->stream()->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm))) || !drm) {
    return STATUS_NOT_IMPLEMENTED;
  }
  NTSTATUS status = drm->SetContentId(content.ContentId, &content.Rights);
  drm->Release();
  return status;
}

// The item of `table` for the request, or the status that refuses it.
NTSTATUS FindItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property, const PCPROPERTY_ITEM** item) {
  *item = nullptr;
  // Separates two refusals: STATUS_NOT_FOUND when the table has the set but not this id,
  // STATUS_PROPSET_NOT_FOUND when it lacks the set altogether.
  bool setKnown = false;
  // An item size below the structure's would make each read run into the next entry, so such a
  // table is treated as holding no properties. A larger size is fine, because the loop steps by
  // it.
  if (table && table->Properties && table->PropertyItemSize >= sizeof(PCPROPERTY_ITEM)) {
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
      const auto* candidate = reinterpret_cast<const PCPROPERTY_ITEM*>(
          reinterpret_cast<const UCHAR*>(table->Properties) + static_cast<size_t>(i) * table->PropertyItemSize);
      // Sets are compared by GUID value, not by pointer. When entries repeat a set and id, the
      // first one wins.
      if (!candidate->Set || *candidate->Set != property.Set) continue;
      setKnown = true;
      if (candidate->Id == property.Id) {
        *item = candidate;
        return STATUS_SUCCESS;
      }
    }
  }
  return setKnown ? STATUS_NOT_FOUND : STATUS_PROPSET_NOT_FOUND;
}

// Decodes the flags, then picks one route: a node request uses that node's table even for a set
// the port otherwise answers itself; a pin or filter request tries the port's own sets first, then
// its automation table. Needs at least a KSPROPERTY of input, which KsHandleProperty has checked.
NTSTATUS Dispatch(KsObject* object, PIRP irp, Request& request) {
  KSPROPERTY property;
  std::memcpy(&property, request.input, sizeof property);
  const bool nodeRequest = (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
  // With the topology bit removed exactly one verb must remain, so get and set combined are
  // refused. Flags of 0x10000001 mean a get on a node.
  const ULONG verb = property.Flags & ~static_cast<ULONG>(KSPROPERTY_TYPE_TOPOLOGY);
  if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
    return STATUS_INVALID_PARAMETER;
  }
  request.verb = verb;
  const PCFILTER_DESCRIPTOR* descriptor = object->Descriptor();
  // The single presence check for the routes below, several of which use the descriptor without
  // testing it again.
  if (!descriptor) return STATUS_DEVICE_NOT_CONNECTED;
  KsPin* pin = object->kind() == KsObject::Kind::Pin ? static_cast<KsPin*>(object) : nullptr;

  ULONG node = PCFILTER_NODE;
  ULONG header = sizeof(KSPROPERTY);
  const PCAUTOMATION_TABLE* table = nullptr;
  if (nodeRequest) {
    if (request.inputLength < sizeof(KSNODEPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    KSNODEPROPERTY address;
    std::memcpy(&address, request.input, sizeof address);
    // NodeId comes from the caller and indexes the node array just below, so it has to be in range
    // first.
    if (address.NodeId >= descriptor->NodeCount) return STATUS_INVALID_DEVICE_REQUEST;
    node = address.NodeId;
    header = sizeof(KSNODEPROPERTY);
    table = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(descriptor->Nodes) +
                                                       static_cast<size_t>(node) * descriptor->NodeSize)
                ->AutomationTable;
  } else if (pin) {
    if (property.Set == KSPROPSETID_Connection) return ConnectionProperty(pin, property.Id, request);
    if (property.Set == KSPROPSETID_DrmAudioStream) return DrmProperty(pin, property.Id, request);
    const PCPIN_DESCRIPTOR* descriptorOfPin = pin->PinDescriptor(pin->pinId());
    table = descriptorOfPin ? descriptorOfPin->AutomationTable : nullptr;
  } else {
    if (property.Set == KSPROPSETID_Pin) return PinProperty(object, property.Id, request);
    if (property.Set == KSPROPSETID_Topology) return TopologyProperty(object, property.Id, request);
    table = descriptor->AutomationTable;
  }

  const PCPROPERTY_ITEM* item = nullptr;
  NTSTATUS status = FindItem(table, property, &item);
  if (!NT_SUCCESS(status)) return status;
  // Finding the item is not enough: its flags must also offer the requested verb, basic support
  // included.
  if ((item->Flags & verb) == 0 || !item->Handler) return STATUS_INVALID_DEVICE_REQUEST;

  PCPROPERTY_REQUEST pc{};
  pc.MajorTarget = object->port()->Miniport();
  pc.MinorTarget = pin ? pin->stream() : nullptr;
  pc.Node = node;
  pc.PropertyItem = item;
  pc.Verb = verb;
  // The instance data is what follows the header that was consumed. A 40-byte input leaves 16
  // bytes after a 24-byte KSPROPERTY, or 8 after a 32-byte KSNODEPROPERTY. The length checks above
  // keep this from going negative.
  pc.InstanceSize = request.inputLength - header;
  // The handler gets a writable pointer into the kernel copy; what it writes there does not go
  // back to the caller.
  pc.Instance = pc.InstanceSize ? const_cast<UCHAR*>(request.input) + header : nullptr;
  pc.ValueSize = request.outputLength;
  pc.Value = request.outputLength ? request.value : nullptr;
  pc.Irp = irp;
  if (!pc.MajorTarget) return STATUS_DEVICE_NOT_CONNECTED;
  status = item->Handler(&pc);
  if (NT_SUCCESS(status)) {
    // The handler reports its length through ValueSize, which is clamped because that many bytes
    // are copied out of the value buffer. If it claims 8 for a 4-byte buffer, 4 are returned.
    request.information = std::min(pc.ValueSize, request.outputLength);
  } else if (status == STATUS_BUFFER_OVERFLOW) {
    request.information = pc.ValueSize;
  }
  return status;
}

}  // namespace

// Copies the request and value in, lets Dispatch work on the copies alone, then copies back what
// was produced. The status goes both into the IRP and to the caller.
NTSTATUS KsHandleProperty(KsObject* object, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const auto* userInput = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
  auto* userOutput = static_cast<UCHAR*>(irp->UserBuffer);
  NTSTATUS status = STATUS_SUCCESS;
  Request request;
  irp->IoStatus.Information = 0;
  // A null output pointer is acceptable only with a zero length, which is how callers ask for a
  // size.
  if (inputLength < sizeof(KSPROPERTY) || !userInput || (outputLength && !userOutput)) {
    status = STATUS_INVALID_BUFFER_SIZE;
  } else {
    // Requests are a few dozen bytes: their copy lives on the stack.
    const size_t words = (inputLength + 7) / 8;
    // Sixteen words hold 128 bytes of request; longer ones go to the heap.
    uint64_t onStack[16];
    std::unique_ptr<uint64_t[]> large(words > std::size(onStack) ? new uint64_t[words] : nullptr);
    uint64_t* input = large ? large.get() : onStack;
    // Done before the copy, since neither storage is initialized. A 30-byte request fills 4 words,
    // and its last 2 bytes would otherwise be leftover memory.
    input[words - 1] = 0;  // the bytes after the request up to the word's end
    CopyRequestBytes(input, userInput, inputLength);
    // So are most values.
#ifdef KT_PROPERTY_EXACT_VALUE
    std::unique_ptr<UCHAR[]> largeValue(outputLength ? new UCHAR[outputLength] : nullptr);
    UCHAR* value = largeValue.get();
#else
    // Values of up to 256 bytes stay on the stack. The alignment lets a handler treat the buffer
    // as a structure, and a zero length gives a null pointer, not this buffer.
    alignas(16) UCHAR valueOnStack[256];
    std::unique_ptr<UCHAR[]> largeValue(outputLength > sizeof valueOnStack ? new UCHAR[outputLength] : nullptr);
    UCHAR* value = largeValue ? largeValue.get() : outputLength ? valueOnStack : nullptr;
#endif
    request.input = reinterpret_cast<const UCHAR*>(input);
    request.inputLength = inputLength;
    request.value = value;
    request.outputLength = outputLength;
    KSPROPERTY property;
    std::memcpy(&property, input, sizeof property);
    // Read from the kernel copy, the same bytes Dispatch decodes, so both agree on the verb even
    // if the caller changes its buffer meanwhile.
    const bool set = (property.Flags & ~static_cast<ULONG>(KSPROPERTY_TYPE_TOPOLOGY)) == KSPROPERTY_TYPE_SET;
    if (outputLength) {
      if (set) {
        CopyRequestBytes(value, userOutput, outputLength);
      } else {
        // For a get or basic support the value starts as zeros, so bytes a handler counts but does
        // not write reach the caller as 0 and not as old kernel memory.
        std::memset(value, 0, outputLength);
      }
    }
    status = Dispatch(object, irp, request);
    // A set handler may rewrite the value (a level limited to its range),
    // which the caller then reads back.
    if (NT_SUCCESS(status) && request.information) {
      // The length is at most outputLength on every success path. The port's own sets leave
      // information at 0, so nothing is written back for them.
      CopyRequestBytes(userOutput, value, request.information);
    }
    // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, so it is named here to let the
    // needed size through without any data. Other failures keep the 0 set at the start.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) irp->IoStatus.Information = request.information;
  }
  irp->IoStatus.Status = status;
  return status;
}

}  // namespace plat::portcls
