// The log view: each line in coloured pieces, at most 513 lines, always showing the end.

#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <utility>
#include <vector>

#include "config/u_text.h"
#include "ui/u_logpage.h"

namespace
{
    using Pieces = std::vector<std::pair<QString, QString>>; // text, colour name

    // The pieces of one line, neighbouring pieces of the same colour joined.
    Pieces piecesOf(const QTextBlock &block)
    {
        Pieces pieces;
        for (auto it = block.begin(); !it.atEnd(); ++it)
        {
            const QTextFragment fragment = it.fragment();
            const QString colour = fragment.charFormat().foreground().color().name();
            // Joining makes the result independent of how many insertions the text came from: two
            // black fragments in a row come back as one entry. The expected lists must follow
            // suit, with no colour named twice in succession.
            if (!pieces.empty() && pieces.back().second == colour)
                pieces.back().first += fragment.text();
            else
                pieces.emplace_back(fragment.text(), colour);
        }
        return pieces;
    }

    const QString Teal = QStringLiteral("#008080");
    const QString Blue = QStringLiteral("#0000ff");
    const QString Green = QStringLiteral("#008000");
    const QString Black = QStringLiteral("#000000");
} // namespace

class LogPageTest : public QObject
{
    Q_OBJECT

private slots:
    void linesAreColouredByTheirParts_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("colours");
        // The doubled spaces are part of the expected text. The separator ", " brings its own
        // space and the user piece keeps the one from the line, giving " bob"; likewise ">  Browse
        // /x." holds one space more than the line it comes from.
        QTest::newRow("address and user")
            << QStringLiteral("1.2.3.4, bob> Browse /x.")
            << QStringList{QStringLiteral("> "), QStringLiteral("1.2.3.4"), QStringLiteral(", "),
                           QStringLiteral(" bob"), QStringLiteral(">  Browse /x.")}
            << QStringList{Black, Blue, Black, Green, Black};
        QTest::newRow("address only") << QStringLiteral("10.0.0.7> Login page served.")
                                      << QStringList{QStringLiteral("> "), QStringLiteral("10.0.0.7"),
                                                     QStringLiteral(">  Login page served.")}
                                      << QStringList{Black, Blue, Black};
        QTest::newRow("no address") << QStringLiteral("Server stopped.")
                                    << QStringList{QStringLiteral("> Server stopped.")} << QStringList{Black};
        // The comma stands after the ">" here, so it belongs to the message: no user piece may be
        // split off at it, and ">  Deleted a, b." stays black as one piece.
        QTest::newRow("comma after the address part")
            << QStringLiteral("1.2.3.4> Deleted a, b.")
            << QStringList{QStringLiteral("> "), QStringLiteral("1.2.3.4"), QStringLiteral(">  Deleted a, b.")}
            << QStringList{Black, Blue, Black};
    }

    void linesAreColouredByTheirParts()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, colours);
        TLogPage page;
        const double time = 46000.5;
        page.appendLine(QStringLiteral("first"), time);
        page.appendLine(line, time);
        QCOMPARE(page.view()->document()->blockCount(), 2);

        const Pieces pieces = piecesOf(page.view()->document()->lastBlock());
        const QString stamp = QString::fromStdString(DateTimeText(time));
        QCOMPARE(pieces.front(), std::make_pair(stamp, Teal));
        // The front piece is the teal time stamp, which the data rows leave out, hence one more
        // piece than texts and the i + 1 below. A failed comparison leaves the method, so the loop
        // does not index past the end.
        QCOMPARE(pieces.size(), std::size_t(texts.size() + 1));
        for (qsizetype i = 0; i < texts.size(); ++i)
        {
            QCOMPARE(pieces[std::size_t(i + 1)].first, texts[i]);
            QCOMPARE(pieces[std::size_t(i + 1)].second, colours[i]);
        }
    }

    void theViewKeepsTheNewest513LinesAndShowsTheEnd()
    {
        TLogPage page;
        page.resize(400, 200);
        page.show();
        for (int i = 0; i < 600; ++i)
            page.appendLine(QStringLiteral("line %1").arg(i), 46000.5);
        QTextDocument *document = page.view()->document();
        QCOMPARE(document->blockCount(), TLogPage::MaxLines);
        QVERIFY(document->firstBlock().text().endsWith(QStringLiteral("> line 87")));
        QVERIFY(document->lastBlock().text().endsWith(QStringLiteral("> line 599")));
        QScrollBar *bar = page.view()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        page.clearButton()->click();
        QVERIFY(document->isEmpty());
        page.appendLine(QStringLiteral("again"), 46000.5);
        QCOMPARE(document->blockCount(), 1); // no empty line before the first
    }

    // Lines that arrive between two turns of the event loop reach the view together on the next turn,
    // after the lines already shown, in the order they came.
    void linesArrivingTogetherShowOnTheNextTurnInOrder()
    {
        TLogPage page;
        page.resize(400, 200);
        page.show();
        // The widget is fetched by its object name, not through view(), so the test calls no
        // accessor of the page between appending and looking; the turn of the event loop has to
        // bring the lines over.
        const auto *view = page.findChild<QTextEdit *>(QStringLiteral("logView"));
        QVERIFY(view != nullptr);
        QTextDocument *document = view->document();
        struct Batch
        {
            int from, count, blocks;
            QString first;
        };
        // The totals after each batch are 300, 400 and 1400 lines. The last batch alone is larger
        // than the limit, so nothing shown before survives: 1400 - 513 = 887 is the first line
        // left.
        const Batch batches[] = {
            {0, 300, 300, QStringLiteral("> line 0")},
            {300, 100, 400, QStringLiteral("> line 0")},
            {400, 1000, TLogPage::MaxLines, QStringLiteral("> line 887")},
        };
        for (const Batch &batch : batches)
        {
            // Each line is stamped one second after the line before it, 1 / 86400 of a day, so the
            // full comparison below also catches a line shown with the moment of its display
            // instead of its own time.
            for (int i = batch.from; i < batch.from + batch.count; ++i)
                page.appendLine(QStringLiteral("line %1").arg(i), 46000.5 + i / 86400.0);
            QCoreApplication::processEvents();
            QCOMPARE(document->blockCount(), batch.blocks);
            QVERIFY(document->firstBlock().text().endsWith(batch.first));
            QVERIFY(
                document->lastBlock().text().endsWith(QStringLiteral("> line %1").arg(batch.from + batch.count - 1)));
            QCOMPARE(document->lastBlock().text(),
                     QString::fromStdString(DateTimeText(46000.5 + (batch.from + batch.count - 1) / 86400.0)) +
                         QStringLiteral("> line %1").arg(batch.from + batch.count - 1));
        }
        // Walks the 513 blocks from 887 to 1399; checking just both ends would miss a line lost,
        // doubled or swapped in the middle.
        int expected = 887;
        for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next())
            QVERIFY2(block.text().endsWith(QStringLiteral("> line %1").arg(expected++)), qPrintable(block.text()));
        QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    }
};

QTEST_MAIN(LogPageTest)
#include "u_logpage_test.moc"
