#pragma once

#include <QString>

namespace pellory {

// Start with the system on a Linux desktop: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/pellory.desktop, that starts this program
// (hidden when asked). Desktops read it at log-in.
class AutostartEntry {
public:
    // `program`: the absolute path of the executable to start.
    explicit AutostartEntry(QString program);

    // The entry's path for the current user.
    static QString defaultPath();

    // The entry exists and starts something: a file with an Exec line that
    // is not switched off (Hidden=true). An empty or unreadable file counts
    // as absent.
    bool exists() const;
    // Writes the entry (the program quoted, " --minimized" when asked);
    // false when it cannot be written.
    bool enable(bool startMinimized) const;
    // Removes it; true when it is gone (also when there was none).
    bool disable() const;

    // The Exec value for `program`: quoted as the desktop-entry format asks.
    static QString execLine(const QString& program, bool startMinimized);

    void setPathForTest(QString path) { path_ = std::move(path); }
    const QString& path() const { return path_; }

private:
    QString program_;
    QString path_;
};

}  // namespace pellory
