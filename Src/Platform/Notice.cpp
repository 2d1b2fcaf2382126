/*
 * Sends each user notice to the hook if one is set, else to the sink, else to standard error; both
 * are read under one lock and copied out, so the notice is shown outside the lock.
 */
#include "Platform/Notice.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex GLock;
TUserNoticeHook GHook;
TUserNoticeHook GSink;
} // namespace

void SetUserNoticeHook(TUserNoticeHook AHook) {
  std::lock_guard lock(GLock);
  GHook = std::move(AHook);
}

void SetUserNoticeSink(TUserNoticeHook ASink) {
  std::lock_guard lock(GLock);
  GSink = std::move(ASink);
}

void ShowUserNotice(const std::string& ACaption, const std::string& AText, TNoticeIcon AIcon) {
  TUserNoticeHook hook;
  {
    std::lock_guard lock(GLock);
    // The hook takes precedence over the sink, and the chosen one is copied so a hook may set a
    // new hook without deadlocking.
    hook = GHook ? GHook : GSink;
  }
  if (hook)
    hook(ACaption, AText, AIcon);
  else
    std::fprintf(stderr, "%s: %s\n", ACaption.c_str(), AText.c_str());
}
