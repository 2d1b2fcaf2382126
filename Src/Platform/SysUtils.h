// Basic object model, exceptions and checked text formatting shared by every unit.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#define FF_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// printf-style formatting into a std::string; the compiler checks the arguments against the format.
std::string Format(const char* AFormat, ...) FF_PRINTF_FORMAT(1, 2);
std::string FormatV(const char* AFormat, va_list AArgs) FF_PRINTF_FORMAT(1, 0);
// A floating number as "%f" writes it in the "C" locale (six decimals after a point), whatever
// the locale of the process or thread: for numbers in texts that the libraries parse.
std::string FormatFloatC(double AValue);

// While an instance lives, the calling thread reads and writes numbers in the "C" notation; the
// rest of its locale stays as it was. The libraries parse the numbers of option and filter texts
// with the thread's locale, which a desktop application may have set to a decimal comma.
class TCNumericScope {
public:
  TCNumericScope();
  ~TCNumericScope();
  TCNumericScope(const TCNumericScope&) = delete;
  TCNumericScope& operator=(const TCNumericScope&) = delete;

private:
  void* FPrevious = nullptr; // locale_t
  void* FNumericC = nullptr; // locale_t
};

// Runs a function when the scope ends, unless dismissed first.
template <typename TFunc> class TScopeGuard {
public:
  explicit TScopeGuard(TFunc AFunc) : FFunc(std::move(AFunc)) {}
  ~TScopeGuard() {
    if (FActive)
      FFunc();
  }
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  void Dismiss() { FActive = false; }

private:
  TFunc FFunc;
  bool FActive = true;
};

// Root of the objects that can send log lines: every sender has a class name.
class TObject {
public:
  // Tells the object-gone hook (the logger forgets this sender of queued lines).
  virtual ~TObject();
  virtual std::string_view ClassName() const { return "TObject"; }
  // The object whose name stands in the log prefix instead of this one (a task names its encoder).
  virtual const TObject* LogParent() const { return nullptr; }
  // The task this object's log lines belong to (FFLogTask.h); 0 for none.
  virtual uint64_t LogTask() const { return 0; }
};

// An object with a name, as placed on a form or created by a program.
class TComponent : public TObject {
public:
  std::string_view ClassName() const override { return "TComponent"; }
  const std::string& Name() const { return FName; }
  void SetName(std::string AName) { FName = std::move(AName); }

private:
  std::string FName;
};

// Called as any TObject is destroyed, in the destroying thread; one process-wide hook (the
// logger's). Any thread.
using TObjectGoneHook = void (*)(const TObject* AObject);
void SetObjectGoneHook(TObjectGoneHook AHook);

class Exception : public std::exception {
public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  const std::string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }
  virtual std::string_view ClassName() const { return "Exception"; }

private:
  std::string FMessage;
};

// A text that should have been a number.
class EConvertError : public Exception {
public:
  using Exception::Exception;
  std::string_view ClassName() const override { return "EConvertError"; }
};

// A broken internal rule: a programming error of the caller.
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
  std::string_view ClassName() const override { return "EAssertionFailed"; }
};

// Throws EAssertionFailed with the message and the place when ACondition is false.
void Assert(bool ACondition, const char* AMessage, const char* AFile, int ALine);
#define FF_ASSERT(cond, msg) Assert(static_cast<bool>(cond), msg, __FILE__, __LINE__)

// Reads a decimal (or 0x hexadecimal) integer; a leading zero is still decimal ("010" is 10).
// EConvertError "'%s' is not a valid integer value" otherwise. Any thread.
int StrToInt(const std::string& AText);
