/*
 * Checks which update address applies for a missing, blank or padded setting, and the form of the
 * built-in addresses and build date. The setting travels through a real QSettings store that
 * outlives each row, so every row writes or removes the key before reading.
 */
#include <QtTest>

#include "app/appinfo.h"

#include <QSettings>

// Runs with a private settings folder (the test runner's HOME), never the user's.
class TestAppInfo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("HalcyonbridgeApp"));
    }

    void updateUrlSetting_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("url");
        QTest::newRow("not set: the built-in address") << QVariant() << AppInfo::UPDATE_URL;
        QTest::newRow("blank: the built-in address") << QVariant(QStringLiteral("  ")) << AppInfo::UPDATE_URL;
        QTest::newRow("set: the setting, trimmed")
            << QVariant(QStringLiteral(" http://127.0.0.1:8123/upgrade.json ")) << "http://127.0.0.1:8123/upgrade.json";
    }
    void updateUrlSetting()
    {
        QFETCH(QVariant, setting);
        QFETCH(QString, url);
        {
            // The inner block destroys this object before updateUrl() is called, which writes
            // pending changes out. An invalid QVariant stands for "not set" and removes what an
            // earlier row stored.
            QSettings settings(QStringLiteral("HalcyonbridgeApp"), QStringLiteral("Settings"));
            if (setting.isValid())
                settings.setValue(QStringLiteral("updateUrl"), setting);
            else
                settings.remove(QStringLiteral("updateUrl"));
        }
        QCOMPARE(AppInfo::updateUrl(), url);
    }

    void addressesAreHttpsOnTheirPaths()
    {
        const QUrl homepage(AppInfo::HOMEPAGE_URL);
        const QUrl update(AppInfo::UPDATE_URL);
        QCOMPARE(homepage.scheme(), QStringLiteral("https"));
        QCOMPARE(homepage.path(), QStringLiteral("/halcyonbridge/"));
        QCOMPARE(update.scheme(), QStringLiteral("https"));
        QCOMPARE(update.path(), QStringLiteral("/halcyonbridge/upgrade.json"));
        // Exactly one space may precede the day: "Jan 5 2024" passes, while the padded "Jan  5
        // 2024" that __DATE__ gives would fail.
        QVERIFY(QRegularExpression(QStringLiteral(R"(^[A-Z][a-z]{2} \d{1,2} \d{4}$)")).match(AppInfo::BUILD_DATE).hasMatch());
    }
};

QTEST_GUILESS_MAIN(TestAppInfo)
#include "tst_appinfo.moc"
