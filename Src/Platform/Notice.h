// How the library tells the user something outside the log's normal flow (what a desktop program
// shows in a message box). The hook defaults to writing the notice to the log.
#pragma once

#include <functional>
#include <string>

enum class TNoticeIcon { Information, Warning, Error };

using TUserNoticeHook =
    std::function<void(const std::string& ACaption, const std::string& AText, TNoticeIcon AIcon)>;

// Installs the hook; an empty hook restores the default. Any thread may show a notice; the hook
// runs in the thread that shows it.
void SetUserNoticeHook(TUserNoticeHook AHook);
void ShowUserNotice(const std::string& ACaption, const std::string& AText,
                    TNoticeIcon AIcon = TNoticeIcon::Information);
