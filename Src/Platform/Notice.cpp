#include "Platform/Notice.h"

#include "FFLog.h"

#include <mutex>

namespace {
std::mutex GLock;
TUserNoticeHook GHook;
} // namespace

void SetUserNoticeHook(TUserNoticeHook AHook) {
  std::lock_guard lock(GLock);
  GHook = std::move(AHook);
}

void ShowUserNotice(const std::string& ACaption, const std::string& AText, TNoticeIcon AIcon) {
  TUserNoticeHook hook;
  {
    std::lock_guard lock(GLock);
    hook = GHook;
  }
  if (hook) {
    hook(ACaption, AText, AIcon);
    return;
  }
  const TLogLevel level = AIcon == TNoticeIcon::Error     ? llError
                          : AIcon == TNoticeIcon::Warning ? llWarning
                                                          : llInfo;
  GlobalLogger()->Log(nullptr, level, "%s: %s", ACaption.c_str(), AText.c_str());
}
