#pragma once
// Pieces shared by the pages of the main window: the left button pane with its gradient, buttons
// that are at least 113 by 22 pixels and as large as their caption needs, and a page frame.

#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <QTreeView>

class QAbstractItemView;
class QAbstractItemModel;

namespace pane
{
    inline constexpr int ButtonWidth = 113;
    inline constexpr int ButtonHeight = 22;
    inline constexpr int PaneWidth = 129;

    // A button with `caption` as its text and accessible name; `name` is its object name.
    QPushButton *button(const QString &caption, const QString &name, QWidget *parent = nullptr);

    // Lays out `page`: the button pane at the left (when there are buttons), `top` from the top and
    // `bottom` from the bottom, and `content` filling the rest.
    void layoutPage(QWidget *page, const std::vector<QPushButton *> &top, const std::vector<QPushButton *> &bottom,
                    QWidget *content);

    // The list look: alternating rows, the selected row yellow with black text.
    void styleList(QAbstractItemView *view);

    // A list over `model` with one line per row, its columns laid out under header sections of the
    // given widths; `accessibleName` is the page's name.
    QTreeView *list(QAbstractItemModel *model, const QString &name, const QString &accessibleName,
                    const std::vector<int> &widths, QWidget *parent = nullptr);

    // Refreshes a list's model by `refill`, keeping the current row where it still exists.
    template <typename Refill> void keepRow(QTreeView *view, Refill refill);
} // namespace pane

// The left pane: painted with a gradient from the palette's shadow colour to the window colour; as
// wide as its widest button needs, never narrower than 129 pixels.
class TButtonPane : public QWidget
{
    Q_OBJECT

public:
    explicit TButtonPane(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A label that shows as much of its text as fits, ending in an ellipsis; text() stays whole.
class TElidedLabel : public QLabel
{
    Q_OBJECT

public:
    explicit TElidedLabel(const QString &text, QWidget *parent = nullptr);
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

template <typename Refill> void pane::keepRow(QTreeView *view, Refill refill)
{
    const int row = view->currentIndex().isValid() ? view->currentIndex().row() : -1;
    view->setUpdatesEnabled(false); // one change, no flicker
    refill();
    if (row >= 0 && row < view->model()->rowCount()) view->setCurrentIndex(view->model()->index(row, 0));
    view->setUpdatesEnabled(true);
}
