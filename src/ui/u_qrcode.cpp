/*
 * Turns a text into a grid of dark and light modules and shows it in a dialog.
 * Tf_qrcode::setLink() hands the link to the view and the label; the view encodes it at once,
 * keeps the modules, and derives both size hints and the painting from them. A text that cannot be
 * encoded leaves a grid of size 0, which paints as a plain white area.
 */
#include "ui/u_qrcode.h"

#include <algorithm>
#include <memory>

#include <qrencode.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/u_pane.h"

TQrModules QrEncode(const QString &text)
{
    TQrModules modules;
    // The encoder reads a plain C string from this array, so the array must live until the call
    // returns.
    const QByteArray utf8 = text.toUtf8();
    // Byte mode keeps the link exactly as it is (letter case included).
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    // The default result has size 0 and no modules; callers test the size before using at().
    if (!code || code->width <= 0) return modules;
    modules.size = code->width;
    modules.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < modules.dark.size(); ++i)
        modules.dark[i] = (code->data[i] & 1) != 0; // bit 0: a dark module
    return modules;
}

TQrCodeView::TQrCodeView(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TQrCodeView::setText(const QString &text)
{
    m_modules = QrEncode(text);
    setAccessibleName(m_modules.size > 0 ? QStringLiteral("QR code of ") + text
                                         : QStringLiteral("No QR code: the link is too long for one"));
    // The size hints depend on the module count, so the layout must ask again; update() repaints
    // even when the size stays the same.
    updateGeometry();
    update();
}

QSize TQrCodeView::minimumSizeHint() const
{
    // A code of 25 modules gives (25 + 8) * 4 = 132 pixels per side; without a code it is 8 * 4 =
    // 32.
    const int side = (m_modules.size + 2 * QuietZone) * LeastModule;
    return {side, side};
}

QSize TQrCodeView::sizeHint() const
{
    // Half as large again as the minimum: 25 modules give 198 pixels.
    const int side = (m_modules.size + 2 * QuietZone) * LeastModule * 3 / 2;
    return {side, side};
}

void TQrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white); // a reader needs light around the code, whatever the palette
    if (m_modules.size <= 0) return;
    const int count = m_modules.size + 2 * QuietZone;
    // In a 200 pixel square, 25 modules and the quiet zone make 33, so a module is 200 / 33 = 6
    // pixels and left is (200 - 198) / 2 + 24 = 25. The floor of 1 keeps something drawn in a tiny
    // widget.
    const int module = std::max(1, std::min(width(), height()) / count);
    const int left = (width() - module * count) / 2 + QuietZone * module;
    const int top = (height() - module * count) / 2 + QuietZone * module;
    for (int y = 0; y < m_modules.size; ++y)
        for (int x = 0; x < m_modules.size; ++x)
            if (m_modules.at(x, y)) painter.fillRect(left + x * module, top + y * module, module, module, Qt::black);
}

Tf_qrcode::Tf_qrcode(QWidget *parent)
    : QDialog(parent)
    , m_code(new TQrCodeView(this))
    , m_link(new QLabel(this))
    , m_close(pane::button(QStringLiteral("&Close"), QStringLiteral("close"), this))
{
    setObjectName(QStringLiteral("QRCode"));
    setWindowTitle(QStringLiteral("QR Code"));
    m_code->setObjectName(QStringLiteral("code"));
    m_link->setObjectName(QStringLiteral("link"));
    // Shows the link literally, even if it holds characters that look like markup.
    m_link->setTextFormat(Qt::PlainText);
    m_link->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_link->setAlignment(Qt::AlignCenter);
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_code, 1);
    layout->addWidget(m_link);
    layout->addLayout(buttons);
}

void Tf_qrcode::setLink(const QString &link)
{
    m_code->setText(link);
    m_link->setText(link);
    m_link->setAccessibleName(QStringLiteral("Link: ") + link);
    // Comes last, since the code and the label both change the size the dialog needs.
    adjustSize();
}

QString Tf_qrcode::link() const
{
    return m_link->text();
}
