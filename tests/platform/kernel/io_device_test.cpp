// Driver and device objects, device stacks, deferred deletion, MDLs, the
// WDM version of the OS profile and the power calls.
#include <gtest/gtest.h>

#include "faults.h"
#include "irp_stack_fixture.h"
#include "pool.h"

namespace {

using namespace irptest;
using plat::Machine;

class IoDevice : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for each death test instead of only
  // forking. It is set here because gtest restores its flags after every test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The returned string may point straight at s, so s has to outlive it. The callers here pass
// literals, which do.
UNICODE_STRING DevName(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// Follows two devices of one driver from creation to deletion: a is unnamed with a 340-byte
// extension, b is named and exclusive with no extension.
TEST_F(IoDevice, CreateDeviceGivesAZeroedExtensionFromThePool) {
  Machine m;
  PDRIVER_OBJECT driver = plat::Io().CreateDriverObject(u"\\Driver\\kt540");
  ASSERT_NE(driver, nullptr);
  // Length counts bytes, so it is halved to get UTF-16 units. The service key name is the last
  // part of the driver's path.
  EXPECT_EQ(std::u16string(driver->DriverExtension->ServiceKeyName.Buffer,
                           driver->DriverExtension->ServiceKeyName.Length / 2),
            u"kt540");
  EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
  PDEVICE_OBJECT a = nullptr, b = nullptr;
  // Read after the driver exists, so the difference checked below comes from the two devices
  // alone.
  size_t before = m.pool().Stats(plat::kDeviceTag).liveBlocks;
  ASSERT_EQ(IoCreateDevice(driver, 340, nullptr, FILE_DEVICE_KS, FILE_DEVICE_SECURE_OPEN, FALSE, &a), STATUS_SUCCESS);
  UNICODE_STRING name = DevName(u"\\Device\\KtWave");
  ASSERT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_SOUND, 0, TRUE, &b), STATUS_SUCCESS);
  EXPECT_EQ(m.pool().Stats(plat::kDeviceTag).liveBlocks, before + 2);
  auto* ext = static_cast<UCHAR*>(a->DeviceExtension);
  for (int i = 0; i < 340; ++i) ASSERT_EQ(ext[i], 0) << i;
  EXPECT_EQ(a->StackSize, 1);
  EXPECT_EQ(a->DeviceType, FILE_DEVICE_KS);
  EXPECT_EQ(a->Characteristics, ULONG(FILE_DEVICE_SECURE_OPEN));
  // Nothing here clears DO_DEVICE_INITIALIZING, so it stays set on both devices. For b, the TRUE
  // argument adds DO_EXCLUSIVE and the name adds DO_DEVICE_HAS_NAME.
  EXPECT_EQ(a->Flags, ULONG(DO_DEVICE_INITIALIZING));
  EXPECT_EQ(b->Flags, ULONG(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE | DO_DEVICE_HAS_NAME));
  // An extension size of 0 gives a null pointer, not an empty block.
  EXPECT_EQ(b->DeviceExtension, nullptr);
  EXPECT_EQ(a->DriverObject, driver);
  EXPECT_EQ(driver->DeviceObject, b);  // newest first
  EXPECT_EQ(b->NextDevice, a);
  EXPECT_EQ(m.objects().TypeOf(a), *IoDeviceObjectType);
  EXPECT_EQ(plat::Io().FindDevice(u"\\device\\ktwave"), b);  // names are case-insensitive

  // c starts null and has to stay null through both failures: first the name that b still holds,
  // then an allocation made to fail under the device tag.
  PDEVICE_OBJECT c = nullptr;
  EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_SOUND, 0, FALSE, &c), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(c, nullptr);
  m.faults().FailTag(plat::kDeviceTag, 1);
  EXPECT_EQ(IoCreateDevice(driver, 8, nullptr, FILE_DEVICE_SOUND, 0, FALSE, &c), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(c, nullptr);

  // a is the tail of the driver's list, so removing it must leave b as the head with a null link.
  IoDeleteDevice(a);
  EXPECT_EQ(driver->DeviceObject, b);
  EXPECT_EQ(b->NextDevice, nullptr);
  IoDeleteDevice(b);
  EXPECT_EQ(plat::Io().FindDevice(u"\\Device\\KtWave"), nullptr);
  // The driver goes last, since deleting it while it still has devices ends the process.
  plat::Io().DeleteDriverObject(driver);
  // Shutdown returns a list of problems, so an empty one means that nothing was left behind.
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(IoDevice, AttachAndDetachBuildTheStack) {
  Machine m;
  PDRIVER_OBJECT bus = plat::Io().CreateDriverObject(u"\\Driver\\bus");
  PDRIVER_OBJECT func = plat::Io().CreateDriverObject(u"\\Driver\\func");
  PDRIVER_OBJECT filt = plat::Io().CreateDriverObject(u"\\Driver\\filter");
  PDEVICE_OBJECT pdo, fdo, filter;
  ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(func, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(filt, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &filter), STATUS_SUCCESS);
  // The return value is the device actually attached to. Here pdo stands alone, so it is pdo
  // itself.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
  // Attaching to the bottom lands on the top of the stack.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo);
  // Each attach makes the stack size one more than that of the device below: pdo has 1, fdo 2 and
  // filter 3.
  EXPECT_EQ(fdo->StackSize, 2);
  EXPECT_EQ(filter->StackSize, 3);
  EXPECT_EQ(pdo->AttachedDevice, fdo);
  EXPECT_EQ(fdo->AttachedDevice, filter);
  EXPECT_EQ(IoGetAttachedDevice(pdo), filter);

  // IoGetAttachedDevice returns a bare pointer, while the Reference variant adds one reference
  // that the caller must drop.
  LONG_PTR refs = m.objects().ReferenceCount(filter);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  EXPECT_EQ(top, filter);
  EXPECT_EQ(m.objects().ReferenceCount(filter), refs + 1);
  ObDereferenceObject(top);
  // This call also returns a referenced device, hence the dereference. The bottom of the stack
  // yields null, with nothing to drop.
  PDEVICE_OBJECT lower = IoGetLowerDeviceObject(filter);
  EXPECT_EQ(lower, fdo);
  ObDereferenceObject(lower);
  EXPECT_EQ(IoGetLowerDeviceObject(pdo), nullptr);

  // IoDetachDevice takes the lower device, so passing fdo removes filter. The stack comes apart
  // from the top, because a device that is still attached must not be deleted.
  IoDetachDevice(fdo);
  EXPECT_EQ(fdo->AttachedDevice, nullptr);
  EXPECT_EQ(IoGetAttachedDevice(pdo), fdo);
  IoDeleteDevice(filter);
  IoDetachDevice(pdo);
  IoDeleteDevice(fdo);
  IoDeleteDevice(pdo);
  for (PDRIVER_OBJECT d : {filt, func, bus}) plat::Io().DeleteDriverObject(d);
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(IoDevice, DeleteIsDeferredWhileReferenced) {
  Machine m;
  PDRIVER_OBJECT driver = plat::Io().CreateDriverObject(u"\\Driver\\kt540");
  PDEVICE_OBJECT dev;
  ASSERT_EQ(IoCreateDevice(driver, 16, nullptr, FILE_DEVICE_KS, 0, FALSE, &dev), STATUS_SUCCESS);
  // Nothing is attached to dev, so the top of its stack is dev itself and this reference keeps it
  // alive past IoDeleteDevice.
  PDEVICE_OBJECT held = IoGetAttachedDeviceReference(dev);
  IoDeleteDevice(dev);
  EXPECT_EQ(driver->DeviceObject, nullptr);  // gone from the driver's list at once
  EXPECT_TRUE(m.objects().IsRegistered(dev));  // but alive while referenced
  EXPECT_TRUE(m.pool().IsLiveBlock(dev));
  EXPECT_TRUE(dev->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING);
  // The driver object outlives the loader's reference while a device holds it.
  plat::Io().DeleteDriverObject(driver);
  EXPECT_TRUE(m.objects().IsRegistered(driver));
  // Dropping the last reference frees the device, which in turn lets go of the driver. From here
  // both pointers serve only as lookup keys and must not be dereferenced.
  ObDereferenceObject(held);
  EXPECT_FALSE(m.objects().IsRegistered(dev));
  EXPECT_FALSE(m.objects().IsRegistered(driver));
  EXPECT_EQ(m.pool().Stats(plat::kDeviceTag).liveBlocks, 0u);
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(IoDevice, GetDeviceObjectPointerOpensTheTopOfANamedStack) {
  Machine m;
  Stack s;
  s.Build();
  PDEVICE_OBJECT named;
  UNICODE_STRING name = DevName(u"\\Device\\Usb0");
  ASSERT_EQ(IoCreateDevice(s.lowerDriver, 0, &name, FILE_DEVICE_USB, 0, FALSE, &named), STATUS_SUCCESS);
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT dev = nullptr;
  UNICODE_STRING missing = DevName(u"\\Device\\Nothing");
  // The failing lookup runs first, while file and dev are still null.
  EXPECT_EQ(IoGetDeviceObjectPointer(&missing, GENERIC_READ, &file, &dev), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, GENERIC_READ, &file, &dev), STATUS_SUCCESS);
  // Nothing is attached to named, so the top of its stack is named itself.
  EXPECT_EQ(dev, named);
  EXPECT_EQ(file->DeviceObject, named);
  EXPECT_EQ(m.objects().TypeOf(file), *IoFileObjectType);
  IoDeleteDevice(named);
  EXPECT_TRUE(m.objects().IsRegistered(named));  // the file holds it
  // The caller releases only the file object. That also ends the hold on the device, so dev gets
  // no dereference of its own.
  ObDereferenceObject(file);
  EXPECT_FALSE(m.objects().IsRegistered(named));
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(IoDevice, DeletingAnAttachedDeviceFails) {
  // The whole setup sits inside the statement, so it runs in the child process and the parent
  // never owns a Machine that needs cleaning up.
  EXPECT_DEATH(
      {
        Machine m;
        Stack s;
        s.Build();
        IoDeleteDevice(s.upperDev);
      },
      "still attached to a lower device");
}

TEST_F(IoDevice, UnloadingWithDevicesLeftFails) {
  // What counts is that IoDeleteDevice was never called. A device that was deleted but is still
  // referenced does not stop its driver from being deleted.
  EXPECT_DEATH(
      {
        Machine m;
        PDRIVER_OBJECT driver = plat::Io().CreateDriverObject(u"\\Driver\\kt540");
        PDEVICE_OBJECT dev;
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &dev);
        plat::Io().DeleteDriverObject(driver);
      },
      "unloaded without deleting its device objects");
}

TEST_F(IoDevice, UndeletedDeviceIsReportedAtTeardown) {
  Machine m;
  PDRIVER_OBJECT driver = plat::Io().CreateDriverObject(u"\\Driver\\kt540");
  PDEVICE_OBJECT dev;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &dev), STATUS_SUCCESS);
  // Leftovers found at shutdown come back as text instead of ending the process, so this needs no
  // death test.
  std::vector<std::string> problems = m.Shutdown();
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("\\Driver\\kt540 still loaded"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("not deleted"), std::string::npos) << problems[0];
}

TEST_F(IoDevice, MdlDescribesANonPagedBuffer) {
  Machine m;
  // Three pages hold every case: the furthest one starts at offset 1 and ends exactly at two
  // pages.
  auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, MakeTag("CDMA")));
  struct Case {
    // minPages is a lower bound, as the buffer's own offset within its page could add to the span.
    // From a page start with 4096-byte pages, offset 100 and length 4096 give (100 + 4096 + 4095)
    // / 4096 = 2.
    ULONG offset, length, minPages;
  } cases[] = {{0, 16, 1}, {100, PAGE_SIZE, 2}, {1, 2 * PAGE_SIZE - 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    UCHAR* va = buffer + c.offset;
    PMDL mdl = IoAllocateMdl(va, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteCount(mdl), c.length);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), BYTE_OFFSET(va));
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), va);
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, c.length);
    EXPECT_EQ(pages, (BYTE_OFFSET(va) + c.length + PAGE_SIZE - 1) / PAGE_SIZE);
    EXPECT_GE(pages, c.minPages);
    // The page frame numbers follow the MDL header directly, one for each page spanned.
    EXPECT_EQ(size_t(mdl->Size), sizeof(MDL) + pages * sizeof(PFN_NUMBER));
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    // Non-paged pool already has a system address, so the buffer's own address comes back.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), va);
    // Frame numbers are simply the virtual address without its page offset.
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], reinterpret_cast<ULONG_PTR>(va) >> PAGE_SHIFT);
    // A user-mode mapping is the same address here, but it is recorded.
    PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    EXPECT_EQ(user, va);
    EXPECT_EQ(m.objects().io().UserMappings(), 1u);
    // The mapping has to go before IoFreeMdl, which ends the process on an MDL still mapped into
    // user mode.
    MmUnmapLockedPages(user, mdl);
    EXPECT_EQ(m.objects().io().UserMappings(), 0u);
    IoFreeMdl(mdl);
  }
  ExFreePool(buffer);
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(IoDevice, MdlsChainOnTheIrpAndLockedPagesUnlock) {
  Machine m;
  UCHAR data[64];
  PIRP irp = IoAllocateIrp(1, FALSE);
  // With FALSE as the third argument the MDL becomes the IRP's MdlAddress. With TRUE, as in the
  // next call, it is linked behind the one already there.
  PMDL first = IoAllocateMdl(data, 32, FALSE, FALSE, irp);
  PMDL second = IoAllocateMdl(data + 32, 32, TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  // This buffer is on the stack, not in non-paged pool, so its pages are locked instead of calling
  // MmBuildMdlForNonPagedPool.
  MmProbeAndLockPages(first, KernelMode, IoWriteAccess);
  EXPECT_TRUE(first->MdlFlags & MDL_PAGES_LOCKED);
  // Asking for the system address is what maps the locked pages, as the flag checked next shows.
  // Unlocking clears both that flag and the locked one.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), data);
  EXPECT_TRUE(first->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  MmUnlockPages(first);
  EXPECT_EQ(first->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
  IoFreeMdl(second);
  IoFreeMdl(first);
  IoFreeIrp(irp);
  EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(IoDevice, MdlRulesAreChecked) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each gets a fresh MDL over
    // a 128-byte static buffer, and its last call is the one that must end the process.
    void (*body)(PMDL);
    const char* message;
  } cases[] = {
      {"free while mapped into user mode",
       [](PMDL mdl) {
         MmBuildMdlForNonPagedPool(mdl);
         MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
         IoFreeMdl(mdl);
       },
       "still mapped into user mode"},
      {"free with locked pages",
       [](PMDL mdl) {
         MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
         IoFreeMdl(mdl);
       },
       "pages locked"},
      {"map before locking", [](PMDL mdl) { MmMapLockedPages(mdl, KernelMode); }, "neither locked"},
      {"free twice",
       [](PMDL mdl) {
         IoFreeMdl(mdl);
         IoFreeMdl(mdl);
       },
       "not allocated by IoAllocateMdl"},
      {"unmap what is not mapped",
       [](PMDL mdl) {
         // Building the MDL gives it a valid address but makes no mapping, so there is nothing to
         // unmap.
         MmBuildMdlForNonPagedPool(mdl);
         MmUnmapLockedPages(MmGetMdlVirtualAddress(mdl), mdl);
       },
       "is not mapped by MDL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          Machine m;
          static UCHAR data[128];
          c.body(IoAllocateMdl(data, sizeof data, FALSE, FALSE, nullptr));
        },
        c.message);
  }
}

TEST_F(IoDevice, UserMappingLeftIsReportedAtTeardown) {
  Machine m;
  static UCHAR data[64];
  PMDL mdl = IoAllocateMdl(data, sizeof data, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
  std::vector<std::string> problems = m.Shutdown();
  // One mistake gives two reports, in this order: the user mapping, then the MDL's own pool block.
  ASSERT_EQ(problems.size(), 2u) << testing::PrintToString(problems);
  EXPECT_NE(problems[0].find("mapped into user mode"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("'Mdl '"), std::string::npos) << problems[1];
}

TEST_F(IoDevice, WdmVersionFollowsTheOsProfile) {
  Machine m;
  struct Case {
    // The major number decides first and the minor counts only when the majors match. Profile 6.0
    // therefore offers 1.0x10, although 0x10 is above 0, while 1.0x20 refuses 1.0x30.
    UCHAR profileMajor, profileMinor;
    UCHAR askMajor, askMinor;
    bool available;
  } cases[] = {
      {6, 0, 1, 0x10, true}, {6, 0, 6, 0, true},     {6, 0, 6, 1, false},    {6, 0, 7, 0, false},
      {1, 0x20, 1, 0x10, true}, {1, 0x20, 1, 0x20, true}, {1, 0x20, 1, 0x30, false}, {1, 0x10, 6, 0, false},
  };
  // The default has to be read before the loop replaces the profile.
  EXPECT_EQ(m.objects().io().osProfile().wdmMajor, 6);  // the default
  EXPECT_EQ(m.objects().io().osProfile().wdmMinor, 0);
  for (const Case& c : cases) {
    // UCHAR would be streamed as a character, hence the casts. Minors appear in decimal, so 0x10
    // prints as 16.
    SCOPED_TRACE(testing::Message() << int(c.profileMajor) << "." << int(c.profileMinor) << " asked "
                                    << int(c.askMajor) << "." << int(c.askMinor));
    m.objects().io().SetOsProfile({c.profileMajor, c.profileMinor});
    EXPECT_EQ(IoIsWdmVersionAvailable(c.askMajor, c.askMinor), c.available);
  }
}

struct PowerSeen {
  // Starts at a value that the test does not expect, so a callback that never ran shows up. The
  // zero status cannot show that, because it equals STATUS_SUCCESS; the call count does.
  UCHAR minor = 0xff;
  POWER_STATE state{};
  NTSTATUS status = 0;
  PDEVICE_OBJECT device = nullptr;
  int calls = 0;
};

// Receives the PowerSeen as ctx and copies the status out, so the test never touches the status
// block after the callback returns.
VOID PowerDone(PDEVICE_OBJECT dev, UCHAR minor, POWER_STATE state, PVOID ctx, PIO_STATUS_BLOCK iosb) {
  auto* p = static_cast<PowerSeen*>(ctx);
  p->minor = minor;
  p->state = state;
  p->status = iosb->Status;
  p->device = dev;
  ++p->calls;
}

TEST_F(IoDevice, PowerRequestReachesTheTopOfTheStack) {
  Machine m;
  Stack s;
  s.Build();
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // PoSetPowerState returns the state it replaces: D0 on this call, then D3 when the old state is
  // put back.
  POWER_STATE old = PoSetPowerState(s.lowerDev, DevicePowerState, d3);
  EXPECT_EQ(old.DeviceState, PowerDeviceD0);
  EXPECT_EQ(PoSetPowerState(s.lowerDev, DevicePowerState, old).DeviceState, PowerDeviceD3);

  PowerSeen seen;
  PIRP irp = nullptr;
  // The result is STATUS_PENDING even though the request has already completed on return, as the
  // callback count of 1 shows. The IRP pointer is therefore only compared with null.
  EXPECT_EQ(PoRequestPowerIrp(s.lowerDev, IRP_MN_SET_POWER, d3, PowerDone, &seen, &irp), STATUS_PENDING);
  EXPECT_NE(irp, nullptr);
  EXPECT_EQ(s.lower->lastMajor, IRP_MJ_POWER);
  // The request names lowerDev but enters at the top of its stack, while the callback still
  // reports lowerDev.
  EXPECT_EQ(s.upper->routineCalls, 1);  // it went through the filter on top
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.minor, IRP_MN_SET_POWER);
  EXPECT_EQ(seen.state.DeviceState, PowerDeviceD3);
  EXPECT_EQ(seen.device, s.lowerDev);
  EXPECT_EQ(seen.status, STATUS_SUCCESS);
  // This minor code is refused through the status alone, and null is passed because no IRP is
  // wanted back.
  EXPECT_EQ(PoRequestPowerIrp(s.lowerDev, IRP_MN_POWER_SEQUENCE, d3, PowerDone, &seen, nullptr),
            STATUS_INVALID_PARAMETER_2);
  // Covers both requests: the completed one is freed and the refused one left no IRP behind.
  EXPECT_EQ(m.objects().io().LiveIrps(), 0u);
  s.Teardown();
  EXPECT_TRUE(m.Shutdown().empty());
}

}  // namespace
