/*
 * Tests how DataProtection seals strings and opens them again with keys taken from an ordered list
 * of stores. Some tests use real key files in a folder made by init(), others a store held in
 * memory whose key and availability they set themselves. The tests also cover failure: values that
 * do not open, stores without a usable key, and a session bus that is absent or unreachable.
 * Failure shows as an empty string together with a false flag, since an empty string alone can be
 * a valid secret.
 */
#include <QtTest>

#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "platform/secretservicestore.h"

#include <memory>

namespace {
using Stores = QList<std::shared_ptr<DataProtection::KeyStore>>;

// Hands out the key it was given, or an empty array to say it has none. It ignores the request to
// create a key, and available is public so that a test can switch the store on midway.
struct FixedKeyStore : DataProtection::KeyStore
{
    explicit FixedKeyStore(QByteArray k, bool available = true) : key(std::move(k)), available(available) {}
    QByteArray masterKey(bool) override { return available ? key : QByteArray(); }
    QByteArray key;
    bool available;
};

// These are modes 0600 and 0700. A folder needs the execute bit for its owner to reach the files
// inside.
constexpr QFile::Permissions UserOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions UserOnlyDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
// For a file of mode 0600 Qt may report 0x6600; the mask 0x7077 leaves 0x6000, which equals
// UserOnlyFile. Group and other bits are kept, so wider access still shows up as a difference.
QFile::Permissions modeOf(const QString &path)
{
    // Qt reports the owner bits twice (ReadOwner and ReadUser); keep the POSIX ones.
    return QFile::permissions(path) & QFile::Permissions(0x7777 & ~0x0700);
}
}

class TestDataProtection : public QObject
{
    Q_OBJECT

    QString m_dir;
    // init() does not create the keys folder, so a store that makes a key has to create the folder
    // as well.
    QString keyPath() const { return m_dir + "/keys/master.key"; }

private Q_SLOTS:
    void init()
    {
        // init() runs before every test function and data row, and the static counter gives each
        // run its own folder: case1, case2 and so on. mkpath() also accepts an existing folder and
        // keeps its contents, so HB_TEST_TMP has to name a fresh place, or old keys would break
        // the tests that expect none.
        static int round = 0;
        m_dir = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QString("case%1").arg(++round));
        QVERIFY(QDir().mkpath(m_dir));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::newRow("ascii") << QString("correct horse battery staple");
        QTest::newRow("unicode") << QString::fromUtf8("共享密码 \u2603 p@ss");
        QTest::newRow("empty") << QString();
        // Clear text that starts with the prefix must still be sealed and come back whole, not be
        // taken for a value already protected.
        QTest::newRow("looks like our prefix") << QString("hbdp1:not really");
        QTest::newRow("long") << QString(5000, QChar('x'));
    }
    void roundTrip()
    {
        QFETCH(QString, secret);
        DataProtection dp({std::make_shared<KeyFileStore>(keyPath())});
        bool ok = false;
        const QString stored = dp.protect(secret, &ok);
        QVERIFY(ok);
        QVERIFY(DataProtection::isProtected(stored));
        // Every string contains the empty one, so the search would fail for the empty secret and
        // is skipped.
        QVERIFY(secret.isEmpty() || !stored.contains(secret));
        QCOMPARE(dp.unprotect(stored, &ok), secret);
        QVERIFY(ok);
        QVERIFY(dp.protect(secret) != stored); // fresh IV each time

        // Another process of the same user: same key file, same clear text.
        DataProtection later({std::make_shared<KeyFileStore>(keyPath())});
        QCOMPARE(later.unprotect(stored, &ok), secret);
        QVERIFY(ok);
    }

    void clearTextPassesThrough_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("phrase") << QString("old clear phrase");
        QTest::newRow("empty") << QString();
        // The leading space makes this clear text, as the prefix counts at the very start only.
        QTest::newRow("prefix not at the start") << QString(" hbdp1:abc");
    }
    void clearTextPassesThrough()
    {
        QFETCH(QString, value);
        DataProtection dp({std::make_shared<KeyFileStore>(keyPath())});
        QVERIFY(!DataProtection::isProtected(value));
        bool ok = false;
        QCOMPARE(dp.unprotect(value, &ok), value);
        QVERIFY(ok);
        QVERIFY(!QFile::exists(keyPath())); // reading clear text makes no key
    }

    void protectedValuesThatDoNotOpenFail()
    {
        DataProtection dp({std::make_shared<KeyFileStore>(keyPath())});
        DataProtection other({std::make_shared<FixedKeyStore>(QByteArray(32, 'k'))});
        const QString good = dp.protect("secret");
        // flip one bit of the sealed bytes themselves (a Base64 letter may carry padding bits only)
        QByteArray sealed = QByteArray::fromBase64(good.mid(6).toLatin1());
        // XOR with 1 always changes the byte, and the middle one lies well inside the sealed data.
        sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 0x01);
        // The prefix "hbdp1:" is six characters long; it is put back so that the value is still
        // recognised as protected and fails on its contents.
        const QString flipped = good.left(6) + QString::fromLatin1(sealed.toBase64());

        const QStringList bad = {
            other.protect("secret"),        // another key
            flipped,                        // altered
            good.left(good.size() - 8),     // cut short
            QString("hbdp1:"),              // nothing sealed
            QString("hbdp1:***not base64"), // garbage
            QString("hbdp1:") + QString::fromUtf8("\u00e9\u00e9\u00e9\u00e9"),
        };
        for (const QString &value : bad) {
            // The flag starts as true, so a call that fails without setting it is caught too.
            bool ok = true;
            QVERIFY2(dp.unprotect(value, &ok).isEmpty() && !ok, qPrintable(value));
        }
    }

    void noKeyNoSecret()
    {
        DataProtection dp({std::make_shared<FixedKeyStore>(QByteArray(32, 'k'), false)});
        bool ok = true;
        QVERIFY(dp.protect("secret", &ok).isEmpty());
        QVERIFY(!ok);
        // A 16-byte key is refused just like a missing one; the stores that work in these tests
        // give 32 bytes.
        DataProtection badKey({std::make_shared<FixedKeyStore>(QByteArray(16, 'k'))});
        QVERIFY(badKey.protect("secret", &ok).isEmpty());
        QVERIFY(!ok);
    }

    // Values sealed while the preferred store was unreachable still open once it
    // is back, and new values go to the first store that gives a key.
    void everyStoreIsTriedWhenOpening()
    {
        // The first store starts out unavailable, so "one" is sealed with the key file's key. Once
        // it is switched on, "two" is sealed with its key, and the same object must open both.
        auto preferred = std::make_shared<FixedKeyStore>(QByteArray(32, 'p'), false);
        auto file = std::make_shared<KeyFileStore>(keyPath());
        DataProtection dp({preferred, file});
        const QString viaFile = dp.protect("one");
        QVERIFY(QFile::exists(keyPath()));
        preferred->available = true;
        const QString viaPreferred = dp.protect("two");
        QCOMPARE(dp.unprotect(viaFile), QString("one"));
        QCOMPARE(dp.unprotect(viaPreferred), QString("two"));
        // With the key file alone "two" must not open, which proves that it was sealed with the
        // preferred store's key.
        DataProtection fileOnly({std::make_shared<KeyFileStore>(keyPath())});
        bool ok = true;
        fileOnly.unprotect(viaPreferred, &ok);
        QVERIFY(!ok);
    }

    void keyFileIsPrivate()
    {
        KeyFileStore store(keyPath());
        // With false the store just looks for a key and leaves the disk alone; with true it
        // creates one if there is none.
        QVERIFY(store.masterKey(false).isEmpty());
        QVERIFY(!QFile::exists(keyPath()));
        const QByteArray key = store.masterKey(true);
        QCOMPARE(key.size(), qsizetype(32));
        QCOMPARE(modeOf(keyPath()), UserOnlyFile);
        QCOMPARE(modeOf(m_dir + "/keys"), UserOnlyDir);
        // A second store on the same path must read the existing key. A new key here would make
        // values sealed earlier unreadable.
        QCOMPARE(KeyFileStore(keyPath()).masterKey(true), key);
        // Hidden files are listed too, so a leftover temporary with a leading dot would be
        // counted.
        QCOMPARE(QDir(m_dir + "/keys").entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left
    }

    void brokenKeyFileIsNeverReplaced()
    {
        QVERIFY(QDir().mkpath(m_dir + "/keys"));
        QFile f(keyPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("short");
        f.close();
        DataProtection dp({std::make_shared<KeyFileStore>(keyPath())});
        bool ok = true;
        // The five bytes are no usable key, yet protect() must fail rather than write a new one:
        // overwriting the file would destroy whatever could still be recovered from it.
        QVERIFY(dp.protect("secret", &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("short"));
    }

    void secretServiceWithoutBusGivesNothing_data()
    {
        QTest::addColumn<QByteArray>("busAddress");
        QTest::newRow("no bus") << QByteArray();
        QTest::newRow("bus address that goes nowhere") << QByteArray("unix:path=/nonexistent/hb-bus");
    }
    void secretServiceWithoutBusGivesNothing()
    {
        QFETCH(QByteArray, busAddress);
        if (busAddress.isEmpty())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // The second row expects true although nothing listens at that path: this call tells
        // whether an address is set, not whether the bus answers.
        QCOMPARE(SecretServiceStore::sessionBusAvailable(), !busAddress.isEmpty());
        SecretServiceStore store(2000);
        // Even when asked to create a key, the store must come back empty-handed, so that
        // DataProtection can move on to the next store.
        QVERIFY(store.masterKey(true).isEmpty());
        QVERIFY(store.masterKey(false).isEmpty());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // The user's instance: no session bus here, so the key file in the config folder.
    void defaultInstanceFallsBackToTheKeyFile()
    {
        // Cleared before instance() is first used in this program, so the shared object finds no
        // session bus.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // This path lies in the configuration folder of the environment, not in m_dir, so on Linux
        // XDG_CONFIG_HOME decides where the key file goes.
        const QString path = DataProtection::defaultKeyFilePath();
        QVERIFY(path.startsWith(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)));
        const QString stored = DataProtection::instance()->protect("secret");
        QVERIFY(DataProtection::isProtected(stored));
        QVERIFY(QFile::exists(path));
        QCOMPARE(modeOf(path), UserOnlyFile);
        QCOMPARE(modeOf(QFileInfo(path).absolutePath()), UserOnlyDir);
        QCOMPARE(DataProtection::instance()->unprotect(stored), QString("secret"));
    }
};

QTEST_GUILESS_MAIN(TestDataProtection)
#include "tst_dataprotection.moc"
