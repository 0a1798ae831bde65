#pragma once
// The "Shares" page: the share links (made on the web by accounts with the right, or here by the
// owner) with the buttons "New Share", "Copy Link", "QR Code" and "Revoke". The list is a model over
// copies of the share-link table, refreshed at every tick of the status timer.

#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QWidget>

#include "accounts/u_sharelinks.h"
#include "ui/u_pane.h"

class QPushButton;
class Tf_newshare;
class Tf_qrcode;

// The base of the links made in the panel: "http://" or "https://", then the public address as
// typed (a scheme typed with it and closing "/" left out), or this computer's first network address
// with the port when the public address is empty ("https://192.168.1.20:8443").
QString ShareBaseAddress(bool https, std::int32_t port, const QString &publicAddress);

class TShareModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        Link,
        Shared,
        MadeBy,
        Expires,
        Downloads,
        Password,
        ColumnCount
    };

    explicit TShareModel(QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // The cell's text; for screen readers the column's caption and the text ("Downloads: 2 of 5").
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The links shown; the model resets only when they differ from those it holds.
    void setLinks(std::vector<TShareLink> links);
    const TShareLink *link(int row) const;
    // The row of the link with `token`, or -1.
    int rowOf(const std::string &token) const;

    // A cell's text: the whole address, the shared path, the account that made the link or
    // "(owner)", the end as a date-time text or "Never", the downloads ("3", or "3 of 10" with a
    // limit), "Yes" or "No".
    static QString cellText(const TShareLink &link, int column);
    static QString caption(int column);

private:
    std::vector<TShareLink> m_links;
};

class TSharesPage : public QWidget
{
    Q_OBJECT

public:
    explicit TSharesPage(QWidget *parent = nullptr);

    // From the share-link table, keeping the selected link selected.
    void refresh();
    // The selected link, if any.
    std::optional<TShareLink> selectedLink() const;

    TShareModel *model() const { return m_model; }
    TListView *list() const { return m_list; }
    QPushButton *newButton() const { return m_new; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *qrButton() const { return m_qr; }
    QPushButton *revokeButton() const { return m_revoke; }
    Tf_newshare *newShareDialog() const { return m_newShare; }
    Tf_qrcode *qrWindow() const { return m_qrWindow; }

public slots:
    // The New Share dialog, modally; Apply makes the link with the panel's base address.
    void newShare();
    // The selected link's address to the clipboard.
    void copyLink();
    // The selected link in the QR Code window.
    void showQrCode();
    // Removes the selected link after asking (Yes/No).
    void revoke();

private:
    void select(const std::string &token);

    TShareModel *m_model;
    TListView *m_list;
    QPushButton *m_new;
    QPushButton *m_copy;
    QPushButton *m_qr;
    QPushButton *m_revoke;
    Tf_newshare *m_newShare;
    Tf_qrcode *m_qrWindow;
};
