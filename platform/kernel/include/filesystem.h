// FileSystem: the sandbox root that NT paths map into.
//
// One folder per machine: stateDir/root, or a fresh temporary folder removed
// at teardown when the machine has no state folder. NT paths map as
//   \SystemRoot\...                    -> root/WINDOWS/...
//   \??\C:\...  \DosDevices\C:\...  \GLOBAL??\C:\...  -> root/...
// Each component is looked up case-insensitively (an exact match first);
// new files keep the case they are given.
//
// Refused names (nothing outside the root can be reached):
//   relative paths, "." or ".." components      STATUS_OBJECT_PATH_SYNTAX_BAD
//   a symbolic link leading outside the root     STATUS_ACCESS_DENIED
//   empty components, characters not allowed in names (control characters,
//   < > : " / | ? *), components over 255 chars  STATUS_OBJECT_NAME_INVALID
//   other devices or drives (\Device\..., \??\D:\) STATUS_OBJECT_PATH_NOT_FOUND
// and, at ZwCreateFile:
//   a file with a hard link outside the root       STATUS_ACCESS_DENIED
//   a user's request (OBJ_FORCE_ACCESS_CHECK while
//   ExGetPreviousMode is UserMode) to write, create,
//   replace or delete in the system folder          STATUS_ACCESS_DENIED
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"

namespace plat {

class Machine;

struct ResolvedPath {
  std::filesystem::path host;  // inside the root
  bool exists = false;
  bool directory = false;
};

class FileSystem {
 public:
  explicit FileSystem(Machine& machine);
  ~FileSystem();
  void Teardown(std::vector<std::string>& problems);

  const std::filesystem::path& root() const { return root_; }
  bool IsTemporary() const { return temporary_; }

  // Maps an NT path into the root (see above for the statuses).
  NTSTATUS Resolve(std::u16string_view ntPath, ResolvedPath* out) const;

  // Whether `host` (a path Resolve gave) is in the system folder, root/WINDOWS,
  // the machine's own files, which only the kernel's own requests may
  // change; links inside the root are followed to where they lead.
  bool IsSystemFolder(const std::filesystem::path& host) const;
  // What one walk of the root finds of the names of the file (device,
  // inode), which has `links` names. Not all of them below the root: a hard
  // link to an outside file is a way out of it. One in the system folder: a
  // hard link elsewhere on the disk is another way to the machine's own
  // files. A walk that fails finds neither all names nor grants anything.
  struct FileNames {
    bool allInside = false;
    bool inSystemFolder = false;
  };
  FileNames FindNames(uint64_t device, uint64_t inode, uint64_t links) const;

  // For tests and the host: files by their path below the root, '/'-separated
  // as on the host ("WINDOWS/KT540.ini"). Parent folders are created.
  bool PutFile(std::string_view relative, std::string_view contents) const;
  std::optional<std::string> GetFile(std::string_view relative) const;

  // The disk as tests make it misbehave. A full disk: writes that would
  // grow the files by more than the bytes left fail with STATUS_DISK_FULL
  // and write nothing (std::nullopt: as much room as the host has). A slow
  // disk: every ZwReadFile and ZwWriteFile first waits `delay` (100 ns
  // units) on the virtual clock, as a caller at PASSIVE_LEVEL would.
  void SetFreeBytes(std::optional<uint64_t> bytes);
  std::optional<uint64_t> FreeBytes() const;
  // Takes `bytes` of growth from the room left; false (nothing taken) when
  // it does not fit.
  bool TakeSpace(uint64_t bytes);
  void SetIoDelay(LONGLONG delay) { ioDelay_ = delay; }
  LONGLONG IoDelay() const { return ioDelay_; }
  // Removes a file below the root while handles to it may be open, as a
  // user deleting it or a volume losing it: reads and writes through those
  // handles then fail with STATUS_FILE_INVALID. False when it was not there.
  bool RemoveFile(std::string_view relative) const;

 private:
  Machine& machine_;
  std::filesystem::path root_;
  std::string canonicalRoot_;
  bool temporary_ = false;
  std::atomic<int64_t> freeBytes_{-1};  // -1: unlimited
  std::atomic<LONGLONG> ioDelay_{0};
};

}  // namespace plat
