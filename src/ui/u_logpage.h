#pragma once
// The "Log" page: the "Clear Log" button and the log view, rich text in coloured pieces.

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
    // shows the end.
    void appendLine(const QString &text, double time);
    void clear();

    QTextEdit *view() const { return m_view; }
    QPushButton *clearButton() const { return m_clear; }

private:
    QTextEdit *m_view;
    QPushButton *m_clear;
};
