/*
 * Keeps the log-in entry as a single desktop file that is written whole or deleted. filePath() is
 * the one source of its location, so exists(), write() and remove() agree on it, and entryText()
 * builds the content with the program path escaped.
 */
#include "ui/u_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace autostart
{
    namespace
    {
        // One argument of an Exec line: quoted, with the characters that are special inside quotes
        // escaped, then "%" doubled and the value-level backslashes of a desktop entry doubled.
        QString quotedArgument(const QString &argument)
        {
            QString quoted;
            for (const QChar c : argument)
            {
                if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                    quoted += QLatin1Char('\\');
                quoted += c;
            }
            // Backslashes are doubled before line breaks are replaced, or the one in "\n" would be
            // doubled too. A "$" has become "\$" by now and ends as "\\$"; a single backslash ends
            // as four.
            quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
            quoted.replace(QLatin1String("%"), QLatin1String("%%"));
            quoted.replace(QLatin1String("\n"), QLatin1String("\\n"));
            quoted.replace(QLatin1String("\r"), QLatin1String("\\r"));
            return QLatin1Char('"') + quoted + QLatin1Char('"');
        }
    } // namespace

    QString filePath()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QLatin1String("/autostart/Quillfen.desktop");
    }

    bool exists()
    {
        return QFileInfo::exists(filePath());
    }

    QString entryText(const QString &program)
    {
        return QLatin1String("[Desktop Entry]\nType=Application\nName=Quillfen\nExec=") + quotedArgument(program) +
               QLatin1Char('\n');
    }

    void write(const QString &program)
    {
        if (!QFileInfo(program).isFile()) return;
        const QString path = filePath();
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) return;
        // The text goes to a temporary file that replaces the entry only in commit(), so a failed
        // write leaves an earlier entry intact.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(entryText(program).toUtf8());
        if (!file.commit()) return;
        // Set after the commit, when the final file exists under this path.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                        QFileDevice::ReadOther);
    }

    void remove()
    {
        QFile::remove(filePath());
    }
} // namespace autostart
