#pragma once
// The numeric fields of the settings dialog.

#include <cstdint>

#include <QLineEdit>
#include <QString>

// A text field for numbers: typed characters are only the digits, and "+" or "-" at the start of
// the text; keys that type nothing (Backspace, Enter, the arrows, shortcuts) pass.
class TNumericEdit : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

    // The field's value: blanks skipped, an optional sign, then the leading digits (0 when there are
    // none), held to the 32-bit range.
    static std::int32_t valueOf(const QString &text);
    std::int32_t value() const { return valueOf(text()); }

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
