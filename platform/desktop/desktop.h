// Stand-ins of the desktop's pieces on Linux: the window is the user's
// browser opened on the local address, a notification is a log line, and
// the login item is an XDG autostart entry, or a systemd user unit where
// there is no desktop session.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/error.h"

namespace quillora::platform::desktop {

// Opens url with "xdg-open" from PATH, run directly (no shell), and waits up
// to `wait` for it; one still running then counts as started and is reaped
// in the background when it leaves. When it cannot be started or fails, the
// URL is printed on standard output for the user to open. The error says why.
base::Status OpenWindow(const std::string& url, std::chrono::milliseconds wait = std::chrono::seconds(5));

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

// Whether this session has an XDG desktop: XDG_CURRENT_DESKTOP,
// XDG_SESSION_DESKTOP or DESKTOP_SESSION is set.
bool HasDesktopSession();

// The systemd user unit folder: $XDG_CONFIG_HOME/systemd/user, else
// $HOME/.config/systemd/user.
std::string SystemdUserDir();
// The text of the user unit "<name>.service" that starts program with
// "-aboot" when the user's service manager starts (ExecStart quoted by the
// unit file rules). program must be an absolute path without control
// characters.
base::Result<std::string> LoginUnitText(const std::string& name, const std::string& program);
// Writes (or rewrites) that unit atomically and enables it: the link
// "default.target.wants/<name>.service" to it, made or mended. Answers the
// unit's path.
base::Result<std::string> InstallLoginUnit(const std::string& name, const std::string& program);

// The login item as kept at each start: in a desktop session the autostart
// entry, else the systemd user unit; the other form, where one is left from
// an earlier start, is removed so that the program never starts twice.
// Answers the path written.
base::Result<std::string> KeepLoginItem(const std::string& name, const std::string& program);

}  // namespace quillora::platform::desktop
