/*
 * Builds labels, buttons and check boxes without a parent, so each belongs to the layout or widget
 * the caller puts it in; labelFor() also sets the accessible texts of the field it is given.
 */
#include "ui/u_fields.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "ui/u_pane.h"

namespace fields
{
    namespace
    {
        QString withoutClosingColon(const QString &text)
        {
            return text.endsWith(u':') ? text.chopped(1) : text;
        }
    } // namespace

    QLabel *labelFor(const QString &text, QWidget *field, const QString &group)
    {
        auto *label = new QLabel(text);
        label->setBuddy(field);
        // Both closing colons go before joining: group "Colors:" and text "Title:" give "Colors:
        // Title". Without a group the text is used unchanged, colon included.
        field->setAccessibleName(
            group.isEmpty() ? text : withoutClosingColon(group) + QLatin1String(": ") + withoutClosingColon(text));
        if (!group.isEmpty()) field->setAccessibleDescription(group);
        return label;
    }

    QPushButton *button(const QString &caption, const char *name)
    {
        auto *b = new QPushButton(caption);
        b->setObjectName(QLatin1String(name));
        b->setAccessibleName(pane::withoutMnemonic(caption));
        b->setAutoDefault(false);
        return b;
    }

    QCheckBox *checkBox(const QString &caption, const char *name)
    {
        auto *c = new QCheckBox(caption);
        c->setObjectName(QLatin1String(name));
        c->setAccessibleName(pane::withoutMnemonic(caption));
        return c;
    }
} // namespace fields
