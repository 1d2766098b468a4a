// Files: ZwCreateFile dispositions, reads and writes, and the sandbox's refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "faults.h"
#include "filesystem.h"
#include "machine.h"
#include "wdm.h"

namespace {

using plat::Machine;
namespace fs = std::filesystem;

// Owns the characters that its UNICODE_STRING points to. The object must outlive every use of us,
// and a copy would be wrong to use, since its us would still point into the source's text.
struct Name {
  explicit Name(std::u16string_view s) : text(s) {
    us.Buffer = text.data();
    // UNICODE_STRING counts bytes, not characters, and needs no terminator: a name of 10 UTF-16
    // units has a Length of 20. Embedded zeros therefore survive, which the refusal tests rely on.
    us.Length = static_cast<USHORT>(text.size() * 2);
    us.MaximumLength = us.Length;
  }
  std::u16string text;
  UNICODE_STRING us{};
};

// What one ZwCreateFile call gave back. The handle is null unless the status is a success, so
// callers can test the handle to decide whether there is something to close.
struct Opened {
  NTSTATUS status;
  ULONG_PTR information;
  HANDLE handle;
};

// The defaults ask for a synchronous, non-directory open with read and write access. Tests that
// want a directory or a file without a current position have to pass their own options. A caller
// that gets a handle must close it.
Opened CreateFile(std::u16string_view path, ULONG disposition, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE,
                  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE) {
  Name n(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  // This filler makes an Information field that the call never set stand out, as it differs from
  // the values the tables expect.
  iosb.Information = 0xBAD;
  HANDLE h = nullptr;
  NTSTATUS s = ZwCreateFile(&h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                            options, nullptr, 0);
  // The status block must agree with the returned status for failures too, so this is checked on
  // every open made through this helper.
  EXPECT_EQ(iosb.Status, s);
  return {s, iosb.Information, NT_SUCCESS(s) ? h : nullptr};
}

struct Transfer {
  NTSTATUS status;
  ULONG_PTR information;
};

// A null offset reaches ZwReadFile as null, which asks for a read at the file's current position.
// An explicit offset is copied into a LARGE_INTEGER first. The returned count is meaningful for
// short reads, where the status is still a success.
Transfer Read(HANDLE h, void* buf, ULONG len, LONGLONG* offset = nullptr) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  if (offset) off.QuadPart = *offset;
  NTSTATUS s = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, len, offset ? &off : nullptr, nullptr);
  EXPECT_EQ(iosb.Status, s);
  return {s, iosb.Information};
}

// The offset is a LARGE_INTEGER and not a plain number so that a test can set its two halves
// itself, as the append case does. The const_cast is there because the API declares the buffer as
// non-const.
Transfer Write(HANDLE h, std::string_view data, LARGE_INTEGER* offset = nullptr) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(data.data()),
                           static_cast<ULONG>(data.size()), offset, nullptr);
  return {s, iosb.Information};
}

class FilesTest : public ::testing::Test {
 protected:
  // In the threadsafe style gtest runs the test binary again for the dying child instead of
  // continuing from a bare fork, which suits a process that may have other threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  Machine m_;
};

// Each disposition is tried with the file present and absent, checking the status, the Information
// code and what is left on disk. Opening keeps "old", the overwriting and superseding ones leave
// an empty file, and a refused open must neither create nor change anything.
TEST_F(FilesTest, DispositionsTable) {
  struct Case {
    ULONG disposition;
    bool exists;
    NTSTATUS status;
    ULONG_PTR information;
    const char* contentAfter;  // null: no file
  } cases[] = {
      {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
      {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old"},
      {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
      {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
      {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
      {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
      {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
    // A file left by the previous row would turn a "missing" case into an "existing" one, so it is
    // removed first. Removing a file that isn't there is no error.
    fs::remove(m_.files().root() / "WINDOWS" / "test.bin");
    if (c.exists) {
      ASSERT_TRUE(m_.files().PutFile("WINDOWS/test.bin", "old"));
    }
    Opened o = CreateFile(u"\\SystemRoot\\test.bin", c.disposition);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.information, c.information);
    if (o.handle) {
      EXPECT_EQ(ZwClose(o.handle), STATUS_SUCCESS);
    }
    auto content = m_.files().GetFile("WINDOWS/test.bin");
    if (c.contentAfter) {
      EXPECT_EQ(content, std::string(c.contentAfter));
    } else {
      EXPECT_FALSE(content.has_value());
    }
  }
}

// The file has 11 bytes. A read that starts inside it succeeds with what is left, so offset 6
// gives 5 bytes, while one that starts at 11 or beyond reports the end of the file. A read of zero
// bytes succeeds with nothing.
TEST_F(FilesTest, ShortReadsAndEndOfFile) {
  ASSERT_TRUE(m_.files().PutFile("WINDOWS/KT540.ini", "hello world"));
  Opened o = CreateFile(u"\\SystemRoot\\KT540.ini", FILE_OPEN, GENERIC_READ);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  char buf[64] = {};
  struct Case {
    LONGLONG offset;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR information;
    const char* data;
  } cases[] = {
      {0, 5, STATUS_SUCCESS, 5, "hello"},
      {6, 100, STATUS_SUCCESS, 5, "world"},  // short: success with less
      {10, 1, STATUS_SUCCESS, 1, "d"},
      {11, 10, STATUS_END_OF_FILE, 0, ""},  // at the end
      {500, 10, STATUS_END_OF_FILE, 0, ""},
      {3, 0, STATUS_SUCCESS, 0, ""},
  };
  for (const Case& c : cases) {
    LONGLONG off = c.offset;
    Transfer t = Read(o.handle, buf, c.length, &off);
    EXPECT_EQ(t.status, c.status) << c.offset;
    EXPECT_EQ(t.information, c.information) << c.offset;
    // The buffer keeps bytes from earlier rows, so only the part this read reported is compared.
    EXPECT_EQ(std::string(buf, t.information), c.data);
  }
  ZwClose(o.handle);
}

// Follows the position through a ten-byte file: 0 to 4 by the first read, to 9 by the read at
// explicit offset 8, to 10 by a read that gets only one of four bytes, and then the end of the
// file.
TEST_F(FilesTest, CurrentPositionFollowsReadsAndCanBeSet) {
  ASSERT_TRUE(m_.files().PutFile("data.bin", "0123456789"));
  Opened o = CreateFile(u"\\??\\C:\\data.bin", FILE_OPEN, GENERIC_READ);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  char buf[8];
  EXPECT_EQ(Read(o.handle, buf, 4).information, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  LONGLONG explicitOffset = 8;
  EXPECT_EQ(Read(o.handle, buf, 1, &explicitOffset).information, 1u);  // moves the position too
  EXPECT_EQ(Read(o.handle, buf, 4).information, 1u);
  EXPECT_EQ(buf[0], '9');
  EXPECT_EQ(Read(o.handle, buf, 4).status, STATUS_END_OF_FILE);

  IO_STATUS_BLOCK iosb;
  FILE_POSITION_INFORMATION pos;
  pos.CurrentByteOffset.QuadPart = 2;
  // Setting the position to 2 makes the next two-byte read return "23" and leaves the position at
  // 4, which the query below confirms.
  ASSERT_EQ(ZwSetInformationFile(o.handle, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(Read(o.handle, buf, 2).information, 2u);
  EXPECT_EQ(std::string(buf, 2), "23");
  ASSERT_EQ(ZwQueryInformationFile(o.handle, &iosb, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(pos.CurrentByteOffset.QuadPart, 4);

  FILE_STANDARD_INFORMATION info;
  ASSERT_EQ(ZwQueryInformationFile(o.handle, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, sizeof info);
  EXPECT_EQ(info.EndOfFile.QuadPart, 10);
  EXPECT_FALSE(info.Directory);
  // A buffer one byte smaller than the record must be refused, not filled in part.
  EXPECT_EQ(ZwQueryInformationFile(o.handle, &iosb, &info, sizeof info - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(ZwQueryInformationFile(o.handle, &iosb, &info, sizeof info, static_cast<FILE_INFORMATION_CLASS>(9)),
            STATUS_INVALID_INFO_CLASS);
  ZwClose(o.handle);
}

// The end of a file set through its handle: cut short, grown with zeros
// as the disk has room, and refused to a handle that cannot write.
TEST_F(FilesTest, TheEndOfAFileIsSetThroughAWritingHandle) {
  ASSERT_TRUE(m_.files().PutFile("cut.bin", "0123456789"));
  Opened w = CreateFile(u"\\??\\C:\\cut.bin", FILE_OPEN, GENERIC_WRITE);
  Opened r = CreateFile(u"\\??\\C:\\cut.bin", FILE_OPEN, GENERIC_READ);
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The size can be passed separately from the record so that one case can claim a record one byte
  // too short.
  auto setEnd = [](HANDLE h, LONGLONG end, ULONG size = sizeof(FILE_END_OF_FILE_INFORMATION)) {
    IO_STATUS_BLOCK iosb;
    FILE_END_OF_FILE_INFORMATION info;
    info.EndOfFile.QuadPart = end;
    return ZwSetInformationFile(h, &iosb, &info, size, FileEndOfFileInformation);
  };
  struct Case {
    const char* what;
    HANDLE handle;
    LONGLONG end;
    ULONG size;
    std::optional<uint64_t> room;
    NTSTATUS status;
    std::string contents;
  };
  // The rows build on each other. The file goes from 10 bytes to 4, then to 6 with two zero bytes,
  // and the remaining rows must leave those 6 bytes alone. Growing to 9 needs 3 more bytes with
  // only 2 free. The explicit length 6 keeps the zeros, which would otherwise end the literal.
  const Case cases[] = {
      {"cut", w.handle, 4, sizeof(FILE_END_OF_FILE_INFORMATION), std::nullopt, STATUS_SUCCESS, "0123"},
      {"grown", w.handle, 6, sizeof(FILE_END_OF_FILE_INFORMATION), std::nullopt, STATUS_SUCCESS,
       std::string("0123\0\0", 6)},
      {"grown past the room", w.handle, 9, sizeof(FILE_END_OF_FILE_INFORMATION), 2, STATUS_DISK_FULL,
       std::string("0123\0\0", 6)},
      {"a reading handle", r.handle, 2, sizeof(FILE_END_OF_FILE_INFORMATION), std::nullopt, STATUS_ACCESS_DENIED,
       std::string("0123\0\0", 6)},
      {"a negative end", w.handle, -1, sizeof(FILE_END_OF_FILE_INFORMATION), std::nullopt, STATUS_INVALID_PARAMETER,
       std::string("0123\0\0", 6)},
      {"a short record", w.handle, 2, sizeof(FILE_END_OF_FILE_INFORMATION) - 1, std::nullopt,
       STATUS_INFO_LENGTH_MISMATCH, std::string("0123\0\0", 6)},
  };
  for (const Case& c : cases) {
    // Every row sets its own limit. An empty optional lifts the one an earlier row left behind.
    m_.files().SetFreeBytes(c.room);
    EXPECT_EQ(setEnd(c.handle, c.end, c.size), c.status) << c.what;
    EXPECT_EQ(m_.files().GetFile("cut.bin"), c.contents) << c.what;
  }
  m_.files().SetFreeBytes(std::nullopt);
  ZwClose(w.handle);
  ZwClose(r.handle);
}

// The content develops as "abc", "abcdef", "aXcdef" after the write at offset 1, and "aXcdef!"
// after the append.
TEST_F(FilesTest, WritesAndAccess) {
  Opened w = CreateFile(u"\\SystemRoot\\system32\\out.raw", FILE_OVERWRITE_IF, GENERIC_WRITE);
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(Write(w.handle, "abc").information, 3u);
  EXPECT_EQ(Write(w.handle, "def").information, 3u);  // at the current position
  LARGE_INTEGER at;
  at.QuadPart = 1;
  EXPECT_EQ(Write(w.handle, "X", &at).status, STATUS_SUCCESS);
  // A high half of -1 together with FILE_WRITE_TO_END_OF_FILE is not a real offset but the special
  // value that means append, wherever the current position is.
  at.u.HighPart = -1;
  at.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
  EXPECT_EQ(Write(w.handle, "!", &at).status, STATUS_SUCCESS);
  char buf[4];
  EXPECT_EQ(Read(w.handle, buf, 4).status, STATUS_ACCESS_DENIED);
  ZwClose(w.handle);
  EXPECT_EQ(m_.files().GetFile("WINDOWS/system32/out.raw"), std::string("aXcdef!"));

  Opened r = CreateFile(u"\\SystemRoot\\system32\\out.raw", FILE_OPEN, GENERIC_READ);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(Write(r.handle, "no").status, STATUS_ACCESS_DENIED);
  ZwClose(r.handle);
}

// Without a synchronous option the handle has no position to fall back on, so a read has to name
// its offset. The same read that fails without one succeeds at offset 0.
TEST_F(FilesTest, WithoutSynchronousIoThereIsNoCurrentPosition) {
  ASSERT_TRUE(m_.files().PutFile("a.txt", "abc"));
  Opened o = CreateFile(u"\\??\\C:\\a.txt", FILE_OPEN, GENERIC_READ, FILE_NON_DIRECTORY_FILE);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  char buf[4];
  EXPECT_EQ(Read(o.handle, buf, 3).status, STATUS_INVALID_PARAMETER);
  LONGLONG off = 0;
  EXPECT_EQ(Read(o.handle, buf, 3, &off).information, 3u);
  ZwClose(o.handle);
  // Synchronous I/O needs SYNCHRONIZE, which GENERIC_READ includes and FILE_READ_DATA alone does not.
  EXPECT_EQ(CreateFile(u"\\??\\C:\\a.txt", FILE_OPEN, FILE_READ_DATA).status, STATUS_INVALID_PARAMETER);
}

TEST_F(FilesTest, DirectoriesAndFiles) {
  ASSERT_TRUE(m_.files().PutFile("dir/inner.txt", "x"));
  // The helper's default options include FILE_NON_DIRECTORY_FILE, which is why opening a folder
  // this way is refused. The next open asks for a directory and succeeds.
  EXPECT_EQ(CreateFile(u"\\??\\C:\\dir", FILE_OPEN).status, STATUS_FILE_IS_A_DIRECTORY);
  Opened d = CreateFile(u"\\??\\C:\\dir", FILE_OPEN, GENERIC_READ, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  ASSERT_EQ(d.status, STATUS_SUCCESS);
  char buf[4];
  // A directory handle is valid, but it has no bytes to read.
  EXPECT_EQ(Read(d.handle, buf, 1).status, STATUS_INVALID_DEVICE_REQUEST);
  ZwClose(d.handle);
  EXPECT_EQ(CreateFile(u"\\??\\C:\\dir\\inner.txt", FILE_OPEN, GENERIC_READ, FILE_DIRECTORY_FILE).status,
            STATUS_NOT_A_DIRECTORY);
  Opened nd = CreateFile(u"\\??\\C:\\newdir", FILE_CREATE, GENERIC_READ, FILE_DIRECTORY_FILE);
  ASSERT_EQ(nd.status, STATUS_SUCCESS);
  ZwClose(nd.handle);
  EXPECT_TRUE(fs::is_directory(m_.files().root() / "newdir"));
}

// Only regular files open: a FIFO (which would hang the open) or a socket in
// the disk is refused for reading, writing and truncating alike.
TEST_F(FilesTest, OnlyRegularFilesOpen) {
  ASSERT_TRUE(m_.files().PutFile("WINDOWS/ok.txt", "ok"));
  ASSERT_EQ(::mkfifo((m_.files().root() / "WINDOWS" / "KT540.ini").c_str(), 0600), 0);
  const struct {
    ULONG disposition;
    ACCESS_MASK access;
  } cases[] = {{FILE_OPEN, GENERIC_READ}, {FILE_OPEN, GENERIC_READ | GENERIC_WRITE}, {FILE_OPEN_IF, GENERIC_WRITE},
               {FILE_OVERWRITE_IF, GENERIC_WRITE}, {FILE_SUPERSEDE, GENERIC_READ}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    Opened o = CreateFile(u"\\SystemRoot\\KT540.ini", c.disposition, c.access);
    EXPECT_EQ(o.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(o.handle, nullptr);
  }
  // The overwriting and superseding opens must not have replaced the FIFO with a regular file, so
  // its type is checked after all of them.
  EXPECT_EQ(fs::status(m_.files().root() / "WINDOWS" / "KT540.ini").type(), fs::file_type::fifo);
  Opened ok = CreateFile(u"\\SystemRoot\\ok.txt", FILE_OPEN, GENERIC_READ);
  ASSERT_EQ(ok.status, STATUS_SUCCESS);
  char buf[2];
  EXPECT_EQ(Read(ok.handle, buf, 2).information, 2u);  // an ordinary file still blocks as files do
  ZwClose(ok.handle);
}

TEST_F(FilesTest, LookupIgnoresCase) {
  ASSERT_TRUE(m_.files().PutFile("WINDOWS/system32/KT540.dll", "dll"));
  // The four spellings reach the same file through different prefixes and mixed case, so both the
  // prefix and each folder name are matched without regard to case.
  for (std::u16string_view path : {u"\\SystemRoot\\system32\\kt540.DLL", u"\\systemroot\\SYSTEM32\\Kt540.Dll",
                                   u"\\??\\c:\\windows\\system32\\KT540.dll", u"\\DosDevices\\C:\\Windows\\System32\\kt540.dll"}) {
    Opened o = CreateFile(path, FILE_OPEN, GENERIC_READ);
    EXPECT_EQ(o.status, STATUS_SUCCESS) << plat::Utf16ToUtf8(path);
    if (o.handle) ZwClose(o.handle);
  }
  // A new file keeps the case it is given, in the folder that matched.
  Opened n = CreateFile(u"\\SYSTEMROOT\\SYSTEM32\\New.Txt", FILE_CREATE);
  ASSERT_EQ(n.status, STATUS_SUCCESS);
  ZwClose(n.handle);
  // The request said SYSTEM32, yet the file must appear in the existing system32 folder under
  // exactly the name New.Txt, with no second folder made beside it.
  EXPECT_TRUE(fs::exists(m_.files().root() / "WINDOWS" / "system32" / "New.Txt"));
}

// Builds a folder outside the disk and ways to reach it, then checks that no path opens anything
// there. Links that stay within the disk still work, so the refusals depend on where a name leads
// and not on the mere presence of a link.
TEST_F(FilesTest, HostilePathsAreRefused) {
  // The process id in the name keeps test processes that run at the same time from sharing this
  // folder.
  fs::path outside = fs::temp_directory_path() / ("kt540-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  { std::ofstream(outside / "secret") << "secret"; }
  fs::create_directory_symlink(outside, m_.files().root() / "escape");
  fs::create_symlink(outside / "secret", m_.files().root() / "WINDOWS" / "secret.lnk");
  fs::create_directory_symlink(m_.files().root() / "WINDOWS", m_.files().root() / "inside");
  ASSERT_TRUE(m_.files().PutFile("WINDOWS/ok.txt", "ok"));
  // Hard links: one to the outside file, one between two names inside.
  std::error_code linked;
  fs::create_hard_link(outside / "secret", m_.files().root() / "hard.txt", linked);
  // Runs only if the first link succeeded, because this call would overwrite the error and hide
  // the first failure.
  if (!linked) fs::create_hard_link(m_.files().root() / "WINDOWS" / "ok.txt", m_.files().root() / "twin.txt", linked);
  ASSERT_FALSE(linked) << "hard links within the temporary folder: " << linked.message();

  // One path is built with an explicit length of 10 because it contains a zero character, where a
  // plain literal would end at "a". The expected codes tell apart bad syntax, names that aren't
  // allowed, places that don't exist and targets that are denied.
  struct Case {
    std::u16string_view path;
    NTSTATUS status;
  } cases[] = {
      {u"\\SystemRoot\\..\\..\\etc\\passwd", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\C:\\..\\secret", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\C:\\WINDOWS\\.\\ok.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\C:\\WINDOWS\\..", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"SystemRoot\\ok.txt", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\??\\C:\\escape\\secret", STATUS_ACCESS_DENIED},
      {u"\\SystemRoot\\secret.lnk", STATUS_ACCESS_DENIED},
      {u"\\??\\C:\\WINDOWS/../../etc/passwd", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\WINDOWS\\ok.txt:stream", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\WINDOWS\\\\ok.txt", STATUS_OBJECT_NAME_INVALID},
      {std::u16string_view(u"\\??\\C:\\a\0b", 10), STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\WINDOWS\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\D:\\ok.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\Device\\HarddiskVolume1\\ok.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\UNC\\server\\share\\x", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SystemRootX\\ok.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\inside\\ok.txt", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\inside\\ok.txt", STATUS_SUCCESS},  // a link that stays inside is fine
      {u"\\??\\C:\\hard.txt", STATUS_ACCESS_DENIED},
      {u"\\??\\C:\\twin.txt", STATUS_SUCCESS},  // its other name is inside too
  };
  for (const Case& c : cases) {
    // FILE_OPEN_IF creates what is missing, so running it too shows that a refused path is not
    // turned into a new file.
    for (ULONG disposition : {FILE_OPEN, FILE_OPEN_IF}) {
      Opened o = CreateFile(c.path, disposition, GENERIC_READ | GENERIC_WRITE);
      EXPECT_EQ(o.status, c.status) << plat::Utf16ToUtf8(c.path) << " disposition " << disposition;
      if (o.handle) ZwClose(o.handle);
    }
  }
  // Replacing through the hard link takes nothing from the outside file.
  for (ULONG disposition : {FILE_OVERWRITE, FILE_OVERWRITE_IF, FILE_SUPERSEDE})
    EXPECT_EQ(CreateFile(u"\\??\\C:\\hard.txt", disposition).status, STATUS_ACCESS_DENIED) << disposition;
  std::ifstream in(outside / "secret");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "secret");
  // Exactly one entry means the original file is still there and nothing was created next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  fs::remove_all(outside);
}

// An open checked against the user of the request being served: an
// application's request cannot change the system folder, wherever a link
// inside the disk makes the name lead; it can read it, and the kernel's own
// opens (unchecked, or outside any request) are not its user's.
TEST_F(FilesTest, AUsersRequestCannotChangeTheSystemFolder) {
  ASSERT_TRUE(m_.files().PutFile("WINDOWS/KT540.ini", "[kt540]"));
  ASSERT_TRUE(m_.files().PutFile("mine.wav", "mine"));
  fs::create_symlink(m_.files().root() / "WINDOWS" / "KT540.ini", m_.files().root() / "ini.lnk");
  // Second names: one of the system's file outside its folder, one of the user's own file.
  fs::create_hard_link(m_.files().root() / "WINDOWS" / "KT540.ini", m_.files().root() / "ini.wav");
  fs::create_hard_link(m_.files().root() / "mine.wav", m_.files().root() / "mine-too.wav");
  // Opens a file as a user's request or as the kernel, with or without OBJ_FORCE_ACCESS_CHECK, and
  // closes it again if it opened. Nothing is written, so a row changes content only through its
  // disposition.
  auto open = [](std::u16string_view path, ULONG disposition, ACCESS_MASK access, bool user, bool checked) {
    Name n(path);
    OBJECT_ATTRIBUTES oa;
    const ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | (checked ? OBJ_FORCE_ACCESS_CHECK : 0);
    InitializeObjectAttributes(&oa, &n.us, attributes, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE h = nullptr;
    // The optional lets the scope be entered only for user rows while still lasting until the
    // lambda returns, so it covers both the open and the close.
    std::optional<plat::UserRequestScope> scope;
    if (user) scope.emplace();
    EXPECT_EQ(ExGetPreviousMode(), user ? UserMode : KernelMode);
    const NTSTATUS s = ZwCreateFile(&h, access, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition,
                                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (NT_SUCCESS(s)) ZwClose(h);
    return s;
  };
  // A denial needs both flags set and access that would change something in the system folder.
  // Dropping either the user or the check lets the same write through, as the last two rows show.
  struct Case {
    const char* what;
    std::u16string_view path;
    ULONG disposition;
    ACCESS_MASK access;
    bool user, checked;
    NTSTATUS status;
  } cases[] = {
      {"user replaces the INI file", u"\\SystemRoot\\KT540.ini", FILE_OVERWRITE_IF, GENERIC_WRITE, true, true,
       STATUS_ACCESS_DENIED},
      {"by its C: name", u"\\??\\C:\\windows\\kt540.INI", FILE_OVERWRITE_IF, GENERIC_WRITE, true, true,
       STATUS_ACCESS_DENIED},
      {"through a link inside the disk", u"\\??\\C:\\ini.lnk", FILE_OPEN, GENERIC_WRITE, true, true,
       STATUS_ACCESS_DENIED},
      {"through a hard link inside the disk", u"\\??\\C:\\ini.wav", FILE_OVERWRITE_IF, GENERIC_WRITE, true, true,
       STATUS_ACCESS_DENIED},
      {"reads through that hard link", u"\\??\\C:\\ini.wav", FILE_OPEN, GENERIC_READ, true, true, STATUS_SUCCESS},
      {"user writes a hard link of their own", u"\\??\\C:\\mine-too.wav", FILE_OVERWRITE_IF, GENERIC_WRITE, true,
       true, STATUS_SUCCESS},
      {"the kernel writes through the hard link", u"\\??\\C:\\ini.wav", FILE_OPEN, GENERIC_WRITE, false, true,
       STATUS_SUCCESS},
      {"user creates a file there", u"\\SystemRoot\\System32\\new.dll", FILE_CREATE, GENERIC_WRITE, true, true,
       STATUS_ACCESS_DENIED},
      {"user deletes there", u"\\SystemRoot\\KT540.ini", FILE_OPEN, DELETE | SYNCHRONIZE, true, true,
       STATUS_ACCESS_DENIED},
      {"user reads there", u"\\SystemRoot\\KT540.ini", FILE_OPEN, GENERIC_READ, true, true, STATUS_SUCCESS},
      {"user writes their own file", u"\\??\\C:\\mine.wav", FILE_OVERWRITE_IF, GENERIC_WRITE, true, true,
       STATUS_SUCCESS},
      {"the kernel's own request", u"\\SystemRoot\\KT540.ini", FILE_OPEN, GENERIC_WRITE, false, true,
       STATUS_SUCCESS},
      {"unchecked in a user's request", u"\\SystemRoot\\KT540.ini", FILE_OPEN, GENERIC_WRITE, true, false,
       STATUS_SUCCESS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(open(c.path, c.disposition, c.access, c.user, c.checked), c.status) << c.what;
  // The rows that may write to this file use FILE_OPEN, which keeps its content, so the original
  // text shows that none of the refused overwrites truncated it.
  EXPECT_EQ(m_.files().GetFile("WINDOWS/KT540.ini"), "[kt540]");
  EXPECT_FALSE(fs::exists(m_.files().root() / "WINDOWS" / "system32" / "new.dll"));
  // The mode is back to the kernel's once the scopes have ended, so no row affected the ones after
  // it.
  EXPECT_EQ(ExGetPreviousMode(), KernelMode);
}

// Each rule fails just the next file operation, first an open and then a read. The repeated read
// still gets all 3 bytes from the current position, which shows that the failed one did not move
// it.
TEST_F(FilesTest, InjectedFailures) {
  ASSERT_TRUE(m_.files().PutFile("a.txt", "abc"));
  m_.faults().FailNth(plat::FaultKind::File, 1);
  EXPECT_EQ(CreateFile(u"\\??\\C:\\a.txt", FILE_OPEN).status, STATUS_INSUFFICIENT_RESOURCES);
  Opened o = CreateFile(u"\\??\\C:\\a.txt", FILE_OPEN);
  ASSERT_EQ(o.status, STATUS_SUCCESS);
  m_.faults().FailNth(plat::FaultKind::File, 1);
  char buf[3];
  EXPECT_EQ(Read(o.handle, buf, 3).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Read(o.handle, buf, 3).information, 3u);
  ZwClose(o.handle);
}

// The raise and the open happen in the child process of the death test, so this process keeps its
// own IRQL. The 2 in the expected message is DISPATCH_LEVEL.
TEST_F(FilesTest, FilesAtDispatchLevelTripTheVerifier) {
  EXPECT_DEATH(
      {
        Machine m;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CreateFile(u"\\SystemRoot\\x", FILE_OPEN_IF);
      },
      "ZwCreateFile at IRQL 2");
}

// The path is copied out before the machine is destroyed at the end of the inner block, since it
// has to be checked afterwards.
TEST(FilesRootTest, TemporaryRootGoesAwayAtTeardown) {
  fs::path root;
  {
    Machine m;
    root = m.files().root();
    EXPECT_TRUE(m.files().IsTemporary());
    EXPECT_TRUE(fs::is_directory(root / "WINDOWS" / "system32"));
  }
  EXPECT_FALSE(fs::exists(root));
}

// A link at any folder of a state folder's disk stops the machine before
// anything is created through it, not only a link at the disk's root.
TEST(FilesRootTest, ALinkAtAnyFolderOfTheDiskIsRefused) {
  const fs::path base = fs::temp_directory_path() / ("kt540-diskfolders-" + std::to_string(::getpid()));
  for (const char* link : {"root", "root/WINDOWS", "root/WINDOWS/system32"}) {
    SCOPED_TRACE(link);
    fs::remove_all(base);
    // system32 is left out on purpose: in the third round the link takes its place, and the
    // machine would otherwise be expected to create that folder itself.
    fs::create_directories(base / "state" / "root" / "WINDOWS");
    fs::create_directories(base / "outside");
    // The link can only be created where nothing stands, so the folder at that place is removed
    // first. For "root" this takes the whole tree, and for system32 there is nothing to remove.
    fs::remove_all(base / "state" / link);
    fs::create_directory_symlink(base / "outside", base / "state" / link);
    plat::MachineConfig config;
    config.stateDir = base / "state";
    EXPECT_DEATH({ Machine m(config); }, "is a link; refused");
    // The child process used the same file system, so anything it had created through the link
    // before stopping would be visible here.
    EXPECT_TRUE(fs::is_empty(base / "outside")) << "something was created outside the state folder";
  }
  fs::remove_all(base);
}

}  // namespace

namespace {

class DiskFaultsTest : public ::testing::Test {
 protected:
  // Returns a handle to an empty file, whether or not the name existed, positioned at its start.
  // The caller closes it.
  HANDLE Fresh(std::u16string_view path) {
    Opened o = CreateFile(path, FILE_OVERWRITE_IF);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    return o.handle;
  }
  Machine m_;
};

// Only growth uses up room. Of 10 free bytes the first write takes 6, the refused one none, the
// overwrite at offset 0 none and the write at offset 6 the last 4. With the limit lifted, "!"
// lands at position 10.
TEST_F(DiskFaultsTest, AFullDiskRefusesGrowthButNotOverwrites) {
  HANDLE h = Fresh(u"\\??\\C:\\full.bin");
  m_.files().SetFreeBytes(10);
  EXPECT_EQ(Write(h, "123456").status, STATUS_SUCCESS);
  // Four bytes are left: a six-byte write fails whole, nothing of it lands.
  Transfer t = Write(h, "abcdef");
  EXPECT_EQ(t.status, STATUS_DISK_FULL);
  EXPECT_EQ(t.information, 0u);
  LARGE_INTEGER start;
  start.QuadPart = 0;
  EXPECT_EQ(Write(h, "XY", &start).status, STATUS_SUCCESS);  // within the file: no room needed
  LARGE_INTEGER end;
  end.QuadPart = 6;
  EXPECT_EQ(Write(h, "7890", &end).status, STATUS_SUCCESS);
  // Zero left proves that neither the failed write nor the overwrite was charged.
  EXPECT_EQ(m_.files().FreeBytes(), std::optional<uint64_t>(0));
  m_.files().SetFreeBytes(std::nullopt);
  EXPECT_EQ(Write(h, "!").status, STATUS_SUCCESS);
  ZwClose(h);
  EXPECT_EQ(m_.files().GetFile("full.bin"), std::optional<std::string>("XY34567890!"));
}

// Removing the file leaves the handle open but useless: reads and writes report
// STATUS_FILE_INVALID, while closing still succeeds. A second removal finds nothing and returns
// false.
TEST_F(DiskFaultsTest, AFileRemovedUnderneathFailsItsOpenHandles) {
  HANDLE h = Fresh(u"\\??\\C:\\gone.bin");
  EXPECT_EQ(Write(h, "kept").status, STATUS_SUCCESS);
  ASSERT_TRUE(m_.files().RemoveFile("gone.bin"));
  EXPECT_EQ(Write(h, "more").status, STATUS_FILE_INVALID);
  char buf[4];
  LONGLONG zero = 0;
  EXPECT_EQ(Read(h, buf, sizeof buf, &zero).status, STATUS_FILE_INVALID);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_FALSE(m_.files().RemoveFile("gone.bin"));
}

TEST_F(DiskFaultsTest, ASlowDiskTakesVirtualTimePerCall) {
  HANDLE h = Fresh(u"\\??\\C:\\slow.bin");
  // Set after the file is opened, so that only the write and the read below are measured. Time is
  // counted in units of 100 ns, which makes 50 * 10000 equal to 50 ms.
  m_.files().SetIoDelay(50 * 10000);  // 50 ms
  const ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(Write(h, "ab").status, STATUS_SUCCESS);
  char buf[2];
  // The write left the position at 2, the end of the file, so the read has to name offset 0 to get
  // the two bytes back.
  LONGLONG zero = 0;
  EXPECT_EQ(Read(h, buf, sizeof buf, &zero).status, STATUS_SUCCESS);
  // Two delayed calls take at least 2 * 50 ms, which is 1,000,000 units. It is a lower bound, so
  // other time that passes does no harm.
  EXPECT_GE(KeQueryInterruptTime() - before, 100u * 10000u);
  ZwClose(h);
}

}  // namespace
