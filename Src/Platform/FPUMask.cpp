#include "Platform/FPUMask.h"

#include <cfenv>
#include <mutex>

namespace {

std::mutex GLock;
int GCount = 0;
// The exceptions that were enabled when the library was loaded.
const int GSavedEnabled = fegetexcept();

} // namespace

void DisableFPUExceptions() {
  std::lock_guard lock(GLock);
  if (++GCount == 1) {
    // Masks the SSE and (on x86) the x87 exceptions alike.
    fedisableexcept(FE_ALL_EXCEPT);
  }
}

void RestoreFPUExceptions() {
  std::lock_guard lock(GLock);
  if (GCount > 0 && --GCount == 0) {
    fedisableexcept(FE_ALL_EXCEPT);
    if (GSavedEnabled > 0)
      feenableexcept(GSavedEnabled);
  }
}

bool FPUExceptionsDisabled() {
  std::lock_guard lock(GLock);
  return GCount > 0;
}
