/*
 * Runs the update check inside a dialog and reports it in a log and a progress bar. Activating the
 * window starts a full run: fetch the build number, compare it with fbuild, show the change notes,
 * download the installer, verify its signature and start it, or leave it saved. UpdateAvailable
 * takes the same path but stops after the comparison. Events are processed in the middle of a run,
 * so fupdating keeps a second run out and turns a request to close into m_closePending, which the
 * end of the run carries out.
 */
#include "ui/u_update.h"

#include <ctime>
#include <exception>
#include <thread>

#include <sys/stat.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStringConverter>
#include <QStringList>
#include <QDir>
#include <QVBoxLayout>

#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "ui/u_dialogs.h"

namespace
{
    QString Q(const std::string &text)
    {
        return QString::fromStdString(text);
    }

    std::string WithSlash(std::string folder)
    {
        if (folder.empty() || folder.back() != '/') folder += '/';
        return folder;
    }

    std::string FileNamePart(const std::string &path)
    {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // strftime("%X") of now, the update log's time stamp.
    QString TimeText()
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[64];
        const std::size_t length = std::strftime(text, sizeof text, "%X", &local);
        return QString::fromLocal8Bit(text, static_cast<qsizetype>(length));
    }

    // Reads a text file into lines: a byte-order mark selects the encoding, UTF-8 otherwise. A file
    // that cannot be opened is tried 10 times 2 ms apart, in at most 5 such series; empty when that
    // never succeeds. A line break at the very end starts no further line.
    QStringList ReadLines(const QString &path)
    {
        QFile file(path);
        bool opened = false;
        // At worst this makes 50 attempts with 2 ms after each, so the calling thread is held for
        // about 100 ms before the empty list is returned.
        for (int series = 0; series < 5 && !opened; ++series)
            for (int attempt = 0; attempt < 10 && !opened; ++attempt)
            {
                opened = file.open(QIODevice::ReadOnly);
                if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        if (!opened) return {};
        const QByteArray bytes = file.readAll();
        const auto encoding = QStringConverter::encodingForData(bytes);
        QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
        QString text = decoder.decode(bytes);
        if (text.isEmpty()) return {};
        // Only one closing line break is dropped, so blank lines before it survive. "a\r\nb\r\n"
        // loses its last "\n", splits into "a\r" and "b\r", and the loop turns these into "a" and
        // "b".
        if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
        QStringList lines = text.split(QLatin1Char('\n'));
        for (QString &line : lines)
            if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        return lines;
    }
} // namespace

TF_Update::TF_Update(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("f_update"));
    setWindowTitle(QStringLiteral("Internet Update") + QStringLiteral(" [02102009]"));

    fbuild = ProgramBuild();
    fmainpath = GetMainpath();
    ftempfolder = WithSlash(QDir::tempPath().toStdString());
    m_publicKey = UpdatePublicKey();
    // A replaceable callable. The detached process outlives this program, which InstallUpdate asks
    // to quit as soon as the start succeeds.
    startInstaller = [](const QString &program) { return QProcess::startDetached(program, {}); };

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setAccessibleName(QStringLiteral("Progress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(true);
    m_progress->setAlignment(Qt::AlignCenter);
    SetCaption(QString());

    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("updateLog"));
    m_log->setAccessibleName(QStringLiteral("Update Log"));
    m_log->setReadOnly(true);
    m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setMinimumSize(420, 200);

    m_close = new QPushButton(QStringLiteral("&Close"), this);
    m_close->setObjectName(QStringLiteral("close"));
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &TF_Update::reject);

    auto *buttons = new QVBoxLayout;
    buttons->addWidget(m_close);
    buttons->addStretch();
    auto *body = new QHBoxLayout;
    body->addWidget(m_log, 1);
    body->addLayout(buttons);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_progress);
    layout->addLayout(body, 1);
    layout->setSizeConstraint(QLayout::SetFixedSize); // a fixed-size dialog that still fits its font

    // The client reports through these callbacks while RunUpdateCheck is still waiting for it.
    // Three of them process events, directly or through their defaults, so clicks and activations
    // can reach the dialog during a run.
    m_client.log = [this](const std::string &line) { AddToUpdateLog(Q(line)); };
    m_client.clearLog = [this] { ClearLog(); };
    m_client.progress = [this](std::int64_t total, std::int64_t received) { DownloadProgress(total, received); };
    m_client.pump = [] { QCoreApplication::processEvents(); };
}

TF_Update::~TF_Update() = default;

void TF_Update::SetCaption(const QString &caption)
{
    QString format = caption;
    format.replace(QLatin1Char('%'), QStringLiteral("%%")); // the bar reads "%" as a placeholder
    m_progress->setFormat(format);
    // The bar is announced by what it shows (a step, an error, the bytes received), not as "Progress".
    m_progress->setAccessibleName(caption.isEmpty() ? QStringLiteral("Progress") : caption);
}

void TF_Update::ClearLog()
{
    m_log->clear();
}

void TF_Update::AddToUpdateLog(const QString &text, bool addDatetime, bool scrollToBottom, bool allowProcessMessages,
                               bool updateCaption)
{
    m_log->appendPlainText(addDatetime ? TimeText() + QStringLiteral("> ") + text : text);
    if (scrollToBottom) m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
    if (updateCaption) SetCaption(text);
    if (allowProcessMessages) QCoreApplication::processEvents();
}

void TF_Update::DownloadProgress(std::int64_t total, std::int64_t received)
{
    // The bar counts in int; large files are shown in units that fit.
    int shift = 0;
    // Total and received are shifted alike, which keeps their ratio. For 6442450944 bytes one
    // shift gives 3221225472, still above 2147483647; the second gives 1610612736, so the bar
    // counts in units of 4 bytes. The caption keeps the unshifted sizes.
    while ((total >> shift) > INT32_MAX)
        ++shift;
    m_progress->setRange(0, static_cast<int>(total >> shift));
    m_progress->setValue(static_cast<int>(received >> shift));
    SetCaption(Q(SizeText(received) + " of " + SizeText(total)));
    QCoreApplication::processEvents();
}

// While the box is open m_boxesOpen is above zero, and m_boxClosed then measures the time since it
// closed. event() needs both to tell the window's return from a box apart from the operator's
// return.
void TF_Update::Information(const QString &text)
{
    ++m_boxesOpen;
    dialogs::information(this, text);
    --m_boxesOpen;
    m_boxClosed.start();
}

bool TF_Update::Question(const QString &text)
{
    ++m_boxesOpen;
    const bool yes = dialogs::question(this, text);
    --m_boxesOpen;
    m_boxClosed.start();
    return yes;
}

// Runs the check to its end before returning. fcheckforupdates makes RunUpdateCheck stop after
// comparing the builds, so nothing is downloaded for installing and no box opens. While another
// run is active the answer is false.
bool TF_Update::UpdateAvailable()
{
    if (fupdating) return false;
    fcheckforupdates = true;
    RunUpdateCheck();
    return fupdateavailable;
}

void TF_Update::RunUpdateCheck()
{
    if (fupdating || falreadyupdated) return;
    fupdating = true;
    fupdateavailable = false;
    m_progress->setValue(0);
    ClearLog();
    // Exceptions must not leave this function: the lines after the handlers disconnect the client
    // and clear fupdating, and with fupdating left set the dialog would refuse to close and to
    // check again.
    try
    {
        AddToUpdateLog(QStringLiteral("Checking updates on %1:%2..").arg(Q(m_client.host)).arg(m_client.port));
        std::int32_t build = 0;
        if (!m_client.RetrieveBuild(finstallerfile, build, false))
            AddToUpdateLog(QStringLiteral("Failed to retrieve build number."));
        else
        {
            // Only a higher build counts: with fbuild 120, build 121 is an update and 120 is not.
            fupdateavailable = fbuild < build;
            AddToUpdateLog((fupdateavailable ? QStringLiteral("Update available (b%1).")
                                             : QStringLiteral("No update available (b%1)."))
                               .arg(build));
            // Stays true when there is nothing to install, so the bar still ends full; only a
            // failed re-connect leaves it as it was.
            bool reachable = true;
            if (!fcheckforupdates && fupdateavailable)
            {
                QCoreApplication::processEvents();
                // Only a check that the server is still there; the next request closes it.
                reachable = m_client.ConnectToServer(false);
                if (!reachable)
                    AddToUpdateLog(QStringLiteral("Failed to re-connect."));
                else
                {
                    ShowChangeNotes();
                    InstallUpdate();
                }
            }
            if (reachable)
            {
                // A download may have set the range to a byte count, in which 100 would look
                // almost empty, so the range is restored before the value.
                m_progress->setRange(0, 100);
                m_progress->setValue(100);
            }
        }
    }
    catch (const std::exception &error)
    {
        // A broken connection or an unwritable file ends the check; the operator sees why.
        AddToUpdateLog(QString::fromStdString(error.what()));
        DebugLogException(std::current_exception());
    }
    catch (...)
    {
        DebugLogException(std::current_exception());
    }
    m_client.DisConnect();
    // fupdating is cleared before the pending close, since closeEvent ignores a close while it is
    // set. m_closePending is cleared as well, or the next run would close the dialog unasked.
    fupdating = false;
    if (m_closePending)
    {
        m_closePending = false;
        QDialog::reject();
    }
}

void TF_Update::ShowChangeNotes()
{
    try
    {
        std::string notes;
        if (!m_client.DownloadFile(fappnotesfile, ftempfolder, notes, true, false)) return;
        const QString path = Q(notes);
        if (!QFile::exists(path)) return;
        QStringList lines = ReadLines(path);
        // Notes of a single line are not shown. The temporary file is removed in either case,
        // after the box has closed.
        if (lines.size() > 1)
        {
            AddToUpdateLog(QStringLiteral("Change notes downloaded."));
            Information(lines.join(QLatin1Char('\n')));
        }
        lines.clear();
        QFile::remove(path);
    }
    catch (...)
    {
        // The change notes are optional: whatever goes wrong with them, the update goes on.
    }
}

// The installer is downloaded into the program's folder and made executable for its owner before
// the decision to start it. Every way out after the download either asks the program to quit, once
// the installer has started, or goes through SaveOnly, which tells the operator where the file is.
void TF_Update::InstallUpdate()
{
    std::string installer;
    if (!m_client.DownloadFile(finstallerfile, fmainpath, installer, false, true))
    {
        AddToUpdateLog(QStringLiteral("Failed to download update."));
        return;
    }
    AddToUpdateLog(QStringLiteral("Update Downloaded."));
    ::chmod(installer.c_str(), 0700);
    std::string folder = fmainpath;
    // Drops the closing slash for the message only; the root folder "/" stays as it is.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const QString name = Q(FileNamePart(installer));

    if (!fruninstaller) return SaveOnly(Q(folder));
    if (!InstallerVerified(installer))
    {
        AddToUpdateLog(QStringLiteral("Update could not be verified."));
        return SaveOnly(Q(folder));
    }
    // The question comes after the verification, so the operator is not asked about an installer
    // that failed it. With frunconfirmation off the installer starts without asking.
    if (frunconfirmation && !Question(QStringLiteral("Run ") + name + QStringLiteral(" now?")))
        return SaveOnly(Q(folder));
    if (!startInstaller || !startInstaller(Q(installer)))
    {
        AddToUpdateLog(QStringLiteral("Failed to start ") + name + QStringLiteral("."));
        return SaveOnly(Q(folder));
    }
    emit quitRequested();
}

void TF_Update::SaveOnly(const QString &folder)
{
    AddToUpdateLog(QStringLiteral("Update saved to ") + folder);
    Information(QStringLiteral("Update saved to\r") + folder);
}

bool TF_Update::InstallerVerified(const std::string &installer)
{
    // Without a public key no signature is fetched, and the installer is saved instead of started.
    if (m_publicKey.empty()) return false;
    // An old signature must never vouch for a new file: it goes before the new one is asked for.
    const std::string signature = installer + ".sig";
    ::unlink(signature.c_str());
    // A failed or throwing download of the signature counts as not verified, as does any result
    // other than Valid. Catching here lets InstallUpdate still report the saved file instead of
    // ending the whole run.
    try
    {
        std::string fetched;
        if (!m_client.DownloadFile(finstallerfile + ".sig", fmainpath, fetched, true, true)) return false;
        return VerifyDetachedSignature(installer, fetched, m_publicKey) == TSignatureCheck::Valid;
    }
    catch (const std::exception &)
    {
        return false;
    }
}

bool TF_Update::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
    {
        // The closing of the check's own message boxes gives the window back; that is no return of
        // the operator, so one showing runs one check.
        const bool ownBox = m_boxesOpen > 0 || (m_boxClosed.isValid() && m_boxClosed.elapsed() < 1000);
        // A closed box excuses one activation only. If the last box closed 200 ms ago, its
        // activation can arrive when fupdating is already false and is skipped here; the next one
        // counts as the operator's return and starts a run.
        m_boxClosed.invalidate();
        if ((m_shown || !ownBox) && !fupdating)
        {
            m_shown = false;
            fcheckforupdates = false;
            fupdateavailable = false;
            // The base class handles the activation first, because RunUpdateCheck returns only
            // when the whole run is over.
            const bool handled = QDialog::event(event);
            RunUpdateCheck();
            return handled;
        }
    }
    return QDialog::event(event);
}

void TF_Update::showEvent(QShowEvent *event)
{
    // Makes the first activation after a showing start a check even if a box closed less than a
    // second before.
    m_shown = true;
    QDialog::showEvent(event);
}

// The Close button and the Escape key arrive here. During a run the dialog stays open, because
// RunUpdateCheck is still on the call stack and goes on using its widgets.
void TF_Update::reject()
{
    if (fupdating)
    {
        m_closePending = true; // closes when the check has finished
        return;
    }
    QDialog::reject();
}

void TF_Update::closeEvent(QCloseEvent *event)
{
    if (fupdating)
    {
        m_closePending = true;
        // Ignoring the event keeps the window open until RunUpdateCheck carries out the pending
        // close.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
