#pragma once
// Pieces shared by the pages of the main window: the left button pane with its gradient, buttons
// that are at least 113 by 22 pixels and as large as their caption needs, and a page frame.

#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <QTreeView>

class QAbstractItemView;
class QComboBox;
class QAbstractItemModel;
class TListView;

namespace pane
{
    inline constexpr int ButtonWidth = 113;
    inline constexpr int ButtonHeight = 22;
    inline constexpr int PaneWidth = 129;

    // A button with `caption` as its text and accessible name; `name` is its object name. An "&" in
    // the caption marks its Alt-letter mnemonic and is left out of the accessible name.
    QPushButton *button(const QString &caption, const QString &name, QWidget *parent = nullptr);

    // A caption without its mnemonic mark: "&Apply" gives "Apply" ("&&" stays one "&").
    QString withoutMnemonic(const QString &caption);

    // On Linux Qt names a combo box by its current text; after this a screen reader hears the box's
    // accessible name (its caption) as the name and the text as its value. Call it before the box's
    // accessible name is set: setting it already creates the box's accessible interface.
    void nameComboByCaption(QComboBox *box);

    // The contrast ratio of two colours as WCAG defines it: 1 (equal) to 21 (black on white).
    double contrastRatio(const QColor &a, const QColor &b);
    inline constexpr double ReadableContrast = 4.5;
    // `colour` when it reaches 4.5:1 against `background`, otherwise `fallback`.
    QColor readable(const QColor &colour, const QColor &background, const QColor &fallback);
    // A grey for rows drawn as inactive: the palette's text blended towards its base as far as a
    // contrast of 4.5:1 against both row colours (base and alternate base) allows.
    QColor quietText(const QPalette &palette);

    // Lays out `page`: the button pane at the left (when there are buttons), `top` from the top and
    // `bottom` from the bottom, and `content` filling the rest.
    void layoutPage(QWidget *page, const std::vector<QPushButton *> &top, const std::vector<QPushButton *> &bottom,
                    QWidget *content);

    // The list look: alternating rows, the selected row yellow with black text where the palette is
    // light (its text reads on yellow); with a dark palette the palette's own highlight.
    void styleList(QAbstractItemView *view);

    // A list over `model` with one line per row, its columns laid out under header sections of the
    // given widths; `accessibleName` is the page's name.
    TListView *list(QAbstractItemModel *model, const QString &name, const QString &accessibleName,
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

// A list of rows that shows a hint in its empty area while it has no rows ("No accounts yet: press
// New Account."); the hint is also its accessible description then.
class TListView : public QTreeView
{
    Q_OBJECT

public:
    explicit TListView(QWidget *parent = nullptr);
    void setModel(QAbstractItemModel *model) override;
    void setEmptyHint(const QString &hint);
    QString emptyHint() const { return m_hint; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateDescription();
    QString m_hint;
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
