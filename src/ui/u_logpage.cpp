#include "ui/u_logpage.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>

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
    void insert(QTextCursor &cursor, const QString &text, const QColor &colour, const QPalette &palette)
    {
        QTextCharFormat format;
        format.setForeground(pane::readable(colour, palette.color(QPalette::Active, QPalette::Base),
                                            palette.color(QPalette::Active, QPalette::Text)));
        cursor.insertText(text, format);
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

void TLogPage::clear()
{
    m_view->clear();
}

void TLogPage::appendLine(const QString &text, const double time)
{
    const QPalette palette = m_view->palette();
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (!m_view->document()->isEmpty()) cursor.insertBlock();

    insert(cursor, QString::fromStdString(DateTimeText(time)), Teal, palette);
    insert(cursor, QStringLiteral("> "), Black, palette);
    QString rest = text;
    const qsizetype h = rest.indexOf(QStringLiteral("> "));
    if (h >= 0)
    {
        const QString prefix = rest.left(h);
        const qsizetype c = prefix.indexOf(QStringLiteral(", "));
        if (c >= 0)
        {
            insert(cursor, prefix.left(c), Blue, palette);
            insert(cursor, QStringLiteral(", "), Black, palette);
            insert(cursor, prefix.mid(c + 1), Green, palette); // from the blank after the comma
        }
        else
            insert(cursor, prefix, Blue, palette);
        // The rest keeps the blank that followed ">", after the "> " written here.
        rest = rest.mid(h + 1);
        insert(cursor, QStringLiteral("> "), Black, palette);
    }
    insert(cursor, rest, Black, palette);
    cursor.endEditBlock();

    // The view's own cursor rests at the start of the last line, so the view shows the end of the
    // log from the left edge, also when it is laid out later (a page not shown yet).
    m_view->setTextCursor(QTextCursor(m_view->document()->lastBlock()));
    m_view->ensureCursorVisible();
    m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->maximum());
    m_view->horizontalScrollBar()->setValue(m_view->horizontalScrollBar()->minimum());
}
