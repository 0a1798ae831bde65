#include "ui/u_logpage.h"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

#include <utility>

#include "config/u_text.h"
#include "ui/u_pane.h"

namespace
{
    const QColor Teal(0, 128, 128);
    const QColor Blue(0, 0, 255);
    const QColor Green(0, 128, 0);
    const QColor Black(0, 0, 0);

    // The design's colour where it reads on the view's background (4.5:1), else the palette's text:
    // with a dark palette black, blue, green and teal would vanish into the background.
    QTextCharFormat formatOf(const QColor &colour, const QPalette &palette)
    {
        QTextCharFormat format;
        format.setForeground(pane::readable(colour, palette.color(QPalette::Active, QPalette::Base),
                                            palette.color(QPalette::Active, QPalette::Text)));
        return format;
    }

    struct Formats
    {
        QTextCharFormat teal, blue, green, black;
    };

    // One line at the cursor: the time, then an address and a user name when the text has them.
    void insertLine(QTextCursor &cursor, const Formats &formats, const QString &time, const QString &text)
    {
        cursor.insertText(time, formats.teal);
        cursor.insertText(QStringLiteral("> "), formats.black);
        QString rest = text;
        const qsizetype h = rest.indexOf(QStringLiteral("> "));
        if (h >= 0)
        {
            const QString prefix = rest.left(h);
            const qsizetype c = prefix.indexOf(QStringLiteral(", "));
            if (c >= 0)
            {
                cursor.insertText(prefix.left(c), formats.blue);
                cursor.insertText(QStringLiteral(", "), formats.black);
                cursor.insertText(prefix.mid(c + 1), formats.green); // from the blank after the comma
            }
            else
                cursor.insertText(prefix, formats.blue);
            // The rest keeps the blank that followed ">", after the "> " written here.
            rest = rest.mid(h + 1);
            cursor.insertText(QStringLiteral("> "), formats.black);
        }
        cursor.insertText(rest, formats.black);
    }
} // namespace

TLogPage::TLogPage(QWidget *parent)
    : QWidget(parent)
    , m_view(new QTextEdit(this))
    , m_clear(pane::button(QStringLiteral("&Clear Log"), QStringLiteral("clearLog"), this))
{
    setObjectName(QStringLiteral("logPage"));
    m_view->setObjectName(QStringLiteral("logView"));
    m_view->setAccessibleName(QStringLiteral("Log"));
    m_view->setReadOnly(true);
    m_view->setPlaceholderText(QStringLiteral("The log is empty: server events appear here as they happen."));
    m_view->setLineWrapMode(QTextEdit::NoWrap);
    m_view->document()->setMaximumBlockCount(MaxLines); // the oldest line goes first
    connect(m_clear, &QPushButton::clicked, this, &TLogPage::clear);
    pane::layoutPage(this, {m_clear}, {}, m_view);
}

QTextEdit *TLogPage::view()
{
    flush();
    return m_view;
}

void TLogPage::clear()
{
    m_pending.clear();
    m_view->clear();
}

void TLogPage::appendLine(const QString &text, const double time)
{
    if (m_pending.size() >= MaxLines) m_pending.removeFirst(); // the view would drop it anyway
    m_pending.append({text, time});
    if (m_flushQueued) return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(this, &TLogPage::flush, Qt::QueuedConnection);
}

void TLogPage::flush()
{
    m_flushQueued = false;
    if (m_pending.isEmpty()) return;
    const QPalette palette = m_view->palette();
    const Formats formats{formatOf(Teal, palette), formatOf(Blue, palette), formatOf(Green, palette),
                          formatOf(Black, palette)};
    QTextDocument *document = m_view->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // One edit for the whole batch: the document trims itself to its line limit and is laid out
    // once, when the edit ends.
    cursor.beginEditBlock();
    QString stamp;
    double stampTime = -1;
    for (const Line &line : std::as_const(m_pending))
    {
        if (line.time != stampTime) // lines queued together often share their time
        {
            stamp = QString::fromStdString(DateTimeText(line.time));
            stampTime = line.time;
        }
        if (!document->isEmpty()) cursor.insertBlock();
        insertLine(cursor, formats, stamp, line.text);
    }
    cursor.endEditBlock();
    m_pending.clear();

    // The view's own cursor rests at the start of the last line, so the view shows the end of the
    // log from the left edge, also when it is laid out later (a page not shown yet).
    m_view->setTextCursor(QTextCursor(document->lastBlock()));
    m_view->ensureCursorVisible();
    m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->maximum());
    m_view->horizontalScrollBar()->setValue(m_view->horizontalScrollBar()->minimum());
}
