#include "testseam.h"

namespace plat {

namespace {

// Seams list themselves while the images start (one thread) and leave while
// they unload; the runner walks the list between tests.
constinit TestSeamBase* g_pFirstSeam = nullptr;

}  // namespace

TestSeamBase::TestSeamBase(const char* name) : m_pName(name), m_pNext(g_pFirstSeam) { g_pFirstSeam = this; }

TestSeamBase::~TestSeamBase() {
  for (TestSeamBase** link = &g_pFirstSeam; *link != nullptr; link = &(*link)->m_pNext) {
    if (*link == this) {
      *link = m_pNext;
      return;
    }
  }
}

void ForEachTestSeam(void (*visit)(TestSeamBase& seam, void* context), void* context) {
  for (TestSeamBase* seam = g_pFirstSeam; seam != nullptr; seam = seam->m_pNext) visit(*seam, context);
}

}  // namespace plat
