/*
 * Collects what a new share needs and closes as accepted only once the entries hold up. A path is
 * typed or comes from one of the two choosers, which both end in chosen(); apply() then checks
 * every field but the password, resolves the path into m_sharedPath and accepts. Only the path is
 * a stored result: days, password and downloads are read live from their fields, so an owner reads
 * them before the next clearForNew().
 */
#include "ui/u_newshare.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "config/u_data.h"
#include "ui/u_dialogs.h"
#include "ui/u_numericedit.h"
#include "ui/u_pane.h"
#include "ui/u_usereditor.h"

namespace
{
    QLabel *labelFor(const QString &text, QWidget *field, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        label->setBuddy(field);
        field->setAccessibleName(text);
        return label;
    }

    QPushButton *button(const QString &caption, const QString &name, QWidget *parent)
    {
        QPushButton *b = pane::button(caption, name, parent);
        b->setMinimumWidth(0); // as wide as the caption, like the other dialogs' buttons
        // In a QDialog push buttons are auto-default, and Enter in a text field would press one;
        // here Enter moves between the fields instead.
        b->setAutoDefault(false);
        return b;
    }

    // The path as the file system knows it: absolute, links resolved, a folder ending in "/".
    QString realPath(const QString &typed)
    {
        const QFileInfo info(typed);
        QString path = info.canonicalFilePath();
        // canonicalFilePath() gives an empty text for a path that does not exist; this fallback
        // tidies "." and ".." but resolves no links.
        if (path.isEmpty()) path = QDir::cleanPath(info.absoluteFilePath());
        // A link /srv/pub to the folder /data/docs gives "/data/docs/"; the root already ends in a
        // slash and stays "/".
        if (QFileInfo(path).isDir() && !path.endsWith(u'/')) path += u'/';
        return path;
    }
} // namespace

// Members are initialised in the order the class declares them, and Qt's Tab order follows
// creation: path, Browse, days, password, downloads, Apply, Cancel. Reordering the declarations
// would change it.
Tf_newshare::Tf_newshare(QWidget *parent)
    : QDialog(parent)
    , m_path(new QLineEdit(this))
    , m_browse(button(QStringLiteral("&Browse"), QStringLiteral("browse"), this))
    , m_expires(new TNumericEdit(this))
    , m_password(new QLineEdit(this)) // shown as typed: the owner passes it on
    , m_maxDownloads(new TNumericEdit(this))
    , m_apply(button(QStringLiteral("&Apply"), QStringLiteral("apply"), this))
    , m_cancel(button(QStringLiteral("&Cancel"), QStringLiteral("cancel"), this))
{
    setObjectName(QStringLiteral("NewShare"));
    setWindowTitle(QStringLiteral("New Share"));
    setModal(true);
    m_path->setObjectName(QStringLiteral("path"));
    m_path->setPlaceholderText(QStringLiteral("A file or a folder"));
    m_expires->setObjectName(QStringLiteral("expires"));
    m_expires->setToolTip(QStringLiteral("0 = never"));
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setToolTip(QStringLiteral("Empty = no password"));
    m_maxDownloads->setObjectName(QStringLiteral("maxdownloads"));
    m_maxDownloads->setToolTip(QStringLiteral("0 = no limit"));
    m_browse->setAccessibleDescription(QStringLiteral("Path:"));

    auto *grid = new QGridLayout;
    grid->addWidget(labelFor(QStringLiteral("Path:"), m_path, this), 0, 0);
    grid->addWidget(m_path, 0, 1);
    grid->addWidget(m_browse, 0, 2);
    grid->addWidget(labelFor(QStringLiteral("Expires in days:"), m_expires, this), 1, 0);
    grid->addWidget(m_expires, 1, 1);
    grid->addWidget(labelFor(QStringLiteral("Password:"), m_password, this), 2, 0);
    grid->addWidget(m_password, 2, 1);
    grid->addWidget(labelFor(QStringLiteral("Maximum downloads:"), m_maxDownloads, this), 3, 0);
    grid->addWidget(m_maxDownloads, 3, 1);
    grid->setColumnStretch(1, 1);

    auto *closing = new QHBoxLayout;
    closing->addStretch(1);
    closing->addWidget(m_apply);
    closing->addWidget(m_cancel);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addStretch(1);
    layout->addSpacing(6);
    layout->addLayout(closing);

    // One button for both kinds of share: a file or a whole folder.
    auto *kinds = new QMenu(m_browse);
    kinds->setObjectName(QStringLiteral("browseKinds"));
    kinds->addAction(QStringLiteral("&File..."), this, &Tf_newshare::browseFile)->setObjectName(QStringLiteral("file"));
    kinds->addAction(QStringLiteral("F&older..."), this, &Tf_newshare::browseFolder)
        ->setObjectName(QStringLiteral("folder"));
    m_browse->setMenu(kinds);
    connect(m_apply, &QPushButton::clicked, this, &Tf_newshare::apply);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Enter walks the fields; in the last one it applies.
    connect(m_path, &QLineEdit::returnPressed, m_expires, [this] { m_expires->setFocus(); });
    connect(m_expires, &QLineEdit::returnPressed, m_password, [this] { m_password->setFocus(); });
    connect(m_password, &QLineEdit::returnPressed, m_maxDownloads, [this] { m_maxDownloads->setFocus(); });
    connect(m_maxDownloads, &QLineEdit::returnPressed, this, &Tf_newshare::apply);

    clearForNew();
    // Room for a long path.
    resize(std::max(sizeHint().width(), fontMetrics().horizontalAdvance(QLatin1Char('x')) * 70), sizeHint().height());
}

// Also drops the last accepted path, so after a later Cancel sharedPath() is empty and not the
// previous share's.
void Tf_newshare::clearForNew()
{
    m_path->clear();
    m_expires->setText(QStringLiteral("7"));
    m_password->clear();
    m_maxDownloads->setText(QStringLiteral("0"));
    m_sharedPath.clear();
}

// An emptied field reads as 0, which here means that the link never expires.
std::int32_t Tf_newshare::expiresDays() const
{
    return m_expires->value();
}

// Returned exactly as typed: blanks at either end count, unlike in the path, which apply() trims.
QString Tf_newshare::password() const
{
    return m_password->text();
}

std::int32_t Tf_newshare::maxDownloads() const
{
    return m_maxDownloads->value();
}

void Tf_newshare::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimised window;
    // the focus then stays where the user left it.
    if (!event->spontaneous()) m_path->setFocus(Qt::OtherFocusReason);
}

// Returns true after telling the user why, so a caller just stops. An empty relation means the
// path may be used; otherwise its text completes the sentence in the box.
bool Tf_newshare::refuseDataFolder(const QString &path)
{
    const QString where = Tf_usereditor::dataFolderRelation(path, QString::fromStdString(GetMainpath()));
    if (where.isEmpty()) return false;
    dialogs::error(this, QStringLiteral("The path ") + path + where +
                             QStringLiteral(", which holds the server's private key, the account hashes and the "
                                            "logs.\rIt cannot be shared: choose another file or folder."));
    return true;
}

QString Tf_newshare::browseStart() const
{
    // Never the data folder as a start: the typed path's folder, else the home folder.
    if (m_path->text().isEmpty()) return QDir::homePath();
    const QFileInfo typed(m_path->text());
    return typed.isDir() ? typed.absoluteFilePath() : typed.absolutePath();
}

// An empty path means the chooser was cancelled; then, as after a refusal, the field keeps its
// text.
void Tf_newshare::chosen(const QString &path)
{
    if (path.isEmpty() || refuseDataFolder(path)) return;
    m_path->setText(path);
    m_expires->setFocus();
}

void Tf_newshare::browseFile()
{
    chosen(dialogs::openFileName(this, QStringLiteral("Path"), browseStart(), QStringLiteral("All files (*)")));
}

void Tf_newshare::browseFolder()
{
    QString folder = dialogs::existingDirectory(this, QStringLiteral("Path"), browseStart());
    // Only a real choice gets the slash: a cancelled chooser's empty text would become "/", the
    // root, and pass the test for empty in chosen().
    if (!folder.isEmpty() && !folder.endsWith(u'/')) folder += u'/';
    chosen(folder);
}

// The checks stop at the first failure, with one box and the focus in the field at fault;
// m_sharedPath changes only when all have passed.
void Tf_newshare::apply()
{
    const QString typed = m_path->text().trimmed();
    const auto refuse = [this](QWidget *field, const QString &text)
    {
        dialogs::error(this, text);
        field->setFocus();
    };
    if (typed.isEmpty())
        return refuse(m_path, QStringLiteral("The path is empty: type a file or folder in \"Path:\" or press Browse."));
    // A relative path is refused even if it exists, since its meaning depends on the process's
    // working directory.
    if (!QFileInfo::exists(typed) || QFileInfo(typed).isRelative())
        return refuse(m_path, QStringLiteral("The path ") + typed +
                                  QStringLiteral(" names no file or folder: type its full path in \"Path:\"."));
    const QString path = realPath(typed);
    // Both forms are tested because a link may lie in the data folder and point elsewhere, or lie
    // elsewhere and point into it. The || stops after the first refusal, so only one box appears.
    if (refuseDataFolder(typed) || refuseDataFolder(path)) return m_path->setFocus();
    if (expiresDays() < 0)
        return refuse(m_expires, QStringLiteral("\"Expires in days:\" takes 0 (never) or more days."));
    if (maxDownloads() < 0)
        return refuse(m_maxDownloads, QStringLiteral("\"Maximum downloads:\" takes 0 (no limit) or more."));
    // Set before accept(), whose accepted signal may already lead the owner to read it.
    m_sharedPath = path;
    accept();
}
