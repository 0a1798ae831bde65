#include "ui/u_pane.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace pane
{
    QPushButton *button(const QString &caption, const QString &name, QWidget *parent)
    {
        auto *b = new QPushButton(caption, parent);
        b->setObjectName(name);
        b->setAccessibleName(caption);
        // The given size is the least; a larger font makes the button larger.
        const QSize hint = b->sizeHint();
        b->setMinimumSize(std::max(ButtonWidth, hint.width()), std::max(ButtonHeight, hint.height()));
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        return b;
    }

    void layoutPage(QWidget *page, const std::vector<QPushButton *> &top, const std::vector<QPushButton *> &bottom,
                    QWidget *content)
    {
        auto *layout = new QHBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        if (!top.empty() || !bottom.empty())
        {
            auto *side = new TButtonPane(page);
            side->setObjectName(page->objectName() + QStringLiteral("Pane"));
            auto *buttons = new QVBoxLayout(side);
            buttons->setContentsMargins(8, 8, 8, 8);
            buttons->setSpacing(6);
            for (QPushButton *b : top)
                buttons->addWidget(b);
            buttons->addStretch();
            for (QPushButton *b : bottom)
                buttons->addWidget(b);
            layout->addWidget(side);
        }
        layout->addWidget(content, 1);
    }

    void styleList(QAbstractItemView *view)
    {
        view->setAlternatingRowColors(true);
        QPalette palette = view->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive})
        {
            palette.setColor(group, QPalette::Highlight, Qt::yellow);
            palette.setColor(group, QPalette::HighlightedText, Qt::black);
        }
        view->setPalette(palette);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }

    QTreeView *list(QAbstractItemModel *model, const QString &name, const QString &accessibleName,
                    const std::vector<int> &widths, QWidget *parent)
    {
        auto *view = new QTreeView(parent);
        view->setObjectName(name);
        view->setAccessibleName(accessibleName);
        view->setModel(model);
        view->setRootIsDecorated(false);
        view->setUniformRowHeights(true);
        view->setItemsExpandable(false);
        view->setAllColumnsShowFocus(true);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        styleList(view);
        QHeaderView *header = view->header();
        header->setStretchLastSection(false); // every column keeps the width it is given
        header->setSectionsMovable(false);
        for (std::size_t c = 0; c < widths.size(); ++c)
            header->resizeSection(static_cast<int>(c), widths[c]);
        return view;
    }
} // namespace pane

TButtonPane::TButtonPane(QWidget *parent)
    : QWidget(parent)
{
    setMinimumWidth(pane::PaneWidth);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
}

void TButtonPane::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, palette().color(QPalette::Shadow));
    gradient.setColorAt(1, palette().color(QPalette::Window));
    painter.fillRect(rect(), gradient);
}

TElidedLabel::TElidedLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize TElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

void TElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, static_cast<int>(alignment()), shown);
}
