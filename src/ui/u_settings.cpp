#include "ui/u_settings.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

#include <QCheckBox>
#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStringDecoder>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/u_servercore.h"
#include "config/u_data.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "ui/u_autostart.h"
#include "ui/u_dialogs.h"
#include "ui/u_positions.h"

const char *const Tf_settings::ListingFont =
    "<p style=\"color: black; font-size:14px; font-family: arial; font-weight: regular\">";

namespace
{
    constexpr int MinimumWidth = 380;
    constexpr int MinimumHeight = 482;

    QString qs(const std::string &text)
    {
        return QString::fromStdString(text);
    }
    std::string ss(const QString &text)
    {
        return text.toStdString();
    }

    // A label for `field`: its buddy, and its text the field's accessible name.
    QLabel *labelFor(const QString &text, QWidget *field, const QString &group = {})
    {
        auto *label = new QLabel(text);
        label->setBuddy(field);
        field->setAccessibleName(text);
        if (!group.isEmpty()) field->setAccessibleDescription(group);
        return label;
    }

    QPushButton *button(const QString &caption, const char *name)
    {
        auto *b = new QPushButton(caption);
        b->setObjectName(QLatin1String(name));
        b->setAccessibleName(caption);
        b->setAutoDefault(false);
        return b;
    }

    template <class Field> Field *field(const char *name)
    {
        auto *f = new Field;
        f->setObjectName(QLatin1String(name));
        return f;
    }

    QCheckBox *checkBox(const QString &caption, const char *name)
    {
        auto *c = new QCheckBox(caption);
        c->setObjectName(QLatin1String(name));
        c->setAccessibleName(caption);
        return c;
    }

    // The label above the field, with an optional button to the field's right.
    void addLabelled(QVBoxLayout *layout, const QString &text, QWidget *field, QWidget *right = nullptr)
    {
        layout->addWidget(labelFor(text, field));
        if (!right)
        {
            layout->addWidget(field);
            return;
        }
        auto *row = new QHBoxLayout;
        row->addWidget(field, 1);
        row->addWidget(right);
        layout->addLayout(row);
    }

    // A MIME line's name (before the first "=") and type (after it).
    QString mimeName(const QString &line)
    {
        const qsizetype at = line.indexOf(QLatin1Char('='));
        return at < 0 ? line : line.left(at);
    }
    QString mimeTypeOf(const QString &line)
    {
        const qsizetype at = line.indexOf(QLatin1Char('='));
        return at < 0 ? QString() : line.mid(at + 1);
    }

    // Reads a file that another program may hold open: ten tries 2 ms apart, such series repeated
    // while the file exists, for at most about a second in all.
    bool readPatiently(const QString &path, QByteArray &data)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;)
        {
            for (int attempt = 0; attempt < 10; ++attempt)
            {
                QFile file(path);
                if (file.open(QIODevice::ReadOnly))
                {
                    data = file.readAll();
                    if (file.error() == QFileDevice::NoError) return true;
                }
                QThread::msleep(2);
            }
            if (!QFileInfo::exists(path) || clock.elapsed() > 1000) return false;
        }
    }

    // Text with a byte order mark in its encoding (the mark dropped), otherwise UTF-8.
    QString decodeText(const QByteArray &data)
    {
        const auto encoding = QStringConverter::encodingForData(data);
        QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
        QString text = decoder(data);
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        return text;
    }

    // Everything from the last "." of the file's name; empty for a name without one.
    QString nameExtension(const QString &path)
    {
        const QString name = QFileInfo(path).fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        return dot < 0 ? QString() : name.mid(dot);
    }
} // namespace

std::int32_t TNumericEdit::valueOf(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
    {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'); ++i)
    {
        value = value * 10 + (text.at(i).unicode() - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
    }
    if (negative) value = -value;
    value = std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(value);
}

void TNumericEdit::keyPressEvent(QKeyEvent *event)
{
    const QString typed = event->text();
    if (!typed.isEmpty() && typed.at(0).isPrint())
    {
        for (const QChar c : typed)
        {
            const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
            const bool sign = (c == QLatin1Char('+') || c == QLatin1Char('-')) && typed.size() == 1 &&
                              cursorPosition() == 0 && !hasSelectedText();
            if (!digit && !sign)
            {
                event->accept(); // refused: typed nothing
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}

Tf_settings::Tf_settings(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QLatin1String("Settings"));
    setWindowTitle(QLatin1String("Settings"));
    buildWindow();
    resize(std::max(MinimumWidth, sizeHint().width()), std::max(MinimumHeight, sizeHint().height()));
    positions::restore(*this, "Settings");
}

Tf_settings::~Tf_settings()
{
    positions::save(*this, "Settings");
}

int Tf_settings::showModal()
{
    return exec();
}

QString Tf_settings::minutesText(const QString &timeoutText)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(TNumericEdit::valueOf(timeoutText) / 60000.0, 'f', 1) + QLatin1String(" min");
}

void Tf_settings::buildWindow()
{
    setMinimumSize(MinimumWidth, MinimumHeight);
    m_pages = new QTabWidget;
    m_pages->setObjectName(QLatin1String("pages"));
    m_pages->setAccessibleName(QLatin1String("Settings"));
    m_pages->tabBar()->setUsesScrollButtons(false); // every page's tab in view: the dialog widens instead
    m_pages->addTab(buildGeneralPage(), QLatin1String("General"));
    m_pages->addTab(buildLogPage(), QLatin1String("Log"));
    m_pages->addTab(buildAppearancePage(), QLatin1String("Appearance"));
    m_pages->addTab(buildFilteringPage(), QLatin1String("File Filtering"));
    m_pages->addTab(buildMimePage(), QLatin1String("Mime Table"));

    auto *applyButton = button(QLatin1String("Apply"), "apply");
    auto *cancelButton = button(QLatin1String("Cancel"), "cancel");
    connect(applyButton, &QPushButton::clicked, this, &Tf_settings::apply);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(applyButton);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_pages, 1);
    layout->addLayout(buttons);
}

QWidget *Tf_settings::buildGeneralPage()
{
    auto *page = new QWidget;
    page->setObjectName(QLatin1String("General"));
    auto *layout = new QVBoxLayout(page);

    m_serverName = field<QLineEdit>("servername");
    addLabelled(layout, QLatin1String("Server Name:"), m_serverName);

    m_logoFile = field<QLineEdit>("logofile");
    auto *browse = button(QLatin1String("Browse"), "browselogo");
    browse->setAccessibleDescription(QLatin1String("Logo display on login view:"));
    connect(browse, &QPushButton::clicked, this, &Tf_settings::browseLogo);
    addLabelled(layout, QLatin1String("Logo display on login view:"), m_logoFile, browse);

    m_port = field<TNumericEdit>("port");
    m_https = checkBox(QLatin1String("Use HTTPS"), "https"); // the port's protocol, beside it
    addLabelled(layout, QLatin1String("Port (Default = 80):"), m_port, m_https);
    const QString madeHere = QLatin1String("Empty: a certificate made for this computer in the data folder");
    m_certFile = field<QLineEdit>("certfile");
    m_certFile->setToolTip(madeHere);
    auto *browseCert = button(QLatin1String("Browse"), "browsecert");
    browseCert->setAccessibleDescription(QLatin1String("Certificate File:"));
    connect(browseCert, &QPushButton::clicked, this, &Tf_settings::browseCertFile);
    addLabelled(layout, QLatin1String("Certificate File:"), m_certFile, browseCert);
    m_keyFile = field<QLineEdit>("keyfile");
    m_keyFile->setToolTip(madeHere);
    auto *browseKey = button(QLatin1String("Browse"), "browsekey");
    browseKey->setAccessibleDescription(QLatin1String("Key File:"));
    connect(browseKey, &QPushButton::clicked, this, &Tf_settings::browseKeyFile);
    addLabelled(layout, QLatin1String("Key File:"), m_keyFile, browseKey);

    m_sessionTimeout = field<TNumericEdit>("sessiontimeout");
    m_minutes = new QLabel;
    m_minutes->setObjectName(QLatin1String("minutes"));
    m_minutes->setAccessibleName(QLatin1String("Session Timeout in minutes"));
    m_minutes->setMinimumWidth(m_minutes->fontMetrics().horizontalAdvance(QLatin1String("00000.0 min")));
    connect(m_sessionTimeout, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_minutes->setText(minutesText(text)); });
    addLabelled(layout, QLatin1String("Session Timeout (ms):"), m_sessionTimeout, m_minutes);

    auto *options = new QGroupBox(QLatin1String("Miscellous Options:"));
    auto *optionsLayout = new QVBoxLayout(options);
    m_logInStart = checkBox(QLatin1String("Start On Log-in"), "loginstart");
    m_startOnStartup = checkBox(QLatin1String("Run Server on Program Startup"), "startonstartup");
    m_minimizeOnStart = checkBox(QLatin1String("Minimize to Tray on Startup"), "startminimized");
    m_disableUpdateCheck = checkBox(QLatin1String("Do not check updates on program start"), "disableupdatecheck");
    for (QCheckBox *box : {m_logInStart, m_startOnStartup, m_minimizeOnStart, m_disableUpdateCheck})
        optionsLayout->addWidget(box);
    layout->addWidget(options);
    layout->addStretch(1);
    return page;
}

QWidget *Tf_settings::buildLogPage()
{
    auto *page = new QWidget;
    page->setObjectName(QLatin1String("Log"));
    auto *layout = new QVBoxLayout(page);

    m_logLines = field<TNumericEdit>("loglines");
    addLabelled(layout, QLatin1String("Maximum file size (bytes, 0 = no limitation):"), m_logLines);

    m_logFile = field<QLineEdit>("logfile");
    auto *browse = button(QLatin1String("Browse"), "browselogfile");
    browse->setAccessibleDescription(QLatin1String("Log Filename (Empty = No Logging to File):"));
    connect(browse, &QPushButton::clicked, this, &Tf_settings::browseLogFile);
    addLabelled(layout, QLatin1String("Log Filename (Empty = No Logging to File):"), m_logFile, browse);

    m_dontLog = field<QLineEdit>("dontlog");
    auto *dontLogLabel =
        labelFor(QLatin1String("Do not log serving of files with following mask (*.bmp for example):"), m_dontLog);
    dontLogLabel->setWordWrap(true);
    layout->addWidget(dontLogLabel);
    layout->addWidget(m_dontLog);

    m_logView = field<QPlainTextEdit>("logview");
    m_logView->setReadOnly(true);
    m_logView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_logView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(labelFor(QLatin1String("Log Content:"), m_logView));
    layout->addWidget(m_logView, 1);

    auto *openButton = button(QLatin1String("Open Log File"), "openlog");
    auto *clearButton = button(QLatin1String("Clear Log"), "clearlog");
    connect(openButton, &QPushButton::clicked, this, &Tf_settings::openLogFile);
    connect(clearButton, &QPushButton::clicked, this, &Tf_settings::clearLog);
    auto *row = new QHBoxLayout;
    row->addWidget(openButton);
    row->addWidget(clearButton);
    row->addStretch(1);
    layout->addLayout(row);
    return page;
}

QWidget *Tf_settings::buildAppearancePage()
{
    auto *page = new QWidget;
    page->setObjectName(QLatin1String("Appearance"));
    auto *layout = new QVBoxLayout(page);

    const QString html = QLatin1String("Html Formatting:");
    auto *formatting = new QGroupBox(html);
    auto *form = new QFormLayout(formatting);
    m_fontTitle = field<QLineEdit>("font_title");
    m_fontHeader = field<QLineEdit>("font_header");
    m_fontListing = field<QLineEdit>("font_listing");
    m_fontListing->setEnabled(false);
    m_previewPictures = checkBox(QLatin1String("Show preview of images listed, Created on demand"), "previewpictures");
    m_thumbWidth = field<TNumericEdit>("thumbwidth");
    m_thumbHeight = field<TNumericEdit>("thumbheight");
    m_background = field<QLineEdit>("background");
    form->addRow(labelFor(QLatin1String("Title"), m_fontTitle, html), m_fontTitle);
    form->addRow(labelFor(QLatin1String("Header/Footer"), m_fontHeader, html), m_fontHeader);
    form->addRow(labelFor(QLatin1String("Listing"), m_fontListing, html), m_fontListing);
    form->addRow(m_previewPictures);
    form->addRow(labelFor(QLatin1String("Max Width:"), m_thumbWidth), m_thumbWidth);
    form->addRow(labelFor(QLatin1String("Max Height:"), m_thumbHeight), m_thumbHeight);
    form->addRow(labelFor(QLatin1String("Background"), m_background, html), m_background);
    layout->addWidget(formatting);

    const QString colours = QLatin1String("Table Colors:");
    auto *table = new QGroupBox(colours);
    auto *tableForm = new QFormLayout(table);
    m_colorBody = field<QLineEdit>("color_body");
    m_colorTitle = field<QLineEdit>("color_title");
    m_colorHeader = field<QLineEdit>("color_header");
    m_colorListing = field<QLineEdit>("color_listing");
    tableForm->addRow(labelFor(QLatin1String("Background"), m_colorBody, colours), m_colorBody);
    tableForm->addRow(labelFor(QLatin1String("Title"), m_colorTitle, colours), m_colorTitle);
    tableForm->addRow(labelFor(QLatin1String("Header/Footer"), m_colorHeader, colours), m_colorHeader);
    tableForm->addRow(labelFor(QLatin1String("Listing"), m_colorListing, colours), m_colorListing);
    layout->addWidget(table);

    auto *style = new QGroupBox(QLatin1String("Style Definitions:"));
    auto *styleForm = new QFormLayout(style);
    m_styleButton = field<QLineEdit>("style_button");
    styleForm->addRow(labelFor(QLatin1String("Button(s):"), m_styleButton), m_styleButton);
    layout->addWidget(style);
    layout->addStretch(1);
    return page;
}

QWidget *Tf_settings::buildFilteringPage()
{
    auto *page = new QWidget;
    page->setObjectName(QLatin1String("File Filtering"));
    auto *layout = new QVBoxLayout(page);

    const QString allowed = QLatin1String("Allowed to upload to server:");
    auto *allowedBox = new QGroupBox(allowed);
    auto *allowedForm = new QFormLayout(allowedBox);
    m_allowedFiles = field<QLineEdit>("allowed_files");
    allowedForm->addRow(labelFor(QLatin1String("Mask(s):"), m_allowedFiles, allowed), m_allowedFiles);
    layout->addWidget(allowedBox);

    const QString denied = QLatin1String("Not allowed to upload:");
    auto *deniedBox = new QGroupBox(denied);
    auto *deniedForm = new QFormLayout(deniedBox);
    m_deniedFiles = field<QLineEdit>("denied_files");
    deniedForm->addRow(labelFor(QLatin1String("Mask(s):"), m_deniedFiles, denied), m_deniedFiles);
    layout->addWidget(deniedBox);
    layout->addStretch(1);
    return page;
}

QWidget *Tf_settings::buildMimePage()
{
    auto *page = new QWidget;
    page->setObjectName(QLatin1String("Mime Table"));
    auto *layout = new QVBoxLayout(page);

    m_mimeList = field<QTreeWidget>("mimelist");
    m_mimeList->setAccessibleName(QLatin1String("Mime Table"));
    m_mimeList->setColumnCount(2);
    m_mimeList->setHeaderLabels({QLatin1String("Extension"), QLatin1String("Mime type")});
    m_mimeList->setRootIsDecorated(false);
    m_mimeList->setUniformRowHeights(true);
    m_mimeList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_mimeList->header()->setStretchLastSection(true);
    m_mimeList->setColumnWidth(0, m_mimeList->fontMetrics().horizontalAdvance(QLatin1String("Extension__.xhtml")));
    connect(m_mimeList, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) { mimeClicked(item); });
    layout->addWidget(m_mimeList, 1);

    auto *form = new QFormLayout;
    m_mimeExtension = field<QLineEdit>("mimeextension");
    m_mimeType = field<QLineEdit>("mimetype");
    form->addRow(labelFor(QLatin1String("Extension:"), m_mimeExtension), m_mimeExtension);
    form->addRow(labelFor(QLatin1String("Mime type:"), m_mimeType), m_mimeType);
    layout->addLayout(form);

    auto *addButton = button(QLatin1String("Add"), "mimeadd");
    auto *modifyButton = button(QLatin1String("Modify"), "mimemodify");
    auto *deleteButton = button(QLatin1String("Delete"), "mimedelete");
    connect(addButton, &QPushButton::clicked, this, &Tf_settings::mimeAdd);
    connect(modifyButton, &QPushButton::clicked, this, &Tf_settings::mimeModify);
    connect(deleteButton, &QPushButton::clicked, this, &Tf_settings::mimeDelete);
    auto *row = new QHBoxLayout;
    row->addWidget(addButton);
    row->addWidget(modifyButton);
    row->addWidget(deleteButton);
    row->addStretch(1);
    layout->addLayout(row);
    return page;
}

void Tf_settings::showEvent(QShowEvent *event)
{
    if (!event->spontaneous()) fill();
    QDialog::showEvent(event);
}

void Tf_settings::fill()
{
    const TSettingsValues v = SettingsGetAll();
    m_serverName->setText(qs(v.ServerName));
    m_logoFile->setText(qs(v.LogoFile));
    m_port->setText(QString::number(v.Port));
    m_sessionTimeout->setText(QString::number(v.SessionTimeout));
    m_startOnStartup->setChecked(v.StartOnStartup);
    m_minimizeOnStart->setChecked(v.MinimizeOnStart);
    m_disableUpdateCheck->setChecked(v.disableupdatecheck);
    m_logLines->setText(QString::number(v.LogLines));
    m_logFile->setText(qs(v.LogFile));
    m_dontLog->setText(qs(v.dontlog));
    m_fontTitle->setText(qs(v.Font_Title));
    m_fontHeader->setText(qs(v.Font_Header));
    m_fontListing->setText(qs(v.Font_Listing));
    m_previewPictures->setChecked(v.previewpictures);
    m_thumbWidth->setText(QString::number(v.thumbwidth));
    m_thumbHeight->setText(QString::number(v.thumbheight));
    m_background->setText(qs(v.Background));
    m_colorBody->setText(qs(v.Color_Body));
    m_colorTitle->setText(qs(v.Color_Title));
    m_colorHeader->setText(qs(v.Color_Header));
    m_colorListing->setText(qs(v.Color_Listing));
    m_styleButton->setText(qs(v.style_button));
    m_allowedFiles->setText(qs(v.allowedfiles));
    m_deniedFiles->setText(qs(v.deniedfiles));
    m_https->setChecked(v.https);
    m_certFile->setText(qs(v.certfile));
    m_keyFile->setText(qs(v.keyfile));
    m_mimeList->clear();
    QList<QTreeWidgetItem *> items;
    for (const std::string &line : SplitList(v.mimelist))
        items.append(mimeItem(qs(line)));
    m_mimeList->addTopLevelItems(items);

    for (QLineEdit *edit : findChildren<QLineEdit *>())
        edit->setCursorPosition(0); // long values show their start

    m_logInStart->setChecked(autostart::exists());
    m_logView->setPlainText(QLatin1String("Log not opened yet for viewing."));
}

void Tf_settings::apply()
{
    const TSettingsValues before = SettingsGetAll();
    TSettingsValues v = before;
    v.ServerName = ss(m_serverName->text());
    v.LogoFile = ss(m_logoFile->text());
    v.Port = m_port->value();
    v.SessionTimeout = m_sessionTimeout->value();
    v.StartOnStartup = m_startOnStartup->isChecked();
    v.MinimizeOnStart = m_minimizeOnStart->isChecked();
    v.LogLines = m_logLines->value();
    v.LogFile = ss(m_logFile->text());
    v.Font_Title = ss(m_fontTitle->text());
    v.Font_Header = ss(m_fontHeader->text());
    v.Font_Listing = ListingFont;
    v.Color_Body = ss(m_colorBody->text());
    v.Color_Title = ss(m_colorTitle->text());
    v.Color_Header = ss(m_colorHeader->text());
    v.Color_Listing = ss(m_colorListing->text());
    v.previewpictures = m_previewPictures->isChecked();
    v.thumbwidth = m_thumbWidth->value();
    v.thumbheight = m_thumbHeight->value();
    v.dontlog = ss(m_dontLog->text());
    v.disableupdatecheck = m_disableUpdateCheck->isChecked();
    v.Background = ss(m_background->text());
    v.style_button = ss(m_styleButton->text());
    std::vector<std::string> lines;
    for (int i = 0; i < m_mimeList->topLevelItemCount(); ++i)
        lines.push_back(ss(m_mimeList->topLevelItem(i)->data(0, Qt::UserRole).toString()));
    v.mimelist = JoinList(lines);
    v.allowedfiles = ss(m_allowedFiles->text());
    v.deniedfiles = ss(m_deniedFiles->text());
    v.https = m_https->isChecked();
    v.certfile = ss(m_certFile->text());
    v.keyfile = ss(m_keyFile->text());
    SettingsSetAll(v);

    if (m_logInStart->isChecked())
        autostart::write(QCoreApplication::applicationFilePath());
    else
        autostart::remove();

    bool saved = true;
    try
    {
        SettingsSave(GetMainpath() + "Settings.List");
    }
    catch (...)
    {
        DebugLogException(std::current_exception());
        saved = false;
    }

    // The listener reads these at its start. The record holds them even when the save failed, and a
    // second Apply would find nothing changed, so the restart does not wait for the save.
    const bool listenerChanged =
        v.https != before.https || v.certfile != before.certfile || v.keyfile != before.keyfile;
    if (listenerChanged && m_core && m_core->Running())
    {
        m_core->ToggleServer();
        m_core->ToggleServer();
    }
    // A running listener keeps its port and server name until the next start.
    else if ((v.Port != before.Port || v.ServerName != before.ServerName) && m_core && m_core->Running())
        LogQueueAdd("Takes effect at the next Start Server.");
    if (!saved) return; // the record already holds the new values; the dialog stays open

    const QString logo = qs(v.LogoFile);
    if (!logo.isEmpty() && QFileInfo::exists(logo))
    {
        const QString folder = qs(GetMainpath()) + QLatin1String("icon-cache");
        const QString target = folder + QLatin1String("/logo") + nameExtension(logo);
        QDir().mkpath(folder);
        QFile::remove(target);
        if (QFile::copy(logo, target))
            accept();
        else
            dialogs::error(this, QLatin1String("Failed to copy logo under the icon cache folder.\rPlease make sure "
                                               "disk is not write protected."));
    }
    else if (logo.isEmpty())
        accept();
    else
        dialogs::error(this, QLatin1String("Logo file specified doesn't exist."));
}

void Tf_settings::browseLogo()
{
    const QString file = dialogs::openFileName(
        this, QLatin1String("Logo display on login view"), m_logoFile->text(),
        QLatin1String("Pictures (*.png *.jpg *.jpeg *.gif *.bmp *.ico *.svg *.webp);;All files (*)"));
    if (!file.isEmpty()) m_logoFile->setText(QFileInfo(file).absoluteFilePath());
}

void Tf_settings::browseLogFile()
{
    QString start = qs(GetMainpath());
    if (!m_logFile->text().isEmpty()) start += QFileInfo(m_logFile->text()).fileName();
    const QString file = dialogs::saveFileName(this, QLatin1String("Log Filename"), start,
                                               QLatin1String("Text files (*.txt)"), QLatin1String("txt"));
    if (!file.isEmpty()) m_logFile->setText(QFileInfo(file).absoluteFilePath());
}

void Tf_settings::browsePem(QLineEdit *field, const QString &caption)
{
    const QString start = field->text().isEmpty() ? qs(GetMainpath()) : field->text();
    const QString file =
        dialogs::openFileName(this, caption, start, QLatin1String("PEM files (*.pem *.crt *.key);;All files (*)"));
    if (!file.isEmpty()) field->setText(QFileInfo(file).absoluteFilePath());
}

void Tf_settings::browseCertFile()
{
    browsePem(m_certFile, QLatin1String("Certificate File"));
}

void Tf_settings::browseKeyFile()
{
    browsePem(m_keyFile, QLatin1String("Key File"));
}

void Tf_settings::openLogFile()
{
    const QString path = qs(SettingsLogFile());
    if (path.isEmpty() || !QFileInfo(path).isFile())
    {
        m_logView->setPlainText(QLatin1String("Log file does not exist."));
        return;
    }
    QByteArray data;
    if (!readPatiently(path, data))
    {
        dialogs::error(this, QLatin1String("Failed to read log file."));
        return;
    }
    m_logView->setPlainText(decodeText(data));
}

void Tf_settings::clearLog()
{
    const QString path = m_logFile->text();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    const QString saved = qs(SettingsLogFile());
    if (QFile::remove(path) || (!saved.isEmpty() && QFile::remove(saved)))
    {
        dialogs::information(this, QLatin1String("Log file deleted."));
        m_logView->clear();
    }
    else
        dialogs::error(this, QLatin1String("Failed to delete log file."));
}

QTreeWidgetItem *Tf_settings::mimeItem(const QString &line) const
{
    auto *item = new QTreeWidgetItem({mimeName(line), mimeTypeOf(line)});
    item->setData(0, Qt::UserRole, line);
    return item;
}

void Tf_settings::mimeClicked(QTreeWidgetItem *item)
{
    if (!item) return;
    const QString name = mimeName(item->data(0, Qt::UserRole).toString());
    QString type;
    for (int i = 0; i < m_mimeList->topLevelItemCount(); ++i)
    {
        const QString line = m_mimeList->topLevelItem(i)->data(0, Qt::UserRole).toString();
        if (!line.contains(QLatin1Char('='))) continue;
        if (mimeName(line).compare(name, Qt::CaseInsensitive) == 0)
        {
            type = mimeTypeOf(line);
            break;
        }
    }
    m_mimeExtension->setText(name);
    m_mimeType->setText(type);
    m_mimeExtension->setFocus();
}

QString Tf_settings::mimeLineFromFields() const
{
    return qs(LowerCaseFold(ss(m_mimeExtension->text()))) + QLatin1Char('=') + m_mimeType->text();
}

void Tf_settings::mimeSort()
{
    QTreeWidgetItem *current = m_mimeList->currentItem();
    std::vector<QTreeWidgetItem *> items;
    while (m_mimeList->topLevelItemCount() > 0)
        items.push_back(m_mimeList->takeTopLevelItem(0));
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(
        items.begin(), items.end(),
        [&collator](QTreeWidgetItem *a, QTreeWidgetItem *b)
        { return collator.compare(a->data(0, Qt::UserRole).toString(), b->data(0, Qt::UserRole).toString()) < 0; });
    for (QTreeWidgetItem *item : items)
        m_mimeList->addTopLevelItem(item);
    if (current) m_mimeList->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
}

void Tf_settings::mimeAdd()
{
    m_mimeList->addTopLevelItem(mimeItem(mimeLineFromFields()));
    m_mimeExtension->clear();
    m_mimeType->clear();
    mimeSort();
}

void Tf_settings::mimeModify()
{
    QTreeWidgetItem *current = m_mimeList->currentItem();
    if (!current || m_mimeExtension->text().isEmpty() || m_mimeType->text().isEmpty()) return;
    const QString line = mimeLineFromFields();
    current->setText(0, mimeName(line));
    current->setText(1, mimeTypeOf(line));
    current->setData(0, Qt::UserRole, line);
    m_mimeExtension->clear();
    m_mimeType->clear();
    mimeSort();
}

void Tf_settings::mimeDelete()
{
    qDeleteAll(m_mimeList->selectedItems());
    m_mimeExtension->clear();
    m_mimeType->clear();
}
