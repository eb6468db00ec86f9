// Stand-ins of the desktop's pieces on Linux: the window is the user's
// browser opened on the local address, a notification is a log line, and
// the login item is an XDG autostart entry.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace quillora::platform::desktop {

// Opens url with "xdg-open" from PATH, run directly (no shell), and waits up
// to a few seconds for it. When it cannot be started or fails, the URL is
// printed on standard output for the user to open. The error says why.
base::Status OpenWindow(const std::string& url);

// A notification: one line "notification: <title>: <text>" in the plain log.
void Notify(const std::string& title, const std::string& text);

// The autostart folder: $XDG_CONFIG_HOME/autostart, else
// $HOME/.config/autostart.
std::string AutostartDir();
// Writes (or rewrites) "<name>.desktop" in the autostart folder so that the
// desktop starts program with "-aboot" at login; written atomically.
// Answers the entry's path.
base::Result<std::string> InstallLoginItem(const std::string& name, const std::string& program);
// The text of that entry (Exec quoted by the desktop entry rules).
std::string LoginItemText(const std::string& name, const std::string& program);

}  // namespace quillora::platform::desktop
