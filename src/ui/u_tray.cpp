/*
 * Keeps the tray icon's picture index, hint and shown state in its own members as well as in
 * QSystemTrayIcon, so they can be read back even where no tray exists. The images are loaded at
 * construction, and setImage merely swaps between them.
 */
#include "ui/u_tray.h"

#include <QSystemTrayIcon>

// The pictures are compiled into the program; a static library needs its resources named once.
static void initIconResources()
{
    // Q_INIT_RESOURCE must be used outside a namespace, so this function is not in the anonymous
    // one below; the static runs the lambda once, however often icons are requested.
    static const bool done = []
    {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    (void)done;
}

namespace
{
    // Empty means that the desktop is asked.
    std::optional<bool> g_availableOverride;
}

TTray::TTray(QObject *parent)
    : QObject(parent)
    , m_icon(new QSystemTrayIcon(this))
{
    for (int i = 0; i < ImageCount; ++i)
        m_images[static_cast<std::size_t>(i)] = imageIcon(i);
    m_icon->setIcon(m_images[0]);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](const QSystemTrayIcon::ActivationReason reason)
            {
                // A context or middle click emits nothing.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit clicked();
            });
}

TTray::~TTray() = default;

bool TTray::available()
{
    return g_availableOverride ? *g_availableOverride : QSystemTrayIcon::isSystemTrayAvailable();
}

void TTray::setAvailableForTests(const std::optional<bool> available)
{
    g_availableOverride = available;
}

void TTray::setHint(const QString &hint)
{
    m_hint = hint;
    m_icon->setToolTip(hint);
}

void TTray::setImage(const int index)
{
    // An index outside 0 to 3 leaves the current image in place.
    if (index < 0 || index >= ImageCount) return;
    m_image = index;
    m_icon->setIcon(m_images[static_cast<std::size_t>(index)]);
}

void TTray::showIcon()
{
    m_shown = true;
    m_icon->show();
}

void TTray::hideIcon()
{
    m_shown = false;
    m_icon->hide();
}

QIcon TTray::imageIcon(const int index)
{
    initIconResources();
    return QIcon(QStringLiteral(":/icons/tray%1.png").arg(index));
}

QIcon TTray::applicationIcon()
{
    initIconResources();
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/quillfen-%1.png").arg(size), QSize(size, size));
    return icon;
}
