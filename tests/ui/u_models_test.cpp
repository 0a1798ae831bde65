// The list models of the main window: table rows in, cells out (texts, the disabled font), and a
// refresh from the real tables.

#include <string>
#include <vector>

#include <QBrush>
#include <QFont>
#include <QtTest>

#include "accounts/u_users.h"
#include "chat/u_chat.h"
#include "config/u_text.h"
#include "support/loaded_core.h"
#include "transfers/u_filestream.h"
#include "ui/u_models.h"

namespace
{
    // The whole part counts days and .5 is half a day more, so the value lies far above the
    // one-day limit under which the last-access column shows a dash.
    constexpr double LastAccess = 45000.5; // a day and an hour well after the zero date

    // Converts to UTF-8, so the rows with umlauts and other scripts reach the models unchanged.
    std::string text(const QString &value)
    {
        return value.toStdString();
    }
} // namespace

// Feeds hand-made rows to the account, room and transfer models and compares the cells, the typed
// row copies and the drawing roles that come out. Each of these three tests has a _data slot whose
// table supplies one run per row, so a new case is normally just a new table row. The last test
// fills the real user, chat and transfer tables instead and checks that refresh() brings their
// contents into the models.
class ModelsTest : public QObject
{
    Q_OBJECT

private slots:
    void anAccountRowKeepsItsFieldsInTheirColumns_data()
    {
        QTest::addColumn<QString>("addr");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("user");
        QTest::addColumn<double>("lastaccess");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QString>("lastAccessText");

        // The expected text comes from the same function the program uses, so the test does not
        // depend on how a date is written, only on the column showing that text for this value.
        const QString used = QString::fromStdString(DateTimeText(LastAccess));
        QTest::newRow("never used") << "0.0.0.0"
                                    << "Bob"
                                    << "bob" << 0.0 << false << "-";
        // 0.99 is still below one whole day and has to read as never used, although it is not
        // zero. The user is logged in here, which shows that the dash does not depend on the
        // log-in state.
        QTest::newRow("less than a day after the zero date") << "10.0.0.2"
                                                             << "Bob"
                                                             << "bob" << 0.99 << true << "-";
        QTest::newRow("used and logged in") << "10.0.0.2"
                                            << "Anna"
                                            << "anna" << LastAccess << true << used;
        QTest::newRow("used, not logged in") << "10.0.0.3"
                                             << "Anna"
                                             << "anna" << LastAccess << false << used;
        // The doubled bars must come back whole, including the pair at the end of the nick, so a
        // row's fields may not be joined and split again at such marks.
        QTest::newRow("separators in the nick") << "10.0.0.4"
                                                << "a||b||"
                                                << "carl" << 0.0 << false << "-";
        QTest::newRow("a mark-like nick and user") << "10.0.0.5"
                                                   << "<!--x"
                                                   << "<!--dave" << 0.0 << true << "-";
        QTest::newRow("letters of other scripts") << "::1"
                                                  << "\u00c4nne \u65e5"
                                                  << "\u00e4" << 0.0 << true << "-";
    }

    void anAccountRowKeepsItsFieldsInTheirColumns()
    {
        QFETCH(QString, addr);
        QFETCH(QString, nick);
        QFETCH(QString, user);
        QFETCH(double, lastaccess);
        QFETCH(bool, loggedIn);
        QFETCH(QString, lastAccessText);

        TAccountModel model;
        // The row under test is the second one. The first is a fixed neighbour with different
        // values, so a model that mixed up its rows would fail the comparisons below.
        const std::vector<TUserRow> rows{{"1.2.3.4", "First", "first", 0},
                                         {text(addr), text(nick), text(user), lastaccess}};
        // The callback must be asked with the user name, not the nick: asked with "Bob" instead of
        // "bob" it would answer true, and the rows that expect a logged-out user would fail.
        model.setRows(rows, [&](const std::string &name) { return name == text(user) ? loggedIn : true; });
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.columnCount(), int(TAccountModel::ColumnCount));
        QCOMPARE(model.cell(1, TAccountModel::Address), addr);
        QCOMPARE(model.cell(1, TAccountModel::Nick), nick);
        QCOMPARE(model.cell(1, TAccountModel::Username), user);
        QCOMPARE(model.cell(1, TAccountModel::LastAccess), lastAccessText);
        // ColumnCount is one past the last column. Asking for it must give an empty text instead
        // of reading beyond the row.
        QCOMPARE(model.cell(1, TAccountModel::ColumnCount), QString());
        QCOMPARE(model.data(model.index(1, TAccountModel::Nick)).toString(), nick);
        QCOMPARE(model.data(model.index(1, TAccountModel::Nick), Qt::AccessibleTextRole).toString(), nick);

        const TAccountModel::TRow row = model.row(1);
        QCOMPARE(row.user, user);
        QCOMPARE(row.loggedIn, loggedIn);
        QCOMPARE(model.disabled(1), !loggedIn);
        // An account that is not logged in is drawn grey and italic, in every column.
        for (int column = 0; column < TAccountModel::ColumnCount; ++column)
        {
            const QModelIndex index = model.index(1, column);
            // An invalid variant leaves the view's normal font and colour in force, so a logged-in
            // row has to return nothing for these two roles.
            QCOMPARE(model.data(index, Qt::FontRole).isValid(), !loggedIn);
            QCOMPARE(model.data(index, Qt::ForegroundRole).isValid(), !loggedIn);
            if (!loggedIn) QVERIFY(model.data(index, Qt::FontRole).value<QFont>().italic());
        }
        // The neighbour was reported as logged in, so the grey look of row 1 must not spread to
        // it.
        QVERIFY(!model.disabled(0));
        QCOMPARE(model.cell(0, TAccountModel::Username), QStringLiteral("first"));
    }

    void aRoomRowShowsItsNameAndMemberCount_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("members");
        QTest::addColumn<QString>("count");

        QTest::newRow("lobby") << "lobby" << 3 << "3";
        // A room without members shows the digit 0, not a blank cell.
        QTest::newRow("empty room") << "quiet" << 0 << "0";
        QTest::newRow("separators in the name") << "a||b||" << 12 << "12";
        QTest::newRow("a mark-like name") << "<!--x" << 1 << "1";
    }

    void aRoomRowShowsItsNameAndMemberCount()
    {
        QFETCH(QString, name);
        QFETCH(int, members);
        QFETCH(QString, count);

        TRoomModel model;
        model.setRows({TChatRoomRow{text(name), members}});
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.columnCount(), int(TRoomModel::ColumnCount));
        QCOMPARE(model.cell(0, TRoomModel::Name), name);
        QCOMPARE(model.cell(0, TRoomModel::Users), count);
        // row() hands back the count as a number, while the cell above holds its text.
        QCOMPARE(model.row(0).name, name);
        QCOMPARE(model.row(0).users, members);
        QVERIFY(!model.disabled(0));
        // Rooms have no disabled state, so no font of their own is offered to the view.
        QVERIFY(!model.data(model.index(0, 0), Qt::FontRole).isValid());
    }

    void aTransferRowShowsSizeTextsAndTheAverageSpeed_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("pos");
        QTest::addColumn<int>("elapsed");
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("sizeText");
        QTest::addColumn<QString>("speed");

        // Elapsed time is in milliseconds and a megabyte is 1024 * 1024 bytes: 1048576 bytes in
        // 1000 ms give 1.00 MB/s.
        QTest::newRow("a megabyte a second") << "anna"
                                             << "/srv/a.iso" << qint64(4 << 20) << qint64(1 << 20) << 1000 << "1.00 MB"
                                             << "4.00 MB"
                                             << "1.00 MB/s";
        // Below 1024 the amount stays in bytes and has no decimals.
        QTest::newRow("bytes") << "bob"
                               << "/srv/b.txt" << qint64(900) << qint64(512) << 1000 << "512 Byte(s)"
                               << "900 Byte(s)"
                               << "512 Byte(s)/s";
        // With no time elapsed there is nothing to divide by, and the speed has to read as zero.
        QTest::newRow("no time yet") << "bob"
                                     << "/srv/b.txt" << qint64(900) << qint64(512) << 0 << "512 Byte(s)"
                                     << "900 Byte(s)"
                                     << "0 Byte(s)/s";
        QTest::newRow("nothing read yet") << "bob"
                                          << "/srv/empty" << qint64(0) << qint64(0) << 500 << "0 Byte(s)"
                                          << "0 Byte(s)"
                                          << "0 Byte(s)/s";
        // 3000 bytes in 1500 ms are 2000 bytes a second, and 2000 / 1024 is shown as 1.95 KB/s.
        // The position is 3000 / 1024 = 2.93 and the size 10000 / 1024 = 9.77.
        QTest::newRow("speed cut to whole bytes") << "carl"
                                                  << "/srv/c" << qint64(10000) << qint64(3000) << 1500 << "2.93 KB"
                                                  << "9.77 KB"
                                                  << "1.95 KB/s";
        // The values are widened before the shift because 5 << 30 does not fit an int. 5 GB in
        // 2000 ms make 2.50 GB/s, which also needs 64-bit arithmetic inside the model.
        QTest::newRow("above 4 GB") << "dave"
                                    << "/srv/big.bin" << (qint64(6) << 30) << (qint64(5) << 30) << 2000 << "5.00 GB"
                                    << "6.00 GB"
                                    << "2.50 GB/s";
        QTest::newRow("separators in the names") << "a||b"
                                                 << "/srv/x||y||" << qint64(1) << qint64(1) << 1000 << "1 Byte(s)"
                                                 << "1 Byte(s)"
                                                 << "1 Byte(s)/s";
    }

    void aTransferRowShowsSizeTextsAndTheAverageSpeed()
    {
        QFETCH(QString, user);
        QFETCH(QString, file);
        QFETCH(qint64, size);
        QFETCH(qint64, pos);
        QFETCH(int, elapsed);
        QFETCH(QString, position);
        QFETCH(QString, sizeText);
        QFETCH(QString, speed);

        Tcustomtransferdata transfer;
        transfer.id = 7;
        transfer.username = text(user);
        transfer.filename = text(file);
        transfer.size = size;
        transfer.pos = pos;
        transfer.elapsed = elapsed;
        TTransferModel model;
        model.setRows({transfer});
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.columnCount(), int(TTransferModel::ColumnCount));
        // This row already holds finished texts for position, size and speed, unlike the room row
        // with its plain number.
        const TTransferModel::TRow row = model.row(0);
        QCOMPARE(row.user, user);
        QCOMPARE(row.filename, file);
        QCOMPARE(row.position, position);
        QCOMPARE(row.size, sizeText);
        QCOMPARE(row.speed, speed);
        QCOMPARE(model.cell(0, TTransferModel::Speed), speed);
        QVERIFY(!model.disabled(0));
    }

    void theModelsReadTheirTables()
    {
        // Declared first so that it outlives the three models below, which read the tables it
        // loads.
        const LoadedCore core({.accounts = true, .chat = true, .transfers = true});
        // No address or last access is set, which is why the address cell further down shows
        // 0.0.0.0. The same record is reused for both accounts.
        TUserData account;
        account.user = "anna";
        account.nick = "Anna";
        QVERIFY(UsersAdd(account, "pw"));
        account.user = "bob";
        account.nick = "Bob";
        QVERIFY(UsersAdd(account, "pw"));
        ChatActiveUserAdd("ANNA"); // active chat users compare without regard to letter case
        QVERIFY(ChatRoomAdd("lobby"));
        QVERIFY(ChatUsersSet("lobby", {"anna", "bob"}));
        // 1024 of 2048 bytes after 1000 ms give the 1.00 KB/s expected below. The 8 is the id by
        // which the transfer is stopped later.
        TransferUpdate("bob", "/srv/b.iso", 1000, 8, 2048, 1024);

        TAccountModel accounts;
        // Adding the accounts has raised the flag. This is checked first, since otherwise the
        // check after refresh() would prove nothing.
        QVERIFY(UsersModified());
        accounts.refresh();
        QVERIFY(!UsersModified()); // the rebuild clears the flag
        QCOMPARE(accounts.rowCount(), 2);
        QCOMPARE(accounts.cell(0, TAccountModel::Nick), QStringLiteral("Anna"));
        QCOMPARE(accounts.cell(0, TAccountModel::Address), QStringLiteral("0.0.0.0"));
        QVERIFY(accounts.row(0).loggedIn);
        // Bob was never made an active chat user, only a member of the room, and membership alone
        // does not count as being logged in.
        QVERIFY(accounts.disabled(1));

        TRoomModel rooms;
        rooms.refresh();
        QCOMPARE(rooms.rowCount(), 1);
        QCOMPARE(rooms.row(0).users, 2);

        TTransferModel transfers;
        transfers.refresh();
        QCOMPARE(transfers.rowCount(), 1);
        QCOMPARE(transfers.row(0).speed, QStringLiteral("1.00 KB/s"));
        TransferStop(8, "/srv/b.iso");
        // A refresh must also drop rows whose transfer has left the table, down to an empty model.
        transfers.refresh();
        QCOMPARE(transfers.rowCount(), 0);
    }
};

// The fonts and brushes need a GUI application object, which this macro creates. The .moc include
// after it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(ModelsTest)
#include "u_models_test.moc"
