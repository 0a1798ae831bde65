/*
 * Sends each dialog call one of two ways, decided by the global g_script, which the Script
 * constructor sets and its destructor clears. With a script, scripted() records the call and takes
 * the next answer; otherwise a Qt box or chooser runs and blocks until it is closed. Nothing locks
 * the pointer or the queues, so scripts and calls belong on one thread.
 */
#include "ui/u_dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QApplication>
#include <QMessageBox>

namespace dialogs
{
    namespace
    {
        Script *g_script = nullptr;

        // Box texts keep "\r" as the line break the user sees.
        QString boxText(const QString &text)
        {
            QString result = text;
            // The pair goes first: replacing single "\r" first would turn "a\r\nb" into "a\n\nb",
            // two breaks instead of one.
            result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
            return result;
        }

        QVariant scripted(Kind kind, const QString &text, const QString &start = {})
        {
            // Needs a living script. The call is recorded before the queue is looked at, so
            // unanswered calls show up too; the invalid QVariant returned for them converts to
            // false or an empty text.
            g_script->calls.push_back({kind, text, start});
            if (g_script->answers.empty()) return {};
            QVariant value = g_script->answers.front();
            g_script->answers.pop_front();
            return value;
        }

        void box(QMessageBox::Icon icon, QWidget *parent, const QString &text)
        {
            QMessageBox message(icon, QApplication::applicationDisplayName(), boxText(text), QMessageBox::Ok, parent);
            message.exec();
        }
    } // namespace

    Script::Script()
    {
        // A second script created while one lives would take over the pointer, and its end would
        // clear it, leaving the first without effect.
        g_script = this;
    }
    Script::~Script()
    {
        g_script = nullptr;
    }

    std::vector<Call> Script::takeCalls()
    {
        std::vector<Call> result;
        result.swap(calls);
        return result;
    }

    void error(QWidget *parent, const QString &text)
    {
        if (g_script)
        {
            // The result is dropped, but the call still uses up an answer: with only `true`
            // queued, an error box followed by a question leaves the question with No.
            scripted(Kind::Error, text);
            return;
        }
        box(QMessageBox::Critical, parent, text);
    }

    void information(QWidget *parent, const QString &text)
    {
        if (g_script)
        {
            scripted(Kind::Information, text);
            return;
        }
        box(QMessageBox::Information, parent, text);
    }

    bool question(QWidget *parent, const QString &text)
    {
        if (g_script) return scripted(Kind::Question, text).toBool();
        QMessageBox message(QMessageBox::Question, QApplication::applicationDisplayName(), boxText(text),
                            QMessageBox::Yes | QMessageBox::No, parent);
        // Enter confirms; Escape counts as No, the only button with a negative role.
        message.setDefaultButton(QMessageBox::Yes);
        return message.exec() == QMessageBox::Yes;
    }

    QString existingDirectory(QWidget *parent, const QString &caption, const QString &start)
    {
        if (g_script) return scripted(Kind::ExistingDirectory, caption, start).toString();
        return QFileDialog::getExistingDirectory(parent, caption, start);
    }

    QString openFileName(QWidget *parent, const QString &caption, const QString &start, const QString &filter)
    {
        if (g_script) return scripted(Kind::OpenFileName, caption, start).toString();
        return QFileDialog::getOpenFileName(parent, caption, start, filter);
    }

    QString saveFileName(QWidget *parent, const QString &caption, const QString &start, const QString &filter,
                         const QString &defaultSuffix)
    {
        if (g_script) return scripted(Kind::SaveFileName, caption, start).toString();
        // A chooser object is needed because the static getSaveFileName() takes no default suffix.
        // A scripted name above is returned as it stands, without the suffix.
        QFileDialog chooser(parent, caption, start, filter);
        chooser.setAcceptMode(QFileDialog::AcceptSave);
        chooser.setOption(QFileDialog::DontConfirmOverwrite);
        chooser.setDefaultSuffix(defaultSuffix);
        if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return {};
        return chooser.selectedFiles().constFirst();
    }

    bool openUrl(const QUrl &url)
    {
        if (g_script)
        {
            const QVariant answer = scripted(Kind::OpenUrl, url.toString());
            // A scripted answer decides; without one the address still goes to Qt, so a test can
            // catch it with QDesktopServices::setUrlHandler.
            if (answer.isValid()) return answer.toBool();
        }
        return QDesktopServices::openUrl(url);
    }
} // namespace dialogs
