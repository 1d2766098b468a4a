// The private device I/O controls with short, exact and long buffers, the
// pass-through of other codes, and the notify event behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "driver_fixture.h"

namespace {

using kttest::DriverMachine;
using kttest::MachineOptions;
using kttest::TestPlan;
using ::testing::IsEmpty;

// CTL_CODE packs these fields into 0x222400: 0x22 shifted left by 16, and 0x900 shifted left by 2.
// The code must differ from the private codes, because the tests use it to follow a request past
// the driver's own handling.
constexpr ULONG kOtherIoctl = CTL_CODE(0x22, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kAnswerBytes = 8;

// A command handler that answers 8 bytes, and refuses an output buffer
// that cannot take them back.
NTSTATUS AnswerEight(PVOID context, PVOID buffer, ULONG, ULONG outputLength) {
  auto* calls = static_cast<int*>(context);
  // Counted before the length check, so a refused call still shows up: AsioShortOutput expects
  // both STATUS_BUFFER_TOO_SMALL and handlerCalled.
  ++*calls;
  if (outputLength < kAnswerBytes) return STATUS_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<PUCHAR>(buffer);
  // Writes 0xA0 to 0xA7. The test below computes the same pattern for its comparison, so the two
  // expressions must change together.
  for (ULONG i = 0; i < kAnswerBytes; ++i) bytes[i] = static_cast<UCHAR>(0xA0 + i);
  return STATUS_SUCCESS;
}

// Writes a byte and then fails, which shows that output from a failed handler does not reach the
// caller: AsioHandlerFails expects all 16 bytes to be 0xCC still. The length check covers a
// request without an output buffer.
NTSTATUS FailingHandler(PVOID context, PVOID buffer, ULONG, ULONG outputLength) {
  ++*static_cast<int*>(context);
  if (outputLength) static_cast<PUCHAR>(buffer)[0] = 0xEE;
  return STATUS_DEVICE_NOT_CONNECTED;
}

// What happens to the machine before the request of the row is sent. NotStarted stops after
// AddDevice, and EventHeld registers an event first, so the row's own request is the second one
// the driver sees.
enum class Setup { Started, AsioHandler, ExtensionHandler, FailingAsio, EventHeld, NotStarted };

struct IoctlCase {
  const char* name;
  ULONG code;
  Setup setup;
  ULONG inputLength;
  ULONG outputLength;
  NTSTATUS status;
  // The byte count the request completes with, which is also how many output bytes the test
  // expects to be overwritten. It is 0 for each refused row.
  ULONG_PTR information;
  bool handlerCalled = false;
};

class IoctlTest : public ::testing::TestWithParam<IoctlCase> {};

// Prepares the driver as the row asks, sends one request, then compares status, byte count, output
// bytes, handler use and whether PortCls saw the request. The row is the whole input, so a new
// case needs no new code unless it needs a new Setup.
TEST_P(IoctlTest, CompletesAsTheTableSays) {
  const IoctlCase& c = GetParam();
  DriverMachine dm;
  int calls = 0;
  HANDLE eventHandle = nullptr;
  if (c.setup == Setup::NotStarted) {
    ASSERT_EQ(dm.AddDeviceOnly(), STATUS_SUCCESS);
  } else {
    ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  }
  PDEVICE_CONTEXT context = dm.Context();
  if (c.setup == Setup::AsioHandler) {
    // The driver hands this pointer to the handler as its context, so the address of the counter
    // is enough. The fixture replaces the routine that destroys the ASIO service, because this
    // pointer is no service.
    context->AsioService = &calls;
    context->AsioCommand = AnswerEight;
  } else if (c.setup == Setup::ExtensionHandler) {
    context->ExtensionContext = &calls;
    context->ExtensionCall = AnswerEight;
  } else if (c.setup == Setup::FailingAsio) {
    context->AsioService = &calls;
    context->AsioCommand = FailingHandler;
  }
  // Created for each row, so that a registration row carries a handle that really names an event.
  // For the other codes the handle is just four bytes of input.
  eventHandle = dm.machine().objects().CreateUserEvent(FALSE, FALSE);
  if (c.setup == Setup::EventHeld) {
    ULONG value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(eventHandle));
    std::vector<uint8_t> in(4);
    std::memcpy(in.data(), &value, 4);
    // Neither this request nor the one under test names a file object, so both come from the same
    // owner. The UnregisterHeld rows depend on that, as another owner would be denied.
    ASSERT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, in, 0).status, STATUS_SUCCESS);
  }

  std::vector<uint8_t> input(c.inputLength, 0);
  // A 2-byte input has no room for the handle and stays zero; such rows test the length check
  // rather than the handle.
  if (c.inputLength >= 4) {
    ULONG value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(eventHandle));
    std::memcpy(input.data(), &value, 4);
  }
  // Taken after the setup, so that requests from starting the device or from the first
  // registration do not count as the row's own.
  const auto dispatchesBefore = plat::portcls::DispatchCount(dm.machine());
  auto result = dm.Ioctl(c.code, input, c.outputLength);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.information, c.information);
  // An answered request gets its whole output buffer back: the handler's
  // answer, then zeros (the input beyond the handle is zeros too); a refused
  // one leaves the caller's buffer untouched.
  for (ULONG i = 0; i < c.outputLength; ++i) {
    // 0xCC is the fill that Ioctl puts in the output beforehand. With information 24 and a 16-byte
    // input, bytes 0 to 7 must be 0xA0 to 0xA7 and bytes 8 to 23 zero, including the eight past
    // the end of the input. With information 0, byte 0 must already be 0xCC.
    const uint8_t expected = i >= c.information ? 0xCC : i < kAnswerBytes ? static_cast<uint8_t>(0xA0 + i) : 0;
    EXPECT_EQ(result.output[i], expected) << "byte " << i;
  }
  EXPECT_EQ(calls > 0, c.handlerCalled);
  const bool reachedPortCls = plat::portcls::DispatchCount(dm.machine()) > dispatchesBefore;
  // The private codes must not reach PortCls even when they fail, so a refusal has to be completed
  // by the driver itself.
  EXPECT_EQ(reachedPortCls, c.code == kOtherIoctl && (c.setup == Setup::NotStarted || c.setup == Setup::Started));

  // The registration rows leave the event held, so the device is removed while the user handle is
  // still open. The handle has to be closed before Finish, which destroys the machine that owns
  // the handle table.
  dm.Remove();
  dm.machine().objects().CloseHandle(eventHandle, UserMode);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

const IoctlCase kIoctlCases[] = {
    // The extension call has no handler in the system.
    {"ExtensionShort", IOCTL_EXTENSION_CALL, Setup::Started, 2, 4, STATUS_INVALID_PARAMETER, 0},
    {"ExtensionExact", IOCTL_EXTENSION_CALL, Setup::Started, 4, 8, STATUS_INVALID_PARAMETER, 0},
    {"ExtensionLong", IOCTL_EXTENSION_CALL, Setup::Started, 64, 64, STATUS_INVALID_PARAMETER, 0},
    {"ExtensionHandlerLong", IOCTL_EXTENSION_CALL, Setup::ExtensionHandler, 4, 16, STATUS_SUCCESS, 16, true},
    {"ExtensionHandlerShortOutput", IOCTL_EXTENSION_CALL, Setup::ExtensionHandler, 4, 4, STATUS_BUFFER_TOO_SMALL, 0,
     true},
    // ASIO command: a handled request's Information is its output length.
    {"AsioNoHandler", IOCTL_ASIO_COMMAND, Setup::Started, 4, 8, STATUS_INVALID_PARAMETER, 0},
    {"AsioShortOutput", IOCTL_ASIO_COMMAND, Setup::AsioHandler, 4, 4, STATUS_BUFFER_TOO_SMALL, 0, true},
    {"AsioExactOutput", IOCTL_ASIO_COMMAND, Setup::AsioHandler, 4, 8, STATUS_SUCCESS, 8, true},
    {"AsioLongOutput", IOCTL_ASIO_COMMAND, Setup::AsioHandler, 4, 64, STATUS_SUCCESS, 64, true},
    {"AsioOutputLongerThanInput", IOCTL_ASIO_COMMAND, Setup::AsioHandler, 16, 24, STATUS_SUCCESS, 24, true},
    {"AsioNoOutput", IOCTL_ASIO_COMMAND, Setup::AsioHandler, 4, 0, STATUS_BUFFER_TOO_SMALL, 0, true},
    {"AsioHandlerFails", IOCTL_ASIO_COMMAND, Setup::FailingAsio, 4, 16, STATUS_DEVICE_NOT_CONNECTED, 0, true},
    // Register: the input must hold the 4-byte handle.
    {"RegisterShort", IOCTL_REGISTER_NOTIFY_EVENT, Setup::Started, 2, 0, STATUS_INVALID_PARAMETER, 0},
    {"RegisterExact", IOCTL_REGISTER_NOTIFY_EVENT, Setup::Started, 4, 0, STATUS_SUCCESS, 0},
    {"RegisterLong", IOCTL_REGISTER_NOTIFY_EVENT, Setup::Started, 16, 16, STATUS_SUCCESS, 0},
    {"RegisterWhileHeld", IOCTL_REGISTER_NOTIFY_EVENT, Setup::EventHeld, 4, 0, STATUS_UNSUCCESSFUL, 0},
    // Unregister takes no input.
    {"UnregisterNoneHeldExact", IOCTL_UNREGISTER_NOTIFY_EVENT, Setup::Started, 0, 0, STATUS_UNSUCCESSFUL, 0},
    {"UnregisterNoneHeldLong", IOCTL_UNREGISTER_NOTIFY_EVENT, Setup::Started, 8, 8, STATUS_UNSUCCESSFUL, 0},
    {"UnregisterHeldExact", IOCTL_UNREGISTER_NOTIFY_EVENT, Setup::EventHeld, 0, 0, STATUS_SUCCESS, 0},
    {"UnregisterHeldLong", IOCTL_UNREGISTER_NOTIFY_EVENT, Setup::EventHeld, 8, 8, STATUS_SUCCESS, 0},
    // Any other code goes to the adapter (which answers STATUS_NOT_IMPLEMENTED), then to PortCls.
    {"OtherShort", kOtherIoctl, Setup::Started, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"OtherLong", kOtherIoctl, Setup::Started, 16, 16, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"OtherWithoutAdapter", kOtherIoctl, Setup::NotStarted, 4, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
};

// The row name becomes part of the test name, so googletest needs it to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Codes, IoctlTest, ::testing::ValuesIn(kIoctlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The field answer is what the test adapter returns for the request; status is what the caller
// finally sees. They differ when PortCls gets the request and answers in its turn.
struct AdapterAnswerCase {
  const char* name;
  NTSTATUS answer;
  NTSTATUS status;
  bool reachesPortCls;
};

class AdapterDispatchTest : public ::testing::TestWithParam<AdapterAnswerCase> {};

// Sends one unknown code to a started device whose adapter gives a chosen answer, then looks for
// the request in the PortCls log.
TEST_P(AdapterDispatchTest, RoutesByTheAdapterAnswer) {
  DriverMachine dm;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  // Has to come after the construction of dm, because that constructor resets the plan to its
  // defaults.
  TestPlan().dispatchIrp = GetParam().answer;
  auto result = dm.Ioctl(kOtherIoctl, {1, 2, 3, 4}, 4);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(TestPlan().dispatchIrps, 1);
  bool reached = false;
  // The log covers the whole life of the machine and may hold requests from Start, so the search
  // goes by major code instead of by size.
  for (const auto& [major, minor] : plat::portcls::DispatchLog(dm.machine())) {
    reached = reached || major == IRP_MJ_DEVICE_CONTROL;
  }
  EXPECT_EQ(reached, GetParam().reachesPortCls);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// Two answers let the request go on: STATUS_NOT_IMPLEMENTED and a failure such as
// STATUS_DEVICE_NOT_CONNECTED, whose own status is lost. STATUS_INVALID_DEVICE_REQUEST ends it at
// the driver. The caller sees the same status in all three rows, so reachesPortCls is what tells
// them apart.
INSTANTIATE_TEST_SUITE_P(
    Answers, AdapterDispatchTest,
    ::testing::Values(AdapterAnswerCase{"NotImplemented", STATUS_NOT_IMPLEMENTED, STATUS_INVALID_DEVICE_REQUEST, true},
                      AdapterAnswerCase{"OtherFailure", STATUS_DEVICE_NOT_CONNECTED, STATUS_INVALID_DEVICE_REQUEST, true},
                      AdapterAnswerCase{"Refused", STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, false},
                      AdapterAnswerCase{"Handled", STATUS_SUCCESS, STATUS_SUCCESS, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The notify event ------------------------------------------------------------------------------

std::vector<uint8_t> HandleBytes(HANDLE handle) {
  // The request carries a handle in four bytes, so the pointer-sized value is cut to its low 32
  // bits. The handle 0x7770 becomes the bytes 70 77 00 00.
  ULONG value = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle));
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Gives each test a started device and closes the handles made through NewEvent, in TearDown,
// after the device has been removed.
class NotifyEventTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.Start(), STATUS_SUCCESS); }
  // Pass object to get the event object behind the handle as well; the tests read its state
  // directly with KeReadStateEvent. The handle is recorded for TearDown, so a test must not close
  // it itself.
  HANDLE NewEvent(ACCESS_MASK access = EVENT_ALL_ACCESS, PVOID* object = nullptr) {
    HANDLE h = dm.machine().objects().CreateUserEvent(FALSE, FALSE, access, object);
    handles.push_back(h);
    return h;
  }
  void TearDown() override {
    // A test may end with its event still registered, so removal comes first and the handles
    // follow. Finish comes last because it destroys the machine through which the handles are
    // closed.
    dm.Remove();
    for (HANDLE h : handles) dm.machine().objects().CloseHandle(h, UserMode);
    EXPECT_THAT(dm.Finish(), IsEmpty());
  }
  DriverMachine dm;
  std::vector<HANDLE> handles;
};

TEST_F(NotifyEventTest, SignalSetsTheRegisteredEvent) {
  PVOID first = nullptr;
  PVOID second = nullptr;
  HANDLE a = NewEvent(EVENT_ALL_ACCESS, &first);
  HANDLE b = NewEvent(EVENT_ALL_ACCESS, &second);
  ASSERT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(a), 0).status, STATUS_SUCCESS);
  // A second registration is refused and the first event stays.
  EXPECT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(b), 0).status, STATUS_UNSUCCESSFUL);
  // Signals through the driver's own holder, which shows which of the two events it kept: the
  // first must read 1 and the refused one 0.
  dm.Context()->NotifyEvent->SignalNotifyEvent();
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(first)), 1);
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(second)), 0);
  // After an unregistration the next registration succeeds.
  EXPECT_EQ(dm.Ioctl(IOCTL_UNREGISTER_NOTIFY_EVENT, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(b), 0).status, STATUS_SUCCESS);
  dm.Context()->NotifyEvent->SignalNotifyEvent();
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(second)), 1);
}

// The registration belongs to the handle that made it. Each row: who
// registers, then a step by another or the same handle, and what it gives.
struct OwnerCase {
  const char* name;
  int step;  // 0 unregister, 1 register again, 2 close (cleanup)
  bool sameHandle;
  NTSTATUS status;  // of the step (cleanup: not checked)
  bool stillHeld;
};

// NotifyEventTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class NotifyOwnerTest : public NotifyEventTest, public ::testing::WithParamInterface<OwnerCase> {};

// The panel registers an event, the actor takes one step, and the holder is then checked from two
// sides: what it reports, and whether a signal arrives at the event.
TEST_P(NotifyOwnerTest, OnlyTheRegisteringHandleDropsTheEvent) {
  const OwnerCase& c = GetParam();
  // Two file objects stand for two opens of the device. Their differing addresses are what tells
  // the owner from the other caller.
  FILE_OBJECT panel{};
  FILE_OBJECT other{};
  PFILE_OBJECT actor = c.sameHandle ? &panel : &other;
  PVOID event = nullptr;
  HANDLE a = NewEvent(EVENT_ALL_ACCESS, &event);
  HANDLE b = NewEvent();
  ASSERT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(a), 0, UserMode, &panel).status, STATUS_SUCCESS);
  switch (c.step) {
    case 0:
      EXPECT_EQ(dm.Ioctl(IOCTL_UNREGISTER_NOTIFY_EVENT, {}, 0, UserMode, actor).status, c.status);
      break;
    case 1:
      EXPECT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(b), 0, UserMode, actor).status, c.status);
      break;
    case 2:
      dm.Cleanup(actor);
      break;
  }
  EXPECT_EQ(dm.Context()->NotifyEvent->IsHolding(), c.stillHeld);
  // Runs in the rows where the event was dropped too, so signalling an empty holder must be
  // harmless and must leave the old event at 0.
  dm.Context()->NotifyEvent->SignalNotifyEvent();
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(event)), c.stillHeld ? 1 : 0) << "the panel's event";
  // Whatever happened, the panel's own handle can always take the event back.
  if (c.stillHeld)
    EXPECT_EQ(dm.Ioctl(IOCTL_UNREGISTER_NOTIFY_EVENT, {}, 0, UserMode, &panel).status, STATUS_SUCCESS);
  // The holder is empty by now in each row, either through the step or through the unregistration
  // just above, so a new registration must succeed. The cleanup after it then shows that closing
  // the owner's handle drops the event.
  EXPECT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(a), 0, UserMode, &panel).status, STATUS_SUCCESS);
  dm.Cleanup(&panel);
  EXPECT_FALSE(dm.Context()->NotifyEvent->IsHolding());
}

// An unregistration by another handle gives STATUS_ACCESS_DENIED, unlike the STATUS_UNSUCCESSFUL
// given when nothing is held. Registering again fails even for the owner: a held event has to be
// unregistered before it can be replaced.
INSTANTIATE_TEST_SUITE_P(
    Steps, NotifyOwnerTest,
    ::testing::Values(OwnerCase{"OtherUnregisters", 0, false, STATUS_ACCESS_DENIED, true},
                      OwnerCase{"OtherRegisters", 1, false, STATUS_UNSUCCESSFUL, true},
                      OwnerCase{"OtherCloses", 2, false, STATUS_SUCCESS, true},
                      OwnerCase{"OwnerUnregisters", 0, true, STATUS_SUCCESS, false},
                      OwnerCase{"OwnerRegistersAgain", 1, true, STATUS_UNSUCCESSFUL, true},
                      OwnerCase{"OwnerCloses", 2, true, STATUS_SUCCESS, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadHandleCase {
  const char* name;
  int kind;  // 0 bogus value, 1 no modify access, 2 kernel handle from user mode, 3 not an event
  NTSTATUS status;
};

class BadHandleTest : public NotifyEventTest, public ::testing::WithParamInterface<BadHandleCase> {
 protected:
  // Kept apart from handles because these must be closed in KernelMode, while TearDown closes its
  // list in UserMode.
  std::vector<HANDLE> kernelHandles;
};

// Each kind spoils one property of the handle, so the expected status points to one check.
// Whatever the reason, the holder must stay empty after the failure.
TEST_P(BadHandleTest, FailsWithTheObjectManagersStatusAndHoldsNothing) {
  HANDLE h = nullptr;
  switch (GetParam().kind) {
    case 0:
      h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7770));
      break;
    case 1:
      // Lacks EVENT_MODIFY_STATE, the right needed to set an event, so a real event is refused for
      // its access alone.
      h = NewEvent(EVENT_QUERY_STATE | SYNCHRONIZE);
      break;
    case 2: {
      PVOID event = nullptr;
      HANDLE user = NewEvent(EVENT_ALL_ACCESS, &event);
      (void)user;
      // A second handle to the same event with full access, so type and rights are in order and
      // the handle's mode is what must be refused.
      h = dm.machine().objects().CreateHandle(event, *ExEventObjectType, EVENT_ALL_ACCESS, KernelMode);
      kernelHandles.push_back(h);
      break;
    }
    case 3: {
      // Names the bus device instead of an event. It is a user-mode handle, so it joins the list
      // that TearDown closes.
      h = dm.machine().objects().CreateHandle(dm.pdo(), *IoDeviceObjectType, 0x1F01FF, UserMode);
      handles.push_back(h);
      break;
    }
  }
  EXPECT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(h), 0).status, GetParam().status);
  EXPECT_FALSE(dm.Context()->NotifyEvent->IsHolding());
  for (HANDLE k : kernelHandles) dm.machine().objects().CloseHandle(k, KernelMode);
}

INSTANTIATE_TEST_SUITE_P(Handles, BadHandleTest,
                         ::testing::Values(BadHandleCase{"Bogus", 0, STATUS_INVALID_HANDLE},
                                           BadHandleCase{"NoModifyAccess", 1, STATUS_ACCESS_DENIED},
                                           BadHandleCase{"KernelHandle", 2, STATUS_INVALID_HANDLE},
                                           BadHandleCase{"NotAnEvent", 3, STATUS_OBJECT_TYPE_MISMATCH}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal racing an unregistration never reaches a released event.
struct SignalRace {
  // A plain pointer is enough because it is set before the thread starts and not changed
  // afterwards; the two fields below are shared while the thread runs, so they are atomic.
  CNotifyEvent* holder = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> signals{0};
  // Thread body: signals in a loop until told to stop, whether or not an event is registered at
  // that moment.
  static VOID Run(PVOID context) {
    auto* race = static_cast<SignalRace*>(context);
    while (!race->stop.load()) {
      race->holder->SignalNotifyEvent();
      ++race->signals;
      LARGE_INTEGER delay;
      // A negative value is relative to now, in units of 100 ns, so 1000 units make the 100 us.
      // The pause lets the registering thread get its turn between signals.
      delay.QuadPart = -1000;  // 100 us
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

class SignalRaceTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SignalRaceTest, UnregisterWhileSignalling) {
  MachineOptions options;
  // The seed goes into the machine's configuration; the test body is the same for each value.
  options.seed = GetParam();
  DriverMachine dm(options);
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  SignalRace race;
  race.holder = dm.Context()->NotifyEvent;
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SignalRace::Run, &race),
            STATUS_SUCCESS);
  for (int round = 0; round < 5; ++round) {
    HANDLE h = dm.machine().objects().CreateUserEvent(FALSE, FALSE);
    ASSERT_EQ(dm.Ioctl(IOCTL_REGISTER_NOTIFY_EVENT, HandleBytes(h), 0).status, STATUS_SUCCESS);
    // Lets the signalling thread work while the event is registered; the same run after the handle
    // is closed gives a late signal its chance to show.
    dm.machine().RunFor(300 * 10);
    EXPECT_EQ(dm.Ioctl(IOCTL_UNREGISTER_NOTIFY_EVENT, {}, 0).status, STATUS_SUCCESS);
    // Closing the handle frees the event: a late signal would touch freed pool.
    dm.machine().objects().CloseHandle(h, UserMode);
    dm.machine().RunFor(300 * 10);
  }
  race.stop = true;
  PVOID threadObject = nullptr;
  // The wait needs the thread object, not the handle, so a reference is taken before the handle is
  // closed. The thread uses race, which lives on this stack, so the test must not return before
  // the thread has ended.
  ASSERT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, &threadObject, nullptr),
            STATUS_SUCCESS);
  ZwClose(thread);
  KeWaitForSingleObject(threadObject, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(threadObject);
  // Guards against an empty pass: without a single signal there would have been no race to test.
  EXPECT_GT(race.signals.load(), 0);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

// The end of Range is excluded, so the seeds are 1 to 20.
INSTANTIATE_TEST_SUITE_P(Seeds, SignalRaceTest, ::testing::Range<uint64_t>(1, 21));

// A long run keeps the latest requests, not all of them, and counts them all.
TEST(DispatchLogTest, KeepsTheLatestRequestsAndCountsEvery) {
  DriverMachine dm;
  ASSERT_EQ(dm.Start(), STATUS_SUCCESS);
  const uint64_t before = plat::portcls::DispatchCount(dm.machine());
  // More than twice the upper limit checked below, so the log must have dropped entries by the
  // end.
  constexpr int kRequests = 10000;
  for (int i = 0; i < kRequests; ++i) dm.Ioctl(kOtherIoctl, {1, 2, 3, 4}, 4);
  EXPECT_EQ(plat::portcls::DispatchCount(dm.machine()) - before, uint64_t(kRequests));
  const auto log = plat::portcls::DispatchLog(dm.machine());
  // Two bounds rather than an exact size leave the log free in how it trims, as long as it keeps
  // between 2048 and 4096 entries.
  EXPECT_GE(log.size(), 2048u);
  EXPECT_LE(log.size(), 4096u);
  // Entries from Start would be older than the 10000 requests, so one with another major code
  // would mean that the log kept the wrong end.
  for (const auto& [major, minor] : log) EXPECT_EQ(major, IRP_MJ_DEVICE_CONTROL);
  EXPECT_THAT(dm.Finish(), IsEmpty());
}

}  // namespace
