// How the library tells the user something outside the log's normal flow (what a desktop program
// shows in a message box). Without a hook a notice goes to the sink: standard error until the
// logger installs itself there (which it does when it first runs), the log from then on.
#pragma once

#include <functional>
#include <string>

enum class TNoticeIcon { Information, Warning, Error };

using TUserNoticeHook =
    std::function<void(const std::string& ACaption, const std::string& AText, TNoticeIcon AIcon)>;

// Installs the hook; an empty hook restores the default. Any thread may show a notice; the hook
// runs in the thread that shows it.
void SetUserNoticeHook(TUserNoticeHook AHook);
// Installs where notices go when no hook is set; an empty sink restores standard error. Any thread.
void SetUserNoticeSink(TUserNoticeHook ASink);
void ShowUserNotice(const std::string& ACaption, const std::string& AText,
                    TNoticeIcon AIcon = TNoticeIcon::Information);
