/*
 * Builds and styles the common parts of the pages: buttons, the gradient pane that holds them,
 * lists with a hint while empty, and labels that shorten their text. The colour choices rest on
 * contrastRatio(): styleList() uses it to pick the selection colours, quietText() to find the grey
 * of TListView's hint. TListView::setModel() ties a list to its model, so that resets, insertions
 * and removals also update what a screen reader is told. Combo boxes get their spoken name through
 * an accessibility factory shared by the whole process.
 */
#include "ui/u_pane.h"

#include <algorithm>
#include <cmath>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QEvent>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace pane
{
    // An "&" drops out and the character after it is copied unexamined, so "F&older..." gives
    // "Folder..." and "A&&B" gives "A&B"; a lone "&" at the end stays.
    QString withoutMnemonic(const QString &caption)
    {
        QString plain;
        plain.reserve(caption.size());
        for (qsizetype i = 0; i < caption.size(); ++i)
        {
            if (caption[i] == u'&' && i + 1 < caption.size()) ++i; // "&x" shows x, "&&" shows "&"
            plain += caption[i];
        }
        return plain;
    }

    namespace
    {
        // Relative luminance as in WCAG: each sRGB channel is made linear, then weighted. The
        // weights add up to 1, so black gives 0 and white gives 1.
        double relativeLuminance(const QColor &colour)
        {
            const auto channel = [](const double value)
            { return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
            const QColor rgb = colour.toRgb();
            return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
        }

        QColor blend(const QColor &from, const QColor &to, const double share)
        {
            const QColor a = from.toRgb();
            const QColor b = to.toRgb();
            return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * share),
                                    static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * share),
                                    static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * share));
        }
    } // namespace

    namespace
    {
        // Dynamic property that marks the boxes to be named by caption; the factory is asked about
        // other widgets too and has to leave them alone.
        constexpr const char *NamedByCaption = "quillfenNamedByCaption";

        class NamedCombo : public QAccessibleWidget
        {
        public:
            explicit NamedCombo(QWidget *box)
                : QAccessibleWidget(box, QAccessible::ComboBox)
            {
                addControllingSignal(QStringLiteral("currentTextChanged(QString)"));
            }
            QString text(const QAccessible::Text t) const override
            {
                const auto *box = static_cast<const QComboBox *>(widget());
                if (t == QAccessible::Name && !box->accessibleName().isEmpty()) return box->accessibleName();
                if (t == QAccessible::Value) return box->currentText();
                return QAccessibleWidget::text(t);
            }
            // QAccessibleWidget knows nothing of a popup, so opening it is offered here as an
            // action and carried out in doAction().
            QStringList actionNames() const override { return QAccessibleWidget::actionNames() << showMenuAction(); }
            void doAction(const QString &action) override
            {
                if (action == showMenuAction())
                    static_cast<QComboBox *>(widget())->showPopup();
                else
                    QAccessibleWidget::doAction(action);
            }
        };

        // Null tells Qt to go on to its other factories, so unmarked boxes and other widgets keep
        // their usual interface.
        QAccessibleInterface *namedComboFactory(const QString &className, QObject *object)
        {
            if (className == QLatin1String("QComboBox") && object && object->isWidgetType() &&
                object->property(NamedByCaption).toBool())
                return new NamedCombo(static_cast<QWidget *>(object));
            return nullptr;
        }
    } // namespace

    void nameComboByCaption(QComboBox *box)
    {
        // The initialiser of a function's static runs once, so the factory is installed a single
        // time however many boxes are marked.
        static const bool installed = []
        {
            QAccessible::installFactory(namedComboFactory);
            return true;
        }();
        (void)installed;
        box->setProperty(NamedByCaption, true);
    }

    // Putting the larger luminance on top makes the order of the colours irrelevant. Black and
    // white give (1 + 0.05) / (0 + 0.05) = 21.
    double contrastRatio(const QColor &a, const QColor &b)
    {
        const double la = relativeLuminance(a);
        const double lb = relativeLuminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

    QColor readable(const QColor &colour, const QColor &background, const QColor &fallback)
    {
        return contrastRatio(colour, background) >= ReadableContrast ? colour : fallback;
    }

    // With black text and both row colours white, step 5 reaches about 4.0:1 and fails, step 6
    // about 5.7:1 and is taken. Step 10 is the text colour itself; when even that falls short, it
    // is returned anyway.
    QColor quietText(const QPalette &palette)
    {
        const QColor text = palette.color(QPalette::Active, QPalette::Text);
        const QColor base = palette.color(QPalette::Active, QPalette::Base);
        const QColor alternate = palette.color(QPalette::Active, QPalette::AlternateBase);
        // From half-way between base and text towards the text, the first step that reads on both rows.
        for (int step = 5; step <= 10; ++step)
        {
            const QColor grey = blend(base, text, step / 10.0);
            if (contrastRatio(grey, base) >= ReadableContrast && contrastRatio(grey, alternate) >= ReadableContrast)
                return grey;
        }
        return text;
    }

    QPushButton *button(const QString &caption, const QString &name, QWidget *parent)
    {
        auto *b = new QPushButton(caption, parent);
        b->setObjectName(name);
        b->setAccessibleName(withoutMnemonic(caption));
        // The given size is the least; a larger font makes the button larger.
        const QSize hint = b->sizeHint();
        // A hint of 140 by 20 pixels gives a minimum of 140 by 22. The hint is read once, so a
        // caption set later does not raise this floor.
        b->setMinimumSize(std::max(ButtonWidth, hint.width()), std::max(ButtonHeight, hint.height()));
        b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        return b;
    }

    // The page needs its object name before this call, as the pane's name is derived from it.
    // Adding the buttons to the pane's layout makes the pane their parent, so it then owns them.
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
        // Starts from the application's palette, so a palette change of the desktop is followed.
        QPalette palette = QApplication::palette(view);
        const QColor yellow(Qt::yellow);
        // Black text on yellow reaches about 19.6:1 and passes; white text reaches about 1.1:1, so
        // a dark palette keeps its own highlight.
        if (contrastRatio(palette.color(QPalette::Active, QPalette::Text), yellow) >= ReadableContrast)
        {
            // Inactive is set too, so the selected row keeps its colour while another window is
            // active.
            for (const auto group : {QPalette::Active, QPalette::Inactive})
            {
                palette.setColor(group, QPalette::Highlight, yellow);
                palette.setColor(group, QPalette::HighlightedText, Qt::black);
            }
        }
        view->setPalette(palette);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    }

    TListView *list(QAbstractItemModel *model, const QString &name, const QString &accessibleName,
                    const std::vector<int> &widths, QWidget *parent)
    {
        auto *view = new TListView(parent);
        view->setObjectName(name);
        view->setAccessibleName(accessibleName);
        // The model comes before the widths, because the header has no sections to resize until it
        // has one. The view does not take ownership of the model.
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
    // 129 pixels hold a button of the least width, 113, and layoutPage()'s margins of 8 on either
    // side.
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

TListView::TListView(QWidget *parent)
    : QTreeView(parent)
{
}

void TListView::setModel(QAbstractItemModel *model)
{
    // Done before the base call, after which model() would return the new model; an old model that
    // lives on would otherwise keep calling updateDescription().
    if (QAbstractItemModel *old = this->model()) disconnect(old, nullptr, this, nullptr);
    QTreeView::setModel(model);
    if (!model) return;
    connect(model, &QAbstractItemModel::modelReset, this, [this] { updateDescription(); });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { updateDescription(); });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this] { updateDescription(); });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { updateDescription(); });
    // The model may already hold rows, and no signal would tell of them.
    updateDescription();
}

void TListView::setEmptyHint(const QString &hint)
{
    m_hint = hint;
    updateDescription();
    viewport()->update();
}

void TListView::updateDescription()
{
    const bool empty = !model() || model()->rowCount() == 0;
    const QString description = empty ? m_hint : QString();
    if (accessibleDescription() != description) setAccessibleDescription(description);
}

void TListView::paintEvent(QPaintEvent *event)
{
    QTreeView::paintEvent(event);
    // Drawn after the base class, so on top of its background, and on the viewport, where a scroll
    // area shows its contents. A list without a model counts as empty.
    if (m_hint.isEmpty() || (model() && model()->rowCount() > 0)) return;
    QPainter painter(viewport());
    painter.setPen(pane::quietText(palette()));
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     m_hint);
}

void TListView::changeEvent(QEvent *event)
{
    QTreeView::changeEvent(event);
    // The hint's grey is worked out from the palette at each paint, so a repaint is enough to
    // follow a new palette.
    if (event->type() == QEvent::PaletteChange) viewport()->update();
}

TElidedLabel::TElidedLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    // Ignored keeps the text's length from claiming width in a layout; together with the minimum
    // width of 0 it lets the label shrink below its text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize TElidedLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

// Replaces QLabel's own painting, so the text is cut anew for the current width at each paint.
void TElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, static_cast<int>(alignment()), shown);
}
