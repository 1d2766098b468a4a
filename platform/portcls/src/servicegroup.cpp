// Service groups: a notification queues the group's DPC, and the DPC
// services every member. Nothing runs inside RequestService itself, so a
// stream may notify while holding its own locks.
#include <algorithm>
#include <vector>

#include "counted.h"
#include "ks_objects.h"
#include "portcls_state.h"

namespace plat::portcls {
namespace {

class ServiceGroup final : public Counted<IServiceGroup> {
 public:
  explicit ServiceGroup(MachineState& state) : state_(state) {
    ++state_.liveServiceGroups;
    KeInitializeSpinLock(&lock_);
    KeInitializeDpc(&dpc_, ServiceDpc, this);
    KeInitializeDpc(&timerDpc_, TimerDpc, this);
    KeInitializeTimer(&timer_);
  }
  ~ServiceGroup() {
    for (const Member& member : members_) member.sink->Release();
    --state_.liveServiceGroups;
  }

  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
    if (iid == IID_IUnknown || iid == IID_IServiceSink || iid == IID_IServiceGroup) {
      AddRef();
      *object = static_cast<IServiceGroup*>(this);
      return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }

  // A queued DPC holds a reference, so the group outlives its service.
  void RequestService() override {
    AddRef();
    if (!KeInsertQueueDpc(&dpc_, nullptr, nullptr)) Release();
  }

  NTSTATUS AddMember(PSERVICESINK sink) override {
    if (!sink) return STATUS_INVALID_PARAMETER;
    KsPin* pin = PinOfSink(sink);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    const bool present = Find(sink) != members_.end();
    if (!present) {
      sink->AddRef();
      members_.push_back({sink, pin});
    }
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
  }
  void RemoveMember(PSERVICESINK sink) override {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    auto it = Find(sink);
    const bool found = it != members_.end();
    if (found) members_.erase(it);
    KeReleaseSpinLock(&lock_, irql);
    if (found) sink->Release();
  }
  void SupportDelayedService() override {}
  void RequestDelayedService(ULONGLONG delay) override {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(delay);
    AddRef();
    if (KeSetTimer(&timer_, due, &timerDpc_)) Release();  // it was set already and keeps its reference
  }
  void CancelDelayedService() override {
    if (KeCancelTimer(&timer_)) Release();
  }

 private:
  // A member, and the pin it is when it is one of the port's own pins: the
  // service pass calls a pin directly (the same calls, without their
  // dispatch through the interface).
  struct Member {
    PSERVICESINK sink;
    KsPin* pin;
  };
  std::vector<Member>::iterator Find(PSERVICESINK sink) {
    return std::find_if(members_.begin(), members_.end(), [sink](const Member& m) { return m.sink == sink; });
  }
  static void Hold(const Member& member) {
    if (member.pin) {
      member.pin->AddRef();
    } else {
      member.sink->AddRef();
    }
  }
  static void Serve(const Member& member) {
    if (member.pin) {
      member.pin->RequestService();
      member.pin->Release();
    } else {
      member.sink->RequestService();
      member.sink->Release();
    }
  }

  static VOID ServiceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<ServiceGroup*>(context);
    // Members are serviced outside the lock, from a copy. A group has a few
    // members, and this runs every period: the copy stays on the stack.
    constexpr size_t kInline = 8;
    Member inlineMembers[kInline];
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    const size_t count = self->members_.size();
    if (count > kInline) [[unlikely]] return ServiceMany(self);
    for (size_t i = 0; i < count; ++i) {
      inlineMembers[i] = self->members_[i];
      Hold(inlineMembers[i]);
    }
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    for (size_t i = 0; i < count; ++i) Serve(inlineMembers[i]);
    self->Release();
  }
  // ServiceDpc's rest for a group with more members than its stack copy
  // holds (entered with the lock held). The copy is the group's spare list,
  // given back after the pass: a pass that runs meanwhile on another
  // processor finds none and makes its own.
  [[gnu::noinline]] static void ServiceMany(ServiceGroup* self) {
    std::vector<Member> members;
    members.swap(self->spare_);
    members.assign(self->members_.begin(), self->members_.end());
    for (const Member& member : members) Hold(member);
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    for (const Member& member : members) Serve(member);
    KeAcquireSpinLockAtDpcLevel(&self->lock_);
    if (self->spare_.capacity() < members.capacity()) self->spare_.swap(members);
    KeReleaseSpinLockFromDpcLevel(&self->lock_);
    self->Release();
  }
  static VOID TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<ServiceGroup*>(context);
    self->RequestService();
    self->Release();
  }

  MachineState& state_;
  KSPIN_LOCK lock_;
  KDPC dpc_;
  KDPC timerDpc_;
  KTIMER timer_;
  std::vector<Member> members_;  // counted
  std::vector<Member> spare_;    // ServiceMany's copy between passes
};

}  // namespace
}  // namespace plat::portcls

using namespace plat::portcls;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* outServiceGroup, PUNKNOWN) {
  if (!outServiceGroup) return STATUS_INVALID_PARAMETER;
  auto* group = new ServiceGroup(State());
  group->AddRef();
  *outServiceGroup = group;
  return STATUS_SUCCESS;
}

ULONGLONG PcGetTimeInterval(ULONGLONG since) { return KeQueryInterruptTime() - since; }
