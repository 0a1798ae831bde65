#pragma once
// A share link as a QR code: the code's modules from libqrencode, drawn with Qt, and the window that
// shows the code with the link's text under it (selectable, so it can be copied by hand too).

#include <vector>

#include <QDialog>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// The modules of a QR code, row by row; empty when the text cannot be encoded.
struct TQrModules
{
    int size = 0; // modules per side
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// `text` as UTF-8 in the smallest code that holds it, error correction level M.
TQrModules QrEncode(const QString &text);

// Draws a code black on white with a quiet zone of four modules, each module a whole number of
// pixels, as large as the widget allows.
class TQrCodeView : public QWidget
{
    Q_OBJECT

public:
    explicit TQrCodeView(QWidget *parent = nullptr);
    void setText(const QString &text);
    const TQrModules &modules() const { return m_modules; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr int QuietZone = 4;   // modules of white around the code
    static constexpr int LeastModule = 4; // pixels per module at the least

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TQrModules m_modules;
};

// The window "QR Code": the code of one link and the link as text under it, and "Close".
class Tf_qrcode : public QDialog
{
    Q_OBJECT

public:
    explicit Tf_qrcode(QWidget *parent = nullptr);
    void setLink(const QString &link);
    QString link() const;

    TQrCodeView *code() const { return m_code; }
    QLabel *linkLabel() const { return m_link; }

private:
    TQrCodeView *m_code;
    QLabel *m_link;
    QPushButton *m_close;
};
