#pragma once
// Every message box, file or folder chooser and opened address of the control panel goes through
// here, so that tests can answer them without a person: while a `dialogs::Script` is alive, calls are
// recorded and answered from its queue instead of being shown. Without one, Qt's standard dialogs run.

#include <deque>
#include <vector>

#include <QString>
#include <QUrl>
#include <QVariant>

class QWidget;

namespace dialogs
{
    // Modal box with the error symbol and one OK button; "\r" in the text shows as a line break.
    void error(QWidget *parent, const QString &text);
    // Modal box with the information symbol and one OK button.
    void information(QWidget *parent, const QString &text);
    // Modal box with the question symbol and the buttons Yes and No; true for Yes.
    bool question(QWidget *parent, const QString &text);

    // Choosers; an empty text when the user cancels.
    QString existingDirectory(QWidget *parent, const QString &caption, const QString &start);
    QString openFileName(QWidget *parent, const QString &caption, const QString &start, const QString &filter);
    // Asks no question when the file exists; `defaultSuffix` is added to a name without one.
    QString saveFileName(QWidget *parent, const QString &caption, const QString &start, const QString &filter,
                         const QString &defaultSuffix);

    // Opens a web address in the browser or a folder in the file manager; false when that failed.
    bool openUrl(const QUrl &url);

    enum class Kind
    {
        Error,
        Information,
        Question,
        ExistingDirectory,
        OpenFileName,
        SaveFileName,
        OpenUrl,
    };

    struct Call
    {
        Kind kind;
        QString text;  // the box's text, the chooser's caption or the address
        QString start; // where a chooser starts
    };

    // A test's script: while it lives, every call above is recorded and answered from the queue of
    // answers (a bool for a question, a text for a chooser, a bool for openUrl). A call finding the
    // queue empty gets No, an empty text, or false. Scripts do not nest.
    class Script
    {
    public:
        Script();
        ~Script();
        Script(const Script &) = delete;
        Script &operator=(const Script &) = delete;

        void answer(const QVariant &value) { answers.push_back(value); }
        // Calls so far, oldest first; each is handed out once.
        std::vector<Call> takeCalls();

        std::deque<QVariant> answers;
        std::vector<Call> calls;
    };
} // namespace dialogs
