/*
 * Turns field text into a 32-bit number and keeps stray characters from being typed. The key
 * filter sees only key presses, so text that is set or pasted may hold anything; valueOf()
 * therefore takes any text without failing: " -12 days" gives -12 and "abc" gives 0.
 */
#include "ui/u_numericedit.h"

#include <algorithm>
#include <limits>

#include <QKeyEvent>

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
        // One past the largest value is let through because -2147483648 needs that magnitude;
        // beyond it the loop stops, long before 64 bits could overflow, and the clamp settles the
        // result.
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
            // With the whole text selected a sign is refused, even though it would land at the
            // start.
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
