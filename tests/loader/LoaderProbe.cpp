// A program that loads the media libraries the way each loader test asks, in a fresh process, and
// prints what came of it. It is not a test program, so nothing is loaded before its steps run.
//
// Steps, in the order given: "path DIR" (LibraryPath), "name LIB FILE" (LibraryNames), "load LIB",
// "load-decoder", "load-encoder", "report" (per library of the encoder's set: loaded or not and
// the file its version entry point lies in, as the dynamic linker reports it), "objects" (every
// media library in the process), "check" (CheckLibAV of the encoder's set), "call-unbound" (an
// entry point before any load) and "components" (the components made and freed without libraries).
#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLoad.h"
#include "FFLoadTable.h"
#include "FFLog.h"
#include "FFUtilsConvert.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define __SANITIZE_ADDRESS__ 1
#endif
#endif

namespace {

const std::pair<const char*, TLibrary> Names[] = {
    {"avUtil", avUtil},     {"swScale", swScale},   {"swResample", swResample},
    {"avCodec", avCodec},   {"avFormat", avFormat}, {"avFilter", avFilter},
    {"avDevice", avDevice}, {"myUtil", myUtil},     {"libMFX", libMFX},
};

TLibrary LibraryOf(const std::string& AName) {
  for (const auto& [name, lib] : Names)
    if (AName == name)
      return lib;
  std::fprintf(stderr, "unknown library %s\n", AName.c_str());
  std::exit(2);
}

void Report() {
  static const char* const versionFuncs[] = {
      "avutil_version",   "swscale_version",  "swresample_version", "avcodec_version",
      "avformat_version", "avfilter_version", "avdevice_version"};
  for (int lib = avUtil; lib <= avDevice; ++lib) {
    std::string file = "-";
    for (size_t i = 0; i < GEntryPointCount; ++i) {
      if (std::strcmp(GEntryPoints[i].Name, versionFuncs[lib]) != 0)
        continue;
      Dl_info info{};
      if (*GEntryPoints[i].Slot != GEntryPoints[i].Stub &&
          ::dladdr(reinterpret_cast<void*>(*GEntryPoints[i].Slot), &info) && info.dli_fname)
        file = info.dli_fname;
    }
    std::printf("%s loaded=%d file=%s\n", Names[lib].first,
                FFLoader().Loaded(TLibrary(lib)) ? 1 : 0, file.c_str());
  }
}

int PrintObject(struct dl_phdr_info* AInfo, size_t, void*) {
  const char* name = AInfo->dlpi_name;
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  if (std::strncmp(base, "libav", 5) == 0 || std::strncmp(base, "libsw", 5) == 0 ||
      std::strncmp(base, "libpostproc", 11) == 0)
    std::printf("object %s\n", name);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // Unloading really unmaps the libraries, and what they allocated for themselves while loaded
  // then looks leaked: it is theirs, not the loader's.
  __lsan_disable();
#endif
  TFFLoader& loader = FFLoader();
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", step.c_str());
        std::exit(2);
      }
      return std::string(argv[++i]);
    };
    auto result = [&](bool AOk) {
      std::printf("%s %s\n", step.c_str(), AOk ? "ok" : "failed");
      if (!AOk)
        std::printf("error %s\n", loader.LastErrMsg().c_str());
    };
    if (step == "path") {
      loader.SetLibraryPath(next());
    } else if (step == "name") {
      const TLibrary lib = LibraryOf(next());
      loader.SetLibraryName(lib, next());
    } else if (step == "load") {
      result(loader.Load(LibraryOf(next())));
    } else if (step == "load-decoder") {
      result(loader.Load(DecoderLibraries));
    } else if (step == "load-encoder") {
      result(loader.Load(EncoderLibraries));
    } else if (step == "report") {
      Report();
    } else if (step == "objects") {
      ::dl_iterate_phdr(PrintObject, nullptr);
    } else if (step == "check") {
      try {
        loader.CheckLibAV(EncoderLibraries);
        std::printf("check ok\n");
      } catch (const std::exception& e) {
        std::printf("check %s\n", e.what());
      }
    } else if (step == "call-unbound") {
      std::fflush(stdout);
      AVFrame* frame = av_frame_alloc();
      std::printf("returned %p\n", static_cast<void*>(frame));
    } else if (step == "components") {
      {
        TZERararu logger;
        logger.SetLogLevel(llDebug);
        TZIRuvavuv encoder;
        TVAVavuvur decoder;
        TFormatConverter converter;
        std::printf("encoder loaded=%d decoder loaded=%d\n", encoder.AVLibLoaded() ? 1 : 0,
                    decoder.AVLibLoaded() ? 1 : 0);
      }
      std::printf("components ok\n");
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
