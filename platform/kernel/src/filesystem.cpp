// 64-bit file offsets on the 32-bit build too (off_t, pread, fstat).
#define _FILE_OFFSET_BITS 64

#include "filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ex.h"
#include "faults.h"
#include "io.h"
#include "ke.h"
#include "machine.h"
#include "objects.h"
#include "rtl.h"
#include "zw_handles.h"
#include "zwapi.h"

#ifndef STATUS_EAS_NOT_SUPPORTED
#define STATUS_EAS_NOT_SUPPORTED NTSTATUS_CODE(0xC000004F)
#endif

namespace fs = std::filesystem;

namespace plat {
namespace {

constexpr size_t kMaxComponentChars = 255;

bool IsBadNameChar(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'|' || c == u'?' ||
         c == u'*';
}

// The prefixes that lead into the sandbox, and where each one lands.
struct Prefix {
  std::u16string_view nt;
  const char* host;
};
constexpr Prefix kPrefixes[] = {
    {u"\\SystemRoot", "WINDOWS"},
    {u"\\??\\C:", ""},
    {u"\\DosDevices\\C:", ""},
    {u"\\GLOBAL??\\C:", ""},
};

bool Within(const std::string& canonicalRoot, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return false;
  const std::string s = c.string();
  return s == canonicalRoot || (s.size() > canonicalRoot.size() && s.compare(0, canonicalRoot.size(), canonicalRoot) == 0 &&
                                s[canonicalRoot.size()] == '/');
}

// The entry of `dir` whose name matches `name` ignoring case: the exact name
// if it exists, else the first match in sorted order.
std::optional<std::string> FindEntry(const fs::path& dir, std::u16string_view name) {
  const std::string exact = Utf16ToUtf8(name);
  std::error_code ec;
  if (fs::symlink_status(dir / exact, ec).type() != fs::file_type::not_found && !ec) return exact;
  std::vector<std::string> matches;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (EqualNoCase(Utf8ToUtf16(n), name)) matches.push_back(n);
  }
  if (matches.empty()) return std::nullopt;
  std::sort(matches.begin(), matches.end());
  return matches.front();
}

}  // namespace

FileSystem::FileSystem(Machine& machine) : machine_(machine) {
  const auto& dir = machine_.config().stateDir;
  std::error_code ec;
  if (!dir.empty()) {
    root_ = dir / "root";
  } else {
    std::string pattern = (fs::temp_directory_path(ec) / "kt540-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      machine_.Fail("files", "cannot create a temporary sandbox root from " + pattern);
    }
    root_ = pattern;
    temporary_ = true;
  }
  // The state folder is the user's, wherever it leads; below it one folder
  // at a time, each a real folder: create_directories would follow a link at
  // any level and create the rest wherever it leads.
  if (!dir.empty()) fs::create_directories(dir, ec);
  fs::path folder;
  for (const fs::path& part : {root_, fs::path("WINDOWS"), fs::path("system32")}) {
    folder = folder.empty() ? part : folder / part;
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (st.type() == fs::file_type::not_found) {
      fs::create_directory(folder, ec);
    } else if (st.type() == fs::file_type::symlink) {
      machine_.Fail("files", "the sandbox folder " + folder.string() + " is a link; refused");
    } else if (!ec && st.type() != fs::file_type::directory) {
      machine_.Fail("files", "the sandbox folder " + folder.string() + " is not a folder");
    }
    if (ec) machine_.Fail("files", "cannot create the sandbox root " + root_.string() + ": " + ec.message());
  }
  canonicalRoot_ = fs::canonical(root_, ec).string();
}

FileSystem::~FileSystem() {
  if (temporary_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    temporary_ = false;
  }
}

void FileSystem::Teardown(std::vector<std::string>& problems) {
  if (!temporary_) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec) problems.push_back("files: cannot remove the temporary root " + root_.string() + ": " + ec.message());
  temporary_ = false;
}

NTSTATUS FileSystem::Resolve(std::u16string_view ntPath, ResolvedPath* out) const {
  if (ntPath.empty() || ntPath.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  const Prefix* prefix = nullptr;
  for (const Prefix& p : kPrefixes) {
    if (ntPath.size() >= p.nt.size() && EqualNoCase(ntPath.substr(0, p.nt.size()), p.nt) &&
        (ntPath.size() == p.nt.size() || ntPath[p.nt.size()] == u'\\')) {
      prefix = &p;
      break;
    }
  }
  if (prefix == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::u16string_view rest = ntPath.substr(prefix->nt.size());
  if (!rest.empty()) rest.remove_prefix(1);  // the separator behind the prefix

  std::vector<std::u16string_view> parts;
  while (!rest.empty()) {
    size_t end = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, end);
    if (part.empty()) return STATUS_OBJECT_NAME_INVALID;
    if (part == u"." || part == u"..") return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (part.size() > kMaxComponentChars || std::any_of(part.begin(), part.end(), IsBadNameChar))
      return STATUS_OBJECT_NAME_INVALID;
    parts.push_back(part);
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
    if (rest.empty()) return STATUS_OBJECT_NAME_INVALID;  // a trailing separator
  }

  fs::path p = *prefix->host ? root_ / prefix->host : root_;
  std::error_code ec;
  bool exists = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto entry = FindEntry(p, parts[i]);
    if (!entry) {
      if (!last) return STATUS_OBJECT_PATH_NOT_FOUND;
      p /= Utf16ToUtf8(parts[i]);
      exists = false;
      break;
    }
    p /= *entry;
    if (!Within(canonicalRoot_, p)) return STATUS_ACCESS_DENIED;  // a link out of the sandbox
    if (!last && !fs::is_directory(p, ec)) return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (!Within(canonicalRoot_, p)) return STATUS_ACCESS_DENIED;
  out->host = p;
  out->exists = exists;
  out->directory = exists && fs::is_directory(p, ec);
  return STATUS_SUCCESS;
}

bool FileSystem::IsSystemFolder(const fs::path& host) const {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(host, ec);
  if (ec) return true;  // what cannot be told is not granted
  const fs::path rel = c.lexically_relative(canonicalRoot_);
  return !rel.empty() && EqualNoCase(Utf8ToUtf16(rel.begin()->string()), u"WINDOWS");
}

FileSystem::FileNames FileSystem::FindNames(uint64_t device, uint64_t inode, uint64_t links) const {
  FileNames names;
  uint64_t found = 0;
  std::error_code ec;
  // Folders are walked as they are: a link is a name of its own, not a way in.
  for (fs::recursive_directory_iterator it(canonicalRoot_, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && found < links; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_dev) == device &&
        uint64_t(st.st_ino) == inode) {
      ++found;
      names.inSystemFolder = names.inSystemFolder || IsSystemFolder(it->path());
    }
  }
  names.allInside = !ec && found >= links;
  return names;
}

bool FileSystem::PutFile(std::string_view relative, std::string_view contents) const {
  fs::path p = root_ / fs::path(relative).relative_path();
  if (!Within(canonicalRoot_, p.parent_path()) || p.lexically_normal().string().find("..") != std::string::npos)
    return false;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

std::optional<std::string> FileSystem::GetFile(std::string_view relative) const {
  fs::path p = root_ / fs::path(relative).relative_path();
  if (!Within(canonicalRoot_, p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void FileSystem::SetFreeBytes(std::optional<uint64_t> bytes) {
  freeBytes_ = bytes ? static_cast<int64_t>(std::min<uint64_t>(*bytes, INT64_MAX)) : -1;
}

std::optional<uint64_t> FileSystem::FreeBytes() const {
  const int64_t left = freeBytes_;
  if (left < 0) return std::nullopt;
  return static_cast<uint64_t>(left);
}

bool FileSystem::TakeSpace(uint64_t bytes) {
  int64_t left = freeBytes_;
  for (;;) {
    if (left < 0) return true;
    if (bytes > static_cast<uint64_t>(left)) return false;
    if (freeBytes_.compare_exchange_weak(left, left - static_cast<int64_t>(bytes))) return true;
  }
}

bool FileSystem::RemoveFile(std::string_view relative) const {
  fs::path p = root_ / fs::path(relative).relative_path();
  if (!Within(canonicalRoot_, p.parent_path()) || p.lexically_normal().string().find("..") != std::string::npos)
    return false;
  std::error_code ec;
  return fs::remove(p, ec) && !ec;
}

}  // namespace plat

// --- Zw entry points -------------------------------------------------------------------

namespace {

// What a file handle refers to. The FILE_OBJECT comes first, so that
// ObReferenceObjectByHandle(h, *IoFileObjectType) hands out a real one.
struct SandboxFile {
  FILE_OBJECT fo{};
  int fd = -1;
  bool directory = false;
  bool synchronous = false;
  ACCESS_MASK access = 0;
  ULONG share = 0;
  std::u16string name;
  std::mutex mutex;  // position and I/O

  ~SandboxFile() {
    if (fd >= 0) ::close(fd);
  }
};

// A file whose last name was removed while it was open: its volume no
// longer has it, so I/O through the old handle fails.
bool Vanished(const SandboxFile& f) {
  struct stat st{};
  return !f.directory && ::fstat(f.fd, &st) == 0 && st.st_nlink == 0;
}

// The slow disk: the caller waits on the virtual clock before its I/O.
void DiskDelay(plat::Machine& m) {
  const LONGLONG delay = m.files().IoDelay();
  if (delay <= 0) return;
  LARGE_INTEGER interval;
  interval.QuadPart = -delay;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS Enter(const char* call, const void* site, plat::Machine** machine) {
  plat::Machine& m = plat::Machine::Require();
  plat::RequireIrqlAtMost(PASSIVE_LEVEL, call);
  if (m.faults().ShouldFail(plat::FaultKind::File, 0, site)) return STATUS_INSUFFICIENT_RESOURCES;
  *machine = &m;
  return STATUS_SUCCESS;
}

ACCESS_MASK MapFileAccess(ACCESS_MASK desired) {
  ACCESS_MASK granted = desired & FILE_ALL_ACCESS;
  if (desired & GENERIC_READ) granted |= FILE_GENERIC_READ;
  if (desired & GENERIC_WRITE) granted |= FILE_GENERIC_WRITE;
  if (desired & GENERIC_EXECUTE) granted |= FILE_GENERIC_EXECUTE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= FILE_ALL_ACCESS;
  return granted;
}

NTSTATUS FromErrno(int e) {
  switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

NTSTATUS Complete(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
  if (iosb != nullptr) {
    iosb->Status = status;
    iosb->Information = information;
  }
  return status;
}

struct OpenedFile {
  plat::detail::HandleRef ref;
  SandboxFile* file = nullptr;
};

NTSTATUS OpenFileHandle(plat::Machine& m, HANDLE handle, OpenedFile& out) {
  NTSTATUS status = out.ref.Open(m, handle, *IoFileObjectType);
  if (!NT_SUCCESS(status)) return status;
  out.file = out.ref.get<SandboxFile>();
  return STATUS_SUCCESS;
}

// Where a read or write starts: explicit, the current position, or (writes) the end.
NTSTATUS StartOffset(SandboxFile& f, PLARGE_INTEGER byteOffset, bool write, int64_t* offset) {
  const bool usePosition = byteOffset == nullptr || (byteOffset->u.HighPart == -1 &&
                                                     byteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
  const bool toEnd = write && ((byteOffset != nullptr && byteOffset->u.HighPart == -1 &&
                                byteOffset->u.LowPart == FILE_WRITE_TO_END_OF_FILE) ||
                               !(f.access & FILE_WRITE_DATA));
  if (toEnd) {
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return FromErrno(errno);
    *offset = st.st_size;
  } else if (usePosition) {
    if (!f.synchronous) return STATUS_INVALID_PARAMETER;  // no current position without synchronous I/O
    *offset = f.fo.CurrentByteOffset.QuadPart;
  } else {
    if (byteOffset->QuadPart < 0) return STATUS_INVALID_PARAMETER;
    *offset = byteOffset->QuadPart;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
  plat::Machine* m = nullptr;
  NTSTATUS status = Enter("ZwCreateFile", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr) return STATUS_INVALID_PARAMETER;
  (void)AllocationSize;
  (void)FileAttributes;
  if (EaBuffer != nullptr || EaLength != 0) return Complete(IoStatusBlock, STATUS_EAS_NOT_SUPPORTED, 0);
  // Names relative to a directory handle are not modelled.
  if (ObjectAttributes->RootDirectory != nullptr) return Complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);
  const ACCESS_MASK access = MapFileAccess(DesiredAccess);
  const bool wantDir = CreateOptions & FILE_DIRECTORY_FILE;
  const bool wantFile = CreateOptions & FILE_NON_DIRECTORY_FILE;
  const bool sync = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  if (CreateDisposition > FILE_OVERWRITE_IF || (wantDir && wantFile) ||
      ((CreateOptions & FILE_SYNCHRONOUS_IO_ALERT) && (CreateOptions & FILE_SYNCHRONOUS_IO_NONALERT)) ||
      (sync && !(access & SYNCHRONIZE)) ||
      (wantDir && CreateDisposition != FILE_OPEN && CreateDisposition != FILE_CREATE &&
       CreateDisposition != FILE_OPEN_IF)) {
    return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
  }

  plat::ResolvedPath where;
  std::u16string_view name = plat::View(ObjectAttributes->ObjectName);
  status = m->files().Resolve(name, &where);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);

  ULONG_PTR information = 0;
  bool create = false, truncate = false;
  switch (CreateDisposition) {
    case FILE_OPEN:
      if (!where.exists) return Complete(IoStatusBlock, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
      information = FILE_OPENED;
      break;
    case FILE_CREATE:
      if (where.exists) return Complete(IoStatusBlock, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
      create = true;
      information = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      create = !where.exists;
      information = where.exists ? FILE_OPENED : FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      if (!where.exists) return Complete(IoStatusBlock, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
      truncate = true;
      information = FILE_OVERWRITTEN;
      break;
    case FILE_OVERWRITE_IF:
      create = !where.exists;
      truncate = where.exists;
      information = where.exists ? FILE_OVERWRITTEN : FILE_CREATED;
      break;
    case FILE_SUPERSEDE:
      create = !where.exists;
      truncate = where.exists;
      information = where.exists ? FILE_SUPERSEDED : FILE_CREATED;
      break;
  }
  if (where.exists && where.directory && (wantFile || truncate))
    return Complete(IoStatusBlock, STATUS_FILE_IS_A_DIRECTORY, 0);
  if (where.exists && !where.directory && wantDir) return Complete(IoStatusBlock, STATUS_NOT_A_DIRECTORY, 0);

  // The request of a user is checked as that user: the system's folder is
  // not theirs to change.
  const bool changes = create || truncate || (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                                                         FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER));
  const bool userChecked = (ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) && ExGetPreviousMode() == UserMode;
  if (userChecked && changes && m->files().IsSystemFolder(where.host))
    return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);

  auto file = std::make_unique<SandboxFile>();
  const bool directory = where.exists ? where.directory : wantDir;
  if (directory) {
    if (create && ::mkdir(where.host.c_str(), 0777) != 0) return Complete(IoStatusBlock, FromErrno(errno), 0);
    file->fd = ::open(where.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    const bool read = access & (FILE_READ_DATA | FILE_EXECUTE);
    const bool write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || truncate;
    // Truncation waits until the file is known to be the sandbox's own.
    int flags = O_CLOEXEC | O_NOFOLLOW | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (create) flags |= O_CREAT | O_EXCL;
    // Resolve() has checked the path; opening its canonical form keeps a
    // link inside the root from being followed anywhere else.
    std::error_code ec;
    std::filesystem::path host = where.exists ? std::filesystem::canonical(where.host, ec) : where.host;
    if (ec) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    // Without O_NONBLOCK a FIFO would hang the open; only regular files are
    // the sandbox's files, so anything else (FIFO, socket, device) is refused.
    struct stat st {};
    if (where.exists && (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
      return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    file->fd = ::open(host.c_str(), flags | O_NONBLOCK, 0666);
    // A file with more names than one may have one outside the root, where
    // what is written here would land: refused as a link out is.
    // The user's check goes by the file, not by the name it was asked by:
    // a second name elsewhere on the disk of a system file is that file.
    const auto refused = [&] {
      if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
      if (st.st_nlink <= 1) return false;
      const auto names = m->files().FindNames(uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_nlink));
      return !names.allInside || (userChecked && changes && names.inSystemFolder);
    };
    if (file->fd >= 0 && refused()) {
      ::close(file->fd);
      return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    }
    if (file->fd >= 0 && truncate && ::ftruncate(file->fd, 0) != 0) {
      const int e = errno;
      ::close(file->fd);
      return Complete(IoStatusBlock, FromErrno(e), 0);
    }
    if (file->fd >= 0) ::fcntl(file->fd, F_SETFL, ::fcntl(file->fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (file->fd < 0) return Complete(IoStatusBlock, FromErrno(errno), 0);

  file->directory = directory;
  file->synchronous = sync;
  file->access = access;
  file->share = ShareAccess;
  file->name = std::u16string(name);
  FILE_OBJECT& fo = file->fo;
  fo.Type = IO_TYPE_FILE;
  fo.Size = sizeof(FILE_OBJECT);
  fo.ReadAccess = (access & FILE_READ_DATA) != 0;
  fo.WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  fo.DeleteAccess = (access & DELETE) != 0;
  fo.SharedRead = (ShareAccess & FILE_SHARE_READ) != 0;
  fo.SharedWrite = (ShareAccess & FILE_SHARE_WRITE) != 0;
  fo.SharedDelete = (ShareAccess & FILE_SHARE_DELETE) != 0;
  fo.FileName.Buffer = file->name.data();
  fo.FileName.Length = static_cast<USHORT>(std::min<size_t>(file->name.size() * 2, 0xFFFC));
  fo.FileName.MaximumLength = fo.FileName.Length;
  fo.CurrentByteOffset.QuadPart = 0;
  fo.FsContext = file.get();

  std::string label = plat::Utf16ToUtf8(file->name);
  SandboxFile* raw = file.release();
  *FileHandle = plat::detail::CreateObjectHandle(
      *m, raw, *IoFileObjectType, access, [](PVOID p) { delete static_cast<SandboxFile*>(p); }, std::move(label));
  return Complete(IoStatusBlock, STATUS_SUCCESS, information);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key) {
  plat::Machine* m = nullptr;
  NTSTATUS status = Enter("ZwReadFile", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  (void)ApcContext;
  (void)Key;
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
  if (Event != nullptr || ApcRoutine != nullptr) return Complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);
  OpenedFile h;
  status = OpenFileHandle(*m, FileHandle, h);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  SandboxFile& f = *h.file;
  if (f.directory) return Complete(IoStatusBlock, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!(f.access & FILE_READ_DATA)) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
  DiskDelay(*m);
  std::lock_guard<std::mutex> lock(f.mutex);
  if (Vanished(f)) return Complete(IoStatusBlock, STATUS_FILE_INVALID, 0);
  int64_t offset = 0;
  status = StartOffset(f, ByteOffset, false, &offset);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  if (Length == 0) return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
  size_t done = 0;
  while (done < Length) {
    ssize_t n = ::pread(f.fd, static_cast<char*>(Buffer) + done, Length - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Complete(IoStatusBlock, FromErrno(errno), 0);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == 0) return Complete(IoStatusBlock, STATUS_END_OF_FILE, 0);
  if (f.synchronous) f.fo.CurrentByteOffset.QuadPart = offset + static_cast<int64_t>(done);
  return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
  plat::Machine* m = nullptr;
  NTSTATUS status = Enter("ZwWriteFile", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  (void)ApcContext;
  (void)Key;
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
  if (Event != nullptr || ApcRoutine != nullptr) return Complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);
  OpenedFile h;
  status = OpenFileHandle(*m, FileHandle, h);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  SandboxFile& f = *h.file;
  if (f.directory) return Complete(IoStatusBlock, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!(f.access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
  DiskDelay(*m);
  std::lock_guard<std::mutex> lock(f.mutex);
  if (Vanished(f)) return Complete(IoStatusBlock, STATUS_FILE_INVALID, 0);
  int64_t offset = 0;
  status = StartOffset(f, ByteOffset, true, &offset);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  {
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return Complete(IoStatusBlock, FromErrno(errno), 0);
    const int64_t end = offset + static_cast<int64_t>(Length);
    const uint64_t growth = end > st.st_size ? static_cast<uint64_t>(end - st.st_size) : 0;
    if (growth > 0 && !m->files().TakeSpace(growth)) return Complete(IoStatusBlock, STATUS_DISK_FULL, 0);
  }
  size_t done = 0;
  while (done < Length) {
    ssize_t n =
        ::pwrite(f.fd, static_cast<const char*>(Buffer) + done, Length - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Complete(IoStatusBlock, n < 0 ? FromErrno(errno) : STATUS_DISK_FULL, done);
    done += static_cast<size_t>(n);
  }
  if (f.synchronous) f.fo.CurrentByteOffset.QuadPart = offset + static_cast<int64_t>(done);
  return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  plat::Machine* m = nullptr;
  NTSTATUS status = Enter("ZwQueryInformationFile", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
  OpenedFile h;
  status = OpenFileHandle(*m, FileHandle, h);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  SandboxFile& f = *h.file;
  std::lock_guard<std::mutex> lock(f.mutex);
  switch (FileInformationClass) {
    case FileStandardInformation: {
      if (Length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      struct stat st{};
      if (::fstat(f.fd, &st) != 0) return Complete(IoStatusBlock, FromErrno(errno), 0);
      FILE_STANDARD_INFORMATION info{};
      const int64_t size = f.directory ? 0 : static_cast<int64_t>(st.st_size);
      info.AllocationSize.QuadPart = (size + 4095) & ~int64_t{4095};
      info.EndOfFile.QuadPart = size;
      info.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      info.DeletePending = FALSE;
      info.Directory = f.directory ? TRUE : FALSE;
      std::memcpy(FileInformation, &info, sizeof info);
      return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
    }
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_POSITION_INFORMATION info{};
      info.CurrentByteOffset = f.fo.CurrentByteOffset;
      std::memcpy(FileInformation, &info, sizeof info);
      return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
    }
    case FileEndOfFileInformation: break;  // set only
  }
  return Complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  plat::Machine* m = nullptr;
  NTSTATUS status = Enter("ZwSetInformationFile", __builtin_return_address(0), &m);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
  OpenedFile h;
  status = OpenFileHandle(*m, FileHandle, h);
  if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status, 0);
  SandboxFile& f = *h.file;
  if (FileInformationClass == FileEndOfFileInformation) {
    if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
    FILE_END_OF_FILE_INFORMATION end;
    std::memcpy(&end, FileInformation, sizeof end);
    if (f.directory) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    if (!(f.access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED, 0);
    if (end.EndOfFile.QuadPart < 0) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
    std::lock_guard<std::mutex> lock(f.mutex);
    if (Vanished(f)) return Complete(IoStatusBlock, STATUS_FILE_INVALID, 0);
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return Complete(IoStatusBlock, FromErrno(errno), 0);
    if (end.EndOfFile.QuadPart > st.st_size &&
        !m->files().TakeSpace(static_cast<uint64_t>(end.EndOfFile.QuadPart - st.st_size)))
      return Complete(IoStatusBlock, STATUS_DISK_FULL, 0);
    if (::ftruncate(f.fd, static_cast<off_t>(end.EndOfFile.QuadPart)) != 0)
      return Complete(IoStatusBlock, FromErrno(errno), 0);
    return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
  }
  if (FileInformationClass != FilePositionInformation) return Complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
  if (Length < sizeof(FILE_POSITION_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
  FILE_POSITION_INFORMATION info;
  std::memcpy(&info, FileInformation, sizeof info);
  if (info.CurrentByteOffset.QuadPart < 0) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER, 0);
  std::lock_guard<std::mutex> lock(f.mutex);
  f.fo.CurrentByteOffset = info.CurrentByteOffset;
  return Complete(IoStatusBlock, STATUS_SUCCESS, 0);
}
