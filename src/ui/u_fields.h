#pragma once
// The parts the settings dialog's pages are made of: labelled fields, buttons and check boxes with
// their object names, accessible names and Alt-letter mnemonics.

#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace fields
{
    // A label for `field`, linked to it as its buddy. The field's accessible name is the label's
    // text; where the same caption stands in several groups of a page ("Title" under "Html
    // Formatting:" and under "Table Colors:"), the group comes first: "Table Colors: Title".
    QLabel *labelFor(const QString &text, QWidget *field, const QString &group = {});

    // `caption` may mark its mnemonic with "&"; the accessible name is the caption without it.
    // Buttons of the dialogs never take Enter for themselves.
    QPushButton *button(const QString &caption, const char *name);
    QCheckBox *checkBox(const QString &caption, const char *name);

    template <class Field> Field *make(const char *name)
    {
        auto *f = new Field;
        f->setObjectName(QLatin1String(name));
        return f;
    }
} // namespace fields
