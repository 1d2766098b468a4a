#include "debuglog.h"

#include <cstdarg>
#include <cstdio>

#include "ex.h"
#include "machine.h"
#include "rtl.h"
#include "scheduler.h"

namespace plat {

DebugLog::DebugLog(Machine& machine) : machine_(machine) {}

void DebugLog::Teardown(std::vector<std::string>& problems) { (void)problems; }

void DebugLog::Add(int64_t time, std::string context, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (echo_) {
    std::fprintf(stderr, "[%lld.%07lld %s] %s", static_cast<long long>(time / 10000000),
                 static_cast<long long>(time % 10000000), context.c_str(), text.c_str());
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  }
  lines_.push_back(DebugLine{time, std::move(context), std::move(text)});
}

std::string DebugLog::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto& l : lines_) all += l.text;
  return all;
}

std::vector<DebugLine> DebugLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool DebugLog::Contains(std::string_view text) const { return Text().find(text) != std::string::npos; }

void DebugLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void DebugLog::SetEcho(bool echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = echo;
}

bool DebugLog::Echo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return echo_;
}

}  // namespace plat

ULONG DbgPrint(PCSTR Format, ...) {
  plat::Machine& m = plat::Machine::Require();
  va_list ap;
  va_start(ap, Format);
  std::string text = plat::FormatA(Format, ap);
  va_end(ap);
  m.debugLog().Add(m.Now(), m.scheduler().DescribeCurrent(), std::move(text));
  return STATUS_SUCCESS;
}
