#pragma once
// The tray icon: four 16 by 16 images (0 the neutral blink image, 1 running with clients, 2 stopped,
// 3 running without clients) and the hint. The status timer keeps image and hint current whether
// or not the icon is shown; both can be read back.

#include <array>
#include <optional>

#include <QIcon>
#include <QObject>
#include <QString>

class QSystemTrayIcon;

class TTray : public QObject
{
    Q_OBJECT

public:
    static constexpr int ImageCount = 4;

    explicit TTray(QObject *parent = nullptr);
    ~TTray() override;

    // Whether the desktop has a tray; tests may decide it instead.
    static bool available();
    static void setAvailableForTests(std::optional<bool> available);

    void setHint(const QString &hint);
    void setImage(int index);
    QString hint() const { return m_hint; }
    int image() const { return m_image; }

    void showIcon();
    void hideIcon();
    bool iconShown() const { return m_shown; }

    static QIcon imageIcon(int index); // the tray image `index` (0 to 3)
    static QIcon applicationIcon();    // the program's icon, every size

signals:
    void clicked();

private:
    QSystemTrayIcon *m_icon;
    std::array<QIcon, ImageCount> m_images;
    QString m_hint;
    int m_image = 0;
    bool m_shown = false;
};
