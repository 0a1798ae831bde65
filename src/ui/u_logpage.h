#pragma once
// The "Log" page: the "Clear Log" button and the log view, rich text in coloured pieces.

#include <QList>
#include <QWidget>

class QPushButton;
class QTextEdit;

class TLogPage : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MaxLines = 513; // 512 kept plus the line being appended

    explicit TLogPage(QWidget *parent = nullptr);

    // Appends one event line with the time it was queued: the time in teal, "> ", an address in blue,
    // ", " and a user name in green, "> " and the message in black; keeps the newest 513 lines and
    // shows the end. The lines given since the view was last updated are shown together when the
    // event loop next runs (or when the view is asked for), so a flood of lines costs one update.
    void appendLine(const QString &text, double time);
    void clear();

    // The view, with every line given so far shown.
    QTextEdit *view();
    QPushButton *clearButton() const { return m_clear; }

private:
    struct Line
    {
        QString text;
        double time = 0;
    };

    // Inserts the waiting lines in one edit of the document, then shows the end once.
    void flush();

    QTextEdit *m_view;
    QPushButton *m_clear;
    QList<Line> m_pending; // oldest first, at most MaxLines: older ones would be cut off anyway
    bool m_flushQueued = false;
};
