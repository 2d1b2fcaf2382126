// Common base of the encoder, decoder and logger components.
#pragma once

#include "Platform/FPUMask.h"
#include "Platform/SysUtils.h"

#include <atomic>
#include <cstdint>

// The engine's fatal error: raised where a command-line transcoder would end the program, caught
// once at the task's thread boundary.
class FFmpegException : public Exception {
public:
  using Exception::Exception;
  std::string_view ClassName() const override { return "FFmpegException"; }
};

// Thread rules: the time-outs may be set from any thread; readers see the latest value.
class TFFBaseComponent : public TComponent {
public:
  static constexpr int32_t DefaultTimeoutMs = 30000;

  std::string_view ClassName() const override { return "TFFBaseComponent"; }

  int32_t ReadTimeout() const { return FReadTimeout.load(); }
  int32_t WriteTimeout() const { return FWriteTimeout.load(); }
  // Milliseconds a blocking read or write of the media libraries may take before it is broken off.
  virtual void SetReadTimeout(int32_t AValue) { FReadTimeout.store(AValue); }
  virtual void SetWriteTimeout(int32_t AValue) { FWriteTimeout.store(AValue); }

  // Process-wide, counted masking of floating-point exceptions.
  static void DisableFPUExceptions() { ::DisableFPUExceptions(); }
  static void RestoreFPUExceptions() { ::RestoreFPUExceptions(); }
  static bool FPUExceptionsDisabled() { return ::FPUExceptionsDisabled(); }

protected:
  std::atomic<int32_t> FReadTimeout{DefaultTimeoutMs};
  std::atomic<int32_t> FWriteTimeout{DefaultTimeoutMs};
};
