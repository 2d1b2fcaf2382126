// Linked into every test program: the media libraries are loaded from the system before anything
// else of the program runs (its static objects and main included), so no test has to.
#include "FFLoad.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Before the default-priority constructors: those may already use the libraries. The logger is
// left alone here (its own objects may not be constructed yet); it installs its library callback
// itself when it is made, which happens after this.
__attribute__((constructor(101))) void LoadMediaLibraries() {
  TFFLoader& loader = FFLoader();
  loader.SetInstallLogger(false);
  const bool loaded = loader.Load(EncoderLibraries);
  loader.SetInstallLogger(true);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
    std::exit(1);
  }
}

} // namespace
