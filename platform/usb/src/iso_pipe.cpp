// Isochronous pipes: URBs occupy consecutive frames of their pipe, their
// packets reach the device as the frames end, and each URB completes in
// order at the end of its last frame.
#include "bus_impl.h"

namespace plat::usb {

void Bus::Impl::ProcessPacket(Port& port, IsoUrb& u, uint32_t i, EndpointFaults& f, PipeCounters& c) {
  USBD_ISO_PACKET_DESCRIPTOR& p = u.urb->IsoPacket[i];
  const uint64_t frame = u.start + i;
  const ULONG offset = p.Offset;
  const ULONG slotEnd = i + 1 < u.packets ? u.urb->IsoPacket[i + 1].Offset : u.bufferLength;
  ULONG slot = slotEnd - offset;
  ++c.packets;
  if (u.stalled || u.pipe->halted) {
    p.Status = USBD_STATUS_ENDPOINT_HALTED;
    p.Length = 0;
    ++u.errors;
    return;
  }
  if (f.stallNext) {
    f.stallNext = false;
    u.stalled = true;
    u.pipe->halted = true;
    p.Status = USBD_STATUS_STALL_PID;
    p.Length = 0;
    ++u.errors;
    ++c.packetErrors;
    return;
  }
  bool fail = false;
  if (f.packetRemaining > 0 && f.packetEvery > 0 && ++f.packetCounter % f.packetEvery == 0) {
    --f.packetRemaining;
    fail = true;
  }
  if (u.in) {
    slot = std::min<ULONG>(slot, u.pipe->maxPacket);
    if (f.shortRemaining > 0) {
      --f.shortRemaining;
      slot = std::min<ULONG>(slot, f.shortMax);
    }
    const size_t n = port.model->IsoIn(u.pipe->endpoint, frame, std::span<uint8_t>(u.buffer + offset, slot));
    p.Length = fail ? 0 : ULONG(std::min<size_t>(n, slot));
  } else {
    port.model->IsoOut(u.pipe->endpoint, frame, std::span<const uint8_t>(u.buffer + offset, slot));
    p.Length = slot;
  }
  if (fail) {
    p.Status = f.packetStatus;
    if (!u.in) p.Length = 0;
    ++u.errors;
    ++c.packetErrors;
  } else {
    p.Status = USBD_STATUS_SUCCESS;
    u.bytes += p.Length;
    c.bytes += p.Length;
  }
}

// OUT packets of a pipe without faults, stalls or a halt: each one is its
// whole slot and succeeds. The slots lie end to end in the buffer, so the
// device takes them as one run.
void Bus::Impl::SendRun(Port& port, IsoUrb& u, uint32_t stop, PipeCounters& c) {
  const uint32_t first = u.done, n = stop - first;
  USBD_ISO_PACKET_DESCRIPTOR* p = u.urb->IsoPacket + first;
  uint32_t sizes[USBD_ISO_MAX_PACKETS];
  const ULONG begin = p[0].Offset;
  ULONG end = begin;
  // A slot ends where the next begins; the URB's last one at the buffer's end.
  const uint32_t inside = stop < u.packets ? n : n - 1;
  for (uint32_t i = 0; i < n; ++i) {
    const ULONG next = i < inside ? p[i + 1].Offset : u.bufferLength;
    sizes[i] = next - end;
    p[i].Status = USBD_STATUS_SUCCESS;
    p[i].Length = next - end;
    end = next;
  }
  u.done = stop;
  c.packets += n;
  c.bytes += end - begin;
  u.bytes += end - begin;
  port.model->IsoOutRun(u.pipe->endpoint, u.start + first, std::span<const uint8_t>(u.buffer + begin, end - begin),
                        std::span<const uint32_t>(sizes, n));
}

// Transfers the packets of every queued URB whose frames are before `upto`.
void Bus::Impl::Advance(Port& port, uint64_t upto) {
  if (!port.connected) return;
  for (auto& pipe : port.pipes) {
    // The endpoint's records, looked up once for all its due packets (map
    // nodes stay put while the device model runs).
    EndpointFaults* f = nullptr;
    PipeCounters* c = nullptr;
    for (IsoUrb* u : pipe->queue) {
      if (u->done >= u->packets) continue;
      if (u->start + u->done >= upto) {
        // The URBs behind it have later frames, except behind one being
        // cancelled after an abort, which the pipe's new URBs may overlap.
        if (u->cancelling) continue;
        break;
      }
      if (!f) f = &port.faults[pipe->endpoint], c = &CountersOf(port, *pipe);
      const uint32_t stop = uint32_t(std::min<uint64_t>(u->packets, upto - u->start));
      if (!u->in && !u->stalled && !pipe->halted && !f->stallNext && (f->packetRemaining == 0 || f->packetEvery == 0))
        SendRun(port, *u, stop, *c);
      else
        while (u->done < stop) ProcessPacket(port, *u, u->done++, *f, *c);
    }
  }
}

// Removes a URB from its pipe and queues its completion. With
// `viaCancel` false the cancel routine is taken back first; when it is
// already running, the URB is left to it.
void Bus::Impl::FinishIso(Port& port, IsoUrb* u, USBD_STATUS status, bool viaCancel) {
  if (!viaCancel && !IoSetCancelRoutine(u->irp, nullptr)) {
    u->cancelling = true;
    return;
  }
  auto& q = u->pipe->queue;
  if (q.front() == u)  // URBs finish in order, but for cancels
    q.pop_front();
  else
    q.erase(std::find(q.begin(), q.end(), u));
  if (u->event) machine.scheduler().CancelEvent(u->event);
  if (USBD_SUCCESS(status)) {
    if (u->errors == u->packets && u->packets > 0) status = u->stalled ? USBD_STATUS_STALL_PID : USBD_STATUS_ISOCH_REQUEST_FAILED;
    else if (u->stalled) status = USBD_STATUS_STALL_PID;
  }
  u->urb->ErrorCount = u->errors;
  u->urb->Hdr.Status = status;
  if (NT_SUCCESS(NtStatusFor(status))) u->urb->TransferBufferLength = u->bytes;
  PipeCounters& c = CountersOf(port, *u->pipe);
  if (status == USBD_STATUS_CANCELED) ++c.cancelled;
  else if (USBD_SUCCESS(status)) ++c.completed;
  else ++c.failed;
  LogIsoCompletion(port, *u, status);
  Complete(u->irp, NtStatusFor(status));
  u->id = 0;
  --isoPending;
  spareUrbs.push_back(u);
}

// Fails every URB of the pipe (already transferred packets keep their results).
void Bus::Impl::FailPipe(Port& port, Pipe& pipe, USBD_STATUS status) {
  std::vector<IsoUrb*> q(pipe.queue.begin(), pipe.queue.end());
  for (IsoUrb* u : q)
    if (!u->cancelling) FinishIso(port, u, status, false);
}

IsoUrb* Bus::Impl::IsoUrbOf(PIRP irp) const {
  IsoUrb* found = nullptr;
  for (const auto& port : ports)
    for (const auto& pipe : port->pipes)
      for (IsoUrb* u : pipe->queue)
        if (u->irp == irp && (!found || u->id > found->id)) found = u;
  return found;
}

void Bus::Impl::OnIsoDue(IsoUrb* u, uint64_t id) {
  Guard g(*this);
  if (u->id != id) return;  // finished before its event ran
  Port& port = *ports[size_t(u->portNumber) - 1];
  u->event = 0;
  const uint64_t now = Frame();
  if (now < u->end()) {  // the clock was re-anchored since it was scheduled
    ScheduleIso(*u);
    return;
  }
  Advance(port, now);
  Pipe& pipe = *u->pipe;
  // In submission order: everything at the head of the pipe that has ended.
  // The list is the bus's own, kept between completions (no allocation per URB).
  std::vector<IsoUrb*> ready = std::move(readyScratch);
  ready.clear();
  for (IsoUrb* q : pipe.queue) {
    if (q->end() > now && !q->stalled) break;
    ready.push_back(q);
  }
  const bool stalled = std::any_of(ready.begin(), ready.end(), [](IsoUrb* q) { return q->stalled; });
  for (IsoUrb* q : ready)
    if (!q->cancelling) FinishIso(port, q, USBD_STATUS_SUCCESS, false);
  if (stalled) FailPipe(port, pipe, USBD_STATUS_ENDPOINT_HALTED);
  readyScratch = std::move(ready);
}

void Bus::Impl::ScheduleIso(IsoUrb& u) {
  // Two words of capture: the callback fits inside the std::function.
  u.event = machine.scheduler().ScheduleEvent(
      std::max(machine.Now(), FrameStart(u.end())), [r = &u, id = u.id] { r->bus->OnIsoDue(r, id); },
      "usb iso completion");
}

NTSTATUS Bus::Impl::SubmitIso(Port& port, PIRP irp, PURB urb) {
  auto& t = urb->UrbIsochronousTransfer;
  if (USBD_STATUS r = Reachable(port); !USBD_SUCCESS(r)) return FailNow(port, irp, urb, r, 0);
  Pipe* pipe = FindPipe(port, t.PipeHandle);
  if (!pipe || pipe->type != UsbdPipeTypeIsochronous)
    return FailNow(port, irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, 0);
  const uint8_t ep = pipe->endpoint;
  if (t.NumberOfPackets == 0 || t.NumberOfPackets > USBD_ISO_MAX_PACKETS ||
      urb->UrbHeader.Length < GET_ISO_URB_SIZE(t.NumberOfPackets))
    return FailNow(port, irp, urb, USBD_STATUS_INVALID_PARAMETER, ep);
  PUCHAR buffer = BufferOf(t.TransferBuffer, t.TransferBufferMDL);
  if (t.TransferBufferLength > 0 && !buffer) return FailNow(port, irp, urb, USBD_STATUS_INVALID_PARAMETER, ep);
  const bool in = USB_ENDPOINT_DIRECTION_IN(ep);
  // Packet slots: increasing offsets inside the buffer; an OUT slot fits one packet.
  {
    const ULONG length = t.TransferBufferLength, most = in ? length : pipe->maxPacket;
    ULONG off = t.IsoPacket[0].Offset;
    bool bad = off > length;
    for (ULONG i = 1; i < t.NumberOfPackets; ++i) {
      const ULONG next = t.IsoPacket[i].Offset;
      bad |= next < off || next - off > most;
      off = next;
    }
    if (bad || off > length || length - off > most) return FailNow(port, irp, urb, USBD_STATUS_INVALID_PARAMETER, ep);
  }
  if (pipe->halted) return FailNow(port, irp, urb, USBD_STATUS_ENDPOINT_HALTED, ep);
  const uint64_t now = Frame();
  uint64_t start;
  if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    start = pipe->hasNext && pipe->nextFrame > now ? pipe->nextFrame : now + config.asapLatencyFrames;
  } else {
    // The client's 32-bit frame number, read across its wrap. A start up to
    // USBD_ISO_START_FRAME_RANGE frames behind the current frame is taken:
    // the packets of frames already gone are late (below), the rest go out.
    const int64_t delta = FrameClock::Delta32(t.StartFrame, now);
    if (delta >= USBD_ISO_START_FRAME_RANGE || delta <= -int64_t(USBD_ISO_START_FRAME_RANGE) ||
        int64_t(now) + delta < 0)
      return FailNow(port, irp, urb, USBD_STATUS_BAD_START_FRAME, ep);
    start = uint64_t(int64_t(now) + delta);
    if (pipe->hasNext && start < pipe->nextFrame) return FailNow(port, irp, urb, USBD_STATUS_BAD_START_FRAME, ep);
  }
  // Packets whose frames have begun cannot be sent: those of frames already
  // over when the URB arrived are late for the port driver, the one of the
  // frame in progress is late for the host controller, which has read that
  // frame's schedule.
  const uint32_t late = start > now ? 0 : uint32_t(std::min<uint64_t>(t.NumberOfPackets, now + 1 - start));
  PipeCounters& c = CountersOf(port, *pipe);
  ++c.submitted;
  if (pipe->hasNext && start > pipe->nextFrame) c.gapFrames += start - pipe->nextFrame;
  c.lastStartFrame = start;
  pipe->hasNext = true;
  pipe->nextFrame = start + t.NumberOfPackets;

  IsoUrb* u;
  if (spareUrbs.empty()) {
    u = isoRecords.emplace_back(std::make_unique<IsoUrb>()).get();
  } else {
    u = spareUrbs.back();
    spareUrbs.pop_back();
    *u = IsoUrb{};
  }
  u->bus = this;
  u->id = ++nextId;
  u->portNumber = port.number;
  u->irp = irp;
  u->urb = &t;
  u->pipe = pipe;
  u->buffer = buffer;
  u->bufferLength = t.TransferBufferLength;
  u->start = start;
  u->packets = t.NumberOfPackets;
  u->in = in;
  t.StartFrame = ULONG(start);
  t.ErrorCount = 0;
  t.Hdr.Status = USBD_STATUS_PENDING;
  if (in)
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) t.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, t.IsoPacket[i].Length = 0;
  else
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) t.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
  for (uint32_t i = 0; i < late; ++i) {
    t.IsoPacket[i].Status = start + i < now ? USBD_STATUS_ISO_NA_LATE_USBPORT : USBD_STATUS_ISO_NOT_ACCESSED_LATE;
    t.IsoPacket[i].Length = 0;
    ++u->errors;
    ++c.packets;
    ++c.packetErrors;
    ++c.latePackets;
  }
  u->done = late;
  if (pcap.IsOpen()) {
    std::vector<PcapIsoPacket> packets(u->packets);
    for (uint32_t i = 0; i < u->packets; ++i) {
      const ULONG next = i + 1 < u->packets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
      packets[i] = {t.IsoPacket[i].Offset, in ? 0 : next - t.IsoPacket[i].Offset, USBD_STATUS_SUCCESS};
    }
    std::span<const uint8_t> data;
    if (!in) data = std::span<const uint8_t>(buffer, t.TransferBufferLength);
    pcap.Isochronous(PcapRecord(port, u->id, URB_FUNCTION_ISOCH_TRANSFER, ep, false, 0), ULONG(start), 0, packets,
                     data);
  }
  IsoUrb* raw = u;
  pipe->queue.push_back(raw);
  ++isoPending;
  IoMarkIrpPending(irp);
  ScheduleIso(*raw);
  IoSetCancelRoutine(irp, &CancelRoutine);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
    Advance(port, now);
    FinishIso(port, raw, USBD_STATUS_CANCELED, true);
  }
  return STATUS_PENDING;
}

}  // namespace plat::usb
