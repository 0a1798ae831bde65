/*
 * Builds the tabbed settings dialog and carries values between its fields and the program's
 * settings record. The constructor creates the pages once; each showing that the program starts
 * runs fill(), which copies the record into the fields, and apply() copies them back, saves the
 * record, updates the log-in start, restarts the listener if needed and copies the logo. Nothing
 * typed reaches the record before Apply, so Cancel merely closes. The log buttons work on files
 * directly, outside that cycle, and the mime table is left to its own page.
 */
#include "ui/u_settings.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QScrollArea>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "app/u_servercore.h"
#include "config/u_data.h"
#include "config/u_file.h"
#include "config/u_log.h"
#include "config/u_text.h"
#include "ui/u_autostart.h"
#include "ui/u_dialogs.h"
#include "ui/u_fields.h"
#include "ui/u_mimepage.h"
#include "ui/u_positions.h"

// apply() stores this text as the listing font whatever the record held before; the matching field
// is disabled and only shows the stored value.
const char *const Tf_settings::ListingFont =
    "<p style=\"color: black; font-size:14px; font-family: arial; font-weight: regular\">";

namespace
{
    // These two are both the window's hard minimum and the floor for its first size.
    constexpr int MinimumWidth = 380;
    constexpr int MinimumHeight = 482;

    QString qs(const std::string &text)
    {
        // Both this and ss() convert through UTF-8, so text outside ASCII survives the way from
        // the record to a field and back.
        return QString::fromStdString(text);
    }
    std::string ss(const QString &text)
    {
        return text.toStdString();
    }

    using fields::button;
    using fields::checkBox;
    using fields::labelFor;
    template <class Field> Field *field(const char *name)
    {
        return fields::make<Field>(name);
    }

    // A page of fields that scrolls when the screen is too small for it (a large font on a laptop),
    // so the dialog's buttons stay in view.
    QScrollArea *scrolled(QWidget *page)
    {
        auto *area = new QScrollArea;
        // The page must have its object name before it comes here: "General" gives
        // "GeneralScroll".
        area->setObjectName(page->objectName() + QLatin1String("Scroll"));
        // The area takes ownership of the page, and the tab widget later takes the area.
        area->setWidget(page);
        // The page follows the width of the area, so only its height can overflow. That is why the
        // horizontal bar can be off, provided the minimum width below holds.
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // As wide as the page needs; the height is what the dialog gives it.
        area->setMinimumWidth(page->minimumSizeHint().width());
        return area;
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
        // The field takes all spare width, the widget at its right keeps its own.
        row->addWidget(field, 1);
        row->addWidget(right);
        layout->addLayout(row);
    }

    // Reads a file that another program may hold open: ten tries 2 ms apart, such series repeated
    // while the file exists, for at most about a second in all.
    bool readPatiently(const QString &path, QByteArray &data)
    {
        // The waiting is done on the calling thread, so the time limit also bounds how long the
        // dialog can freeze.
        QElapsedTimer clock;
        clock.start();
        for (;;)
        {
            for (int attempt = 0; attempt < 10; ++attempt)
            {
                // A fresh QFile for each try starts without the error state of the last one.
                QFile file(path);
                if (file.open(QIODevice::ReadOnly))
                {
                    // Each try replaces the data, and a read that breaks off counts as a failure.
                    // After a false result the array may hold part of the file, so the caller must
                    // not use it.
                    data = file.readAll();
                    if (file.error() == QFileDevice::NoError) return true;
                }
                QThread::msleep(2);
            }
            // Checked only between series: a missing file costs one series, about 20 ms, and the
            // limit can be passed by the length of one series.
            if (!QFileInfo::exists(path) || clock.elapsed() > 1000) return false;
        }
    }

    // Text with a byte order mark in its encoding (the mark dropped), otherwise UTF-8: the program's
    // one decoder of text files.
    QString decodeText(const QByteArray &data)
    {
        QString text = QString::fromStdString(DecodeText(data.toStdString()));
        // Windows line ends become single line feeds.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        return text;
    }

    // Everything from the last "." of the file's name; empty for a name without one.
    QString nameExtension(const QString &path)
    {
        // Only the file's name is searched, so a dot in a folder name does not count: "a.b/logo"
        // gives an empty string, "logo.tar.gz" gives ".gz".
        const QString name = QFileInfo(path).fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        return dot < 0 ? QString() : name.mid(dot);
    }
} // namespace

Tf_settings::Tf_settings(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QLatin1String("Settings"));
    setWindowTitle(QLatin1String("Settings"));
    // The pages must exist before the size is worked out below, as it is taken from their hints.
    buildWindow();
    // First shown with room for every page's fields; smaller screens scroll the pages.
    QSize wanted = sizeHint();
    // Each scroll area may ask for less height than its page needs, so the difference is added to
    // the dialog's hint and the largest result wins. With a dialog hint of 500, an area of 300 and
    // a page of 450, the height wanted is 500 + 450 - 300 = 650.
    for (const QScrollArea *area : findChildren<QScrollArea *>())
        wanted.rheight() = std::max(wanted.height(), sizeHint().height() + area->widget()->sizeHint().height() -
                                                         area->sizeHint().height());
    resize(std::max(MinimumWidth, wanted.width()), std::max(MinimumHeight, wanted.height()));
    // Must follow the resize: restore() takes the window's current size as the default, so the
    // size just computed holds until one has been saved.
    positions::restore(*this, "Settings");
}

Tf_settings::~Tf_settings()
{
    // Runs while the window is still whole, before the base class destructors. The size is kept
    // however the dialog was closed, except that a maximised window saves nothing.
    positions::save(*this, "Settings");
}

int Tf_settings::showModal()
{
    // Blocks in a nested event loop until accept() or reject() ends the dialog.
    return exec();
}

QString Tf_settings::minutesText(const QString &timeoutText)
{
    // The user's locale sets the decimal sign, so 90000 ms shows as "1.5 min" or "1,5 min". Group
    // separators are left out, which keeps long values short and plain.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(TNumericEdit::valueOf(timeoutText) / 60000.0, 'f', 1) + QLatin1String(" min");
}

void Tf_settings::buildWindow()
{
    // Set before positions::restore() runs in the constructor, so a smaller saved size cannot
    // shrink the window below it.
    setMinimumSize(MinimumWidth, MinimumHeight);
    m_pages = new QTabWidget;
    m_pages->setObjectName(QLatin1String("pages"));
    m_pages->setAccessibleName(QLatin1String("Settings"));
    m_pages->tabBar()->setUsesScrollButtons(false); // every page's tab in view: the dialog widens instead
    m_pages->addTab(scrolled(buildGeneralPage()), QLatin1String("General"));
    // Goes in without a scroll area, because the log view takes the spare height and scrolls by
    // itself.
    m_pages->addTab(buildLogPage(), QLatin1String("Log"));
    m_pages->addTab(scrolled(buildAppearancePage()), QLatin1String("Appearance"));
    m_pages->addTab(scrolled(buildFilteringPage()), QLatin1String("File Filtering"));
    m_mimePage = new TMimePage;
    m_pages->addTab(m_mimePage, QLatin1String("Mime Table"));

    auto *applyButton = button(QLatin1String("&Apply"), "apply");
    auto *cancelButton = button(QLatin1String("&Cancel"), "cancel");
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
    // Made without a parent: the layout hands the widgets to the page, and the scroll area and tab
    // widget take the page over. The other page builders work the same way.
    auto *page = new QWidget;
    page->setObjectName(QLatin1String("General"));
    auto *layout = new QVBoxLayout(page);

    m_serverName = field<QLineEdit>("servername");
    addLabelled(layout, QLatin1String("Server Name:"), m_serverName);

    m_logoFile = field<QLineEdit>("logofile");
    auto *browse = button(QLatin1String("&Browse"), "browselogo");
    browse->setAccessibleName(QLatin1String("Browse Logo")); // one of three "Browse" buttons on the page
    browse->setAccessibleDescription(QLatin1String("Logo display on login view:"));
    connect(browse, &QPushButton::clicked, this, &Tf_settings::browseLogo);
    addLabelled(layout, QLatin1String("Logo display on login view:"), m_logoFile, browse);

    m_port = field<TNumericEdit>("port");
    m_https = checkBox(QLatin1String("&Use HTTPS"), "https"); // the port's protocol, beside it
    addLabelled(layout, QLatin1String("Port (Default = 80):"), m_port, m_https);
    // One hint for both fields, the certificate and its key.
    const QString madeHere = QLatin1String("Empty: a certificate made for this computer in the data folder");
    m_certFile = field<QLineEdit>("certfile");
    m_certFile->setToolTip(madeHere);
    auto *browseCert = button(QLatin1String("Bro&wse"), "browsecert");
    browseCert->setAccessibleName(QLatin1String("Browse Certificate File"));
    browseCert->setAccessibleDescription(QLatin1String("Certificate File:"));
    connect(browseCert, &QPushButton::clicked, this, &Tf_settings::browseCertFile);
    addLabelled(layout, QLatin1String("Certificate File:"), m_certFile, browseCert);
    m_keyFile = field<QLineEdit>("keyfile");
    m_keyFile->setToolTip(madeHere);
    auto *browseKey = button(QLatin1String("Brow&se"), "browsekey");
    browseKey->setAccessibleName(QLatin1String("Browse Key File"));
    browseKey->setAccessibleDescription(QLatin1String("Key File:"));
    connect(browseKey, &QPushButton::clicked, this, &Tf_settings::browseKeyFile);
    addLabelled(layout, QLatin1String("Key File:"), m_keyFile, browseKey);
    m_publicAddress = field<QLineEdit>("publicaddress");
    m_publicAddress->setToolTip(QLatin1String("The host or host:port that share links name; empty: this "
                                              "computer's network address and the port"));
    addLabelled(layout, QLatin1String("Public Address:"), m_publicAddress);

    m_sessionTimeout = field<TNumericEdit>("sessiontimeout");
    m_minutes = new QLabel;
    m_minutes->setObjectName(QLatin1String("minutes"));
    m_minutes->setAccessibleName(QLatin1String("Session Timeout in minutes"));
    // Room for the widest value expected, so the field beside the label does not change its width
    // while the user types.
    m_minutes->setMinimumWidth(m_minutes->fontMetrics().horizontalAdvance(QLatin1String("00000.0 min")));
    // The label announces the value it shows, kept current with the field.
    connect(m_sessionTimeout, &QLineEdit::textChanged, this,
            [this](const QString &text)
            {
                m_minutes->setText(minutesText(text));
                m_minutes->setAccessibleName(QLatin1String("Session Timeout: ") + m_minutes->text());
            });
    addLabelled(layout, QLatin1String("Session Timeout (ms):"), m_sessionTimeout, m_minutes);

    auto *options = new QGroupBox(QLatin1String("Miscellous Options:"));
    auto *optionsLayout = new QVBoxLayout(options);
    // Unlike the other three options this one is not part of the settings record: fill() asks
    // autostart::exists() and apply() writes or removes the entry.
    m_logInStart = checkBox(QLatin1String("Start On &Log-in"), "loginstart");
    m_startOnStartup = checkBox(QLatin1String("&Run Server on Program Startup"), "startonstartup");
    m_minimizeOnStart = checkBox(QLatin1String("&Minimize to Tray on Startup"), "startminimized");
    m_disableUpdateCheck = checkBox(QLatin1String("&Do not check updates on program start"), "disableupdatecheck");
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
    auto *browse = button(QLatin1String("&Browse"), "browselogfile");
    browse->setAccessibleName(QLatin1String("Browse Log Filename"));
    browse->setAccessibleDescription(QLatin1String("Log Filename (Empty = No Logging to File):"));
    connect(browse, &QPushButton::clicked, this, &Tf_settings::browseLogFile);
    addLabelled(layout, QLatin1String("Log Filename (Empty = No Logging to File):"), m_logFile, browse);

    m_dontLog = field<QLineEdit>("dontlog");
    // Built by hand instead of with addLabelled(), since this long label has to wrap or it would
    // force the whole dialog wider.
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
    // The only stretch on the page, so extra height goes to the log.
    layout->addWidget(m_logView, 1);

    auto *openButton = button(QLatin1String("&Open Log File"), "openlog");
    auto *clearButton = button(QLatin1String("Clear &Log"), "clearlog");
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

    // "Title", "Header/Footer", "Listing" and "Background" occur in both groups of this page, so
    // labelFor() also gets the group's title for them; labels that occur once go without it.
    const QString html = QLatin1String("Html Formatting:");
    auto *formatting = new QGroupBox(html);
    auto *form = new QFormLayout(formatting);
    m_fontTitle = field<QLineEdit>("font_title");
    m_fontHeader = field<QLineEdit>("font_header");
    m_fontListing = field<QLineEdit>("font_listing");
    // Not editable, because apply() writes ListingFont and ignores this field.
    m_fontListing->setEnabled(false);
    m_previewPictures = checkBox(QLatin1String("&Show preview of images listed, Created on demand"), "previewpictures");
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

    // Both groups label their field "Mask(s):", so the group title goes along here too.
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

void Tf_settings::showEvent(QShowEvent *event)
{
    // A spontaneous show event comes from the window system, for example when a minimised window
    // returns. Filling then would throw away what the user has typed.
    if (!event->spontaneous()) fill();
    QDialog::showEvent(event);
}

void Tf_settings::fill()
{
    // One copy of the whole record, so all fields show the same state.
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
    m_publicAddress->setText(qs(v.publicaddress));
    // The record holds the table as one string; SplitList() here and JoinList() in apply() must
    // stay a matching pair.
    m_mimePage->setLines(SplitList(v.mimelist));

    // setText() leaves the cursor at the end. The search goes through all levels, so it also
    // reaches line edits inside the mime page.
    for (QLineEdit *edit : findChildren<QLineEdit *>())
        edit->setCursorPosition(0); // long values show their start

    // Asks for the entry itself instead of a stored flag, so a change made outside the program
    // shows up here.
    m_logInStart->setChecked(autostart::exists());
    // The log can be large and is read only on request, and text left from an earlier showing is
    // replaced.
    m_logView->setPlainText(QLatin1String("Log not opened yet for viewing."));
}

void Tf_settings::apply()
{
    // Kept unchanged to the end, as the listener checks below compare the new values with it.
    const TSettingsValues before = SettingsGetAll();
    // Starts from the present record, so any value this dialog does not set passes through
    // unchanged.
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
    v.mimelist = JoinList(m_mimePage->lines());
    v.allowedfiles = ss(m_allowedFiles->text());
    v.deniedfiles = ss(m_deniedFiles->text());
    v.https = m_https->isChecked();
    v.certfile = ss(m_certFile->text());
    v.keyfile = ss(m_keyFile->text());
    v.publicaddress = ss(m_publicAddress->text());
    // Has to come before SettingsSave(), which is given only a path and no values.
    SettingsSetAll(v);

    // Done on every Apply, whether or not the box changed, so the entry is rewritten with the
    // program's present path. It does not depend on the save below.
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
        // The failure goes to the debug log and must not leave this slot as an exception; the flag
        // stops the closing steps later on.
        DebugLogException(std::current_exception());
        saved = false;
    }

    // The listener reads these at its start. The record holds them even when the save failed, and a
    // second Apply would find nothing changed, so the restart does not wait for the save.
    const bool listenerChanged =
        v.https != before.https || v.certfile != before.certfile || v.keyfile != before.keyfile;
    // Two toggles are a stop and then a start, which is true only while the server runs. On a
    // stopped server the same pair would start it and stop it again, hence the test; the core may
    // also be null.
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
    // From here the dialog closes in two cases only: the logo field is empty, or the logo was
    // copied. Otherwise it shows an error and stays open, with the settings already saved.
    if (!logo.isEmpty() && QFileInfo::exists(logo))
    {
        const QString folder = qs(GetMainpath()) + QLatin1String("icon-cache");
        // The copy has a fixed name and keeps the extension, so "pic.png" becomes "logo.png" in
        // the cache folder.
        const QString target = folder + QLatin1String("/logo") + nameExtension(logo);
        // Does nothing when the folder is already there.
        QDir().mkpath(folder);
        // QFile::copy() refuses to overwrite, so without this a second logo with the same
        // extension would fail.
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
    // An empty name means the user cancelled, and the field keeps its text. The other browse
    // methods follow the same rule.
    if (!file.isEmpty()) m_logoFile->setText(QFileInfo(file).absoluteFilePath());
}

void Tf_settings::browseLogFile()
{
    QString start = qs(GetMainpath());
    // Only the name is taken from the field, so the dialog proposes it in the data folder even
    // when the current log lies elsewhere.
    if (!m_logFile->text().isEmpty()) start += QFileInfo(m_logFile->text()).fileName();
    const QString file = dialogs::saveFileName(this, QLatin1String("Log Filename"), start,
                                               QLatin1String("Text files (*.txt)"), QLatin1String("txt"));
    if (!file.isEmpty()) m_logFile->setText(QFileInfo(file).absoluteFilePath());
}

void Tf_settings::browsePem(QLineEdit *field, const QString &caption)
{
    // Starts at the file already chosen, or in the data folder when there is none. The certificate
    // and the key share this method and differ only in field and caption.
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
    // Takes the path from SettingsLogFile() and not from the field, so a name just typed has no
    // effect here before Apply.
    const QString path = qs(SettingsLogFile());
    // isFile() also turns away a folder, which would exist but could not be read as a log.
    if (path.isEmpty() || !QFileInfo(path).isFile())
    {
        m_logView->setPlainText(QLatin1String("Log file does not exist."));
        return;
    }
    QByteArray data;
    // Another writer may hold the log at this moment, hence the repeated tries.
    if (!readPatiently(path, data))
    {
        dialogs::error(this, QLatin1String("Failed to read log file."));
        return;
    }
    // Replaces the whole view; lines logged afterwards appear only when the button is pressed
    // again.
    m_logView->setPlainText(decodeText(data));
}

void Tf_settings::clearLog()
{
    // Starts from the field, unlike openLogFile(); an empty field or a missing file ends the
    // method without a message.
    const QString path = m_logFile->text();
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    const QString saved = qs(SettingsLogFile());
    // The order matters: the file named in the field goes first, and the one from
    // SettingsLogFile() is tried only when that removal fails. Success with either one counts, and
    // at most one file is deleted.
    if (QFile::remove(path) || (!saved.isEmpty() && QFile::remove(saved)))
    {
        dialogs::information(this, QLatin1String("Log file deleted."));
        m_logView->clear();
    }
    else
        dialogs::error(this, QLatin1String("Failed to delete log file."));
}

void Tf_settings::mimeAdd()
{
    // This and the next two methods only pass the call on; the changed table stays in the mime
    // page until apply() collects its lines.
    m_mimePage->add();
}

void Tf_settings::mimeModify()
{
    m_mimePage->modify();
}

void Tf_settings::mimeDelete()
{
    m_mimePage->remove();
}
