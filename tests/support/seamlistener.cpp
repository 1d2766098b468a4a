/*
 * Walks the test seams with one callback iterator, either to list those away from their built-in
 * or to fail the test and reset them.
 */
#include "seamlistener.h"

#include "testseam.h"

namespace kttest {

std::vector<std::string> SeamsAwayFromBuiltIn() {
  std::vector<std::string> names;
  plat::ForEachTestSeam(
      [](plat::TestSeamBase& seam, void* context) {
        // The lambda captures nothing, so `names` reaches it through `context`.
        if (!seam.IsBuiltIn()) static_cast<std::vector<std::string>*>(context)->push_back(seam.Name());
      },
      &names);
  return names;
}

void SeamListener::OnTestEnd(const testing::TestInfo&) {
  plat::ForEachTestSeam(
      [](plat::TestSeamBase& seam, void*) {
        if (seam.IsBuiltIn()) return;
        // Non-fatal, so the reset below still runs.
        ADD_FAILURE() << "the test left seam " << seam.Name()
                      << " installed: an Install's restorer must end with the test";
        seam.Reset();
      },
      nullptr);
}

}  // namespace kttest
