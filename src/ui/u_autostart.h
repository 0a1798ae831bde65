#pragma once
// The program's log-in start entry: the XDG autostart file "Quillfen.desktop" in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) + "/autostart/". The entry "exists" when
// that file exists. Writing and removing fail silently.

#include <QString>

namespace autostart
{
    // The full path of the autostart file.
    QString filePath();
    // Whether the autostart file exists.
    bool exists();
    // Writes the entry that starts `program` at log-in (mode 0644); nothing when `program` is not
    // an existing file.
    void write(const QString &program);
    // Removes the entry.
    void remove();
    // The file's text for `program`.
    QString entryText(const QString &program);
} // namespace autostart
