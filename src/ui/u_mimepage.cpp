/*
 * Edits a list of "name=type" lines as a two-column tree with two text fields below it. Each tree
 * entry keeps its whole line in the first column's user data; the columns are display text derived
 * from it, while lookup, sorting and reading back go by the stored line. A click fills the fields;
 * adding or modifying builds a new line from them, clears them and sorts the list. setLines() and
 * lines() carry the entries in and out in list order.
 */
#include "ui/u_mimepage.h"

#include <algorithm>

#include <QCollator>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "config/u_text.h"
#include "ui/u_fields.h"

namespace
{
    // A MIME line's name (before the first "=") and type (after it).
    QString mimeName(const QString &line)
    {
        // For "html=text/html" the "=" is at 4, so the name is "html". Without a "=" the whole
        // line is the name.
        const qsizetype at = line.indexOf(QLatin1Char('='));
        return at < 0 ? line : line.left(at);
    }
    QString mimeTypeOf(const QString &line)
    {
        const qsizetype at = line.indexOf(QLatin1Char('='));
        // Later "=" signs stay in the type: "a=b=c" gives "b=c".
        return at < 0 ? QString() : line.mid(at + 1);
    }
} // namespace

TMimePage::TMimePage(QWidget *parent)
    : QWidget(parent)
    , m_list(fields::make<QTreeWidget>("mimelist"))
    , m_extension(fields::make<QLineEdit>("mimeextension"))
    , m_type(fields::make<QLineEdit>("mimetype"))
{
    setObjectName(QLatin1String("Mime Table"));
    auto *layout = new QVBoxLayout(this);

    m_list->setAccessibleName(QLatin1String("Mime Table"));
    m_list->setColumnCount(2);
    m_list->setHeaderLabels({QLatin1String("Extension"), QLatin1String("Mime type")});
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->header()->setStretchLastSection(true);
    // Measured in the list's own font, so the width follows the font size; the last column takes
    // the rest.
    m_list->setColumnWidth(0, m_list->fontMetrics().horizontalAdvance(QLatin1String("Extension__.xhtml")));
    m_list->setMinimumHeight(m_list->fontMetrics().lineSpacing() * 4); // shrinks on a small screen
    connect(m_list, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *line) { clicked(line); });
    layout->addWidget(m_list, 1);

    auto *form = new QFormLayout;
    form->addRow(fields::labelFor(QLatin1String("Extension:"), m_extension), m_extension);
    form->addRow(fields::labelFor(QLatin1String("Mime type:"), m_type), m_type);
    layout->addLayout(form);

    auto *addButton = fields::button(QLatin1String("A&dd"), "mimeadd");
    auto *modifyButton = fields::button(QLatin1String("&Modify"), "mimemodify");
    auto *deleteButton = fields::button(QLatin1String("D&elete"), "mimedelete");
    connect(addButton, &QPushButton::clicked, this, &TMimePage::add);
    connect(modifyButton, &QPushButton::clicked, this, &TMimePage::modify);
    connect(deleteButton, &QPushButton::clicked, this, &TMimePage::remove);
    auto *row = new QHBoxLayout;
    row->addWidget(addButton);
    row->addWidget(modifyButton);
    row->addWidget(deleteButton);
    row->addStretch(1);
    layout->addLayout(row);
}

void TMimePage::setLines(const std::vector<std::string> &lines)
{
    // This deletes the old entries, so pointers to them end here.
    m_list->clear();
    QList<QTreeWidgetItem *> items;
    for (const std::string &line : lines)
        items.append(item(QString::fromStdString(line)));
    m_list->addTopLevelItems(items);
}

std::vector<std::string> TMimePage::lines() const
{
    std::vector<std::string> result;
    // Joining the two columns instead would add a "=" to a line that had none.
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        result.push_back(m_list->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString());
    return result;
}

void TMimePage::clearFields()
{
    m_extension->clear();
    m_type->clear();
}

// The new entry has no parent: the caller owns it until it is added to the list.
QTreeWidgetItem *TMimePage::item(const QString &line) const
{
    auto *entry = new QTreeWidgetItem({mimeName(line), mimeTypeOf(line)});
    entry->setData(0, Qt::UserRole, line);
    return entry;
}

void TMimePage::clicked(QTreeWidgetItem *line)
{
    if (!line) return;
    const QString name = mimeName(line->data(0, Qt::UserRole).toString());
    QString type;
    // The type comes from the first line with this name, ignoring case. With "htm=text/html"
    // before "HTM=text/plain", a click on the second shows "HTM" and "text/html".
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
    {
        const QString text = m_list->topLevelItem(i)->data(0, Qt::UserRole).toString();
        if (!text.contains(QLatin1Char('='))) continue;
        if (mimeName(text).compare(name, Qt::CaseInsensitive) == 0)
        {
            type = mimeTypeOf(text);
            break;
        }
    }
    m_extension->setText(name);
    m_type->setText(type);
    m_extension->setFocus();
}

QString TMimePage::lineFromFields() const
{
    return QString::fromStdString(LowerCaseFold(m_extension->text().toStdString())) + QLatin1Char('=') + m_type->text();
}

void TMimePage::sort()
{
    // Taking entries out changes the current one, so it is remembered first. The entries
    // themselves survive, and the pointer stays valid.
    QTreeWidgetItem *current = m_list->currentItem();
    std::vector<QTreeWidgetItem *> items;
    while (m_list->topLevelItemCount() > 0)
        items.push_back(m_list->takeTopLevelItem(0));
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Whole lines are compared, so the type decides between equal names. Lines that compare equal
    // keep their order, which matters to the first-match lookup in clicked().
    std::stable_sort(
        items.begin(), items.end(),
        [&collator](QTreeWidgetItem *a, QTreeWidgetItem *b)
        { return collator.compare(a->data(0, Qt::UserRole).toString(), b->data(0, Qt::UserRole).toString()) < 0; });
    for (QTreeWidgetItem *entry : items)
        m_list->addTopLevelItem(entry);
    // NoUpdate makes the entry current without selecting it.
    if (current) m_list->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
}

void TMimePage::add()
{
    m_list->addTopLevelItem(item(lineFromFields()));
    clearFields();
    sort();
}

void TMimePage::modify()
{
    QTreeWidgetItem *current = m_list->currentItem();
    // This works on the current entry, not the selection; when it returns here the fields keep
    // their text.
    if (!current || m_extension->text().isEmpty() || m_type->text().isEmpty()) return;
    const QString line = lineFromFields();
    current->setText(0, mimeName(line));
    current->setText(1, mimeTypeOf(line));
    current->setData(0, Qt::UserRole, line);
    clearFields();
    sort();
}

void TMimePage::remove()
{
    // Deleting an entry also takes it out of the tree. selectedItems() returns its own list, so
    // the deletions don't disturb the loop.
    qDeleteAll(m_list->selectedItems());
    clearFields();
}
