// Running a command from a test: the outside tools that check our output
// (tshark, sox) and our own programs, read through a pipe to the end.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace testsupport {

// Everything left to read on `pipe`.
inline std::string ReadAll(FILE* pipe) {
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  return out;
}

// The standard output of `command` run by the shell; `status`, when given,
// receives its wait status (-1 when it could not be started).
inline std::string Shell(const std::string& command, int* status = nullptr) {
  if (status) *status = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out = ReadAll(pipe);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

}  // namespace testsupport
