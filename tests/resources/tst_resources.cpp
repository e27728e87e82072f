#include <QtTest>

#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTableWidget>

class TestResources : public QObject
{
    Q_OBJECT
private:
    static QString styleSheet()
    {
        QFile file(QStringLiteral(":/style.qss"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private Q_SLOTS:
    void appIconIs512Square()
    {
        const QImage icon(QStringLiteral(":/app_icon.png"));
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.size(), QSize(512, 512));
        QVERIFY(icon.hasAlphaChannel());
    }

    void styleSheetParsesAndApplies()
    {
        const QString sheet = styleSheet();
        QVERIFY(!sheet.isEmpty());
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        qApp->setStyleSheet(sheet);
        QWidget window;
        auto *send = new QPushButton(QStringLiteral("发送"), &window);
        send->setObjectName(QStringLiteral("sendButton"));
        auto *plain = new QPushButton(QStringLiteral("取消"), &window);
        new QComboBox(&window);
        auto *table = new QTableWidget(2, 2, &window);
        table->setSortingEnabled(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Rules reached the widgets: the primary button is blue, a plain one is not.
        QCOMPARE(send->palette().color(QPalette::Button), QColor(0x25, 0x63, 0xeb));
        QVERIFY(plain->palette().color(QPalette::Button) != QColor(0x25, 0x63, 0xeb));
        qApp->setStyleSheet(QString());
    }

    // Every resource the style sheet names exists and renders at the size it is drawn at.
    void styleSheetImagesExist()
    {
        const QHash<QString, QSize> expected = {
            {QStringLiteral(":/icons/arrow_drop_down.svg"), QSize(16, 16)},
            {QStringLiteral(":/icons/sort_asc.svg"), QSize(9, 6)},
            {QStringLiteral(":/icons/sort_desc.svg"), QSize(9, 6)},
        };
        QSet<QString> referenced;
        const QRegularExpression url(QStringLiteral("url\\(\\s*\"?([^)\"]+)\"?\\s*\\)"));
        for (QRegularExpressionMatchIterator it = url.globalMatch(styleSheet()); it.hasNext();)
            referenced.insert(it.next().captured(1));
        QCOMPARE(referenced, QSet<QString>(expected.keyBegin(), expected.keyEnd()));
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            QSvgRenderer renderer(it.key());
            QVERIFY2(renderer.isValid(), qPrintable(it.key()));
            QCOMPARE(renderer.defaultSize(), it.value());
        }
    }
};

QTEST_MAIN(TestResources)
#include "tst_resources.moc"
