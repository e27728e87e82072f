/*
 * Drives a ShareSecurityManager through its public calls and checks both what it answers and what
 * it writes to its JSON rules file. init() gives a test its own directory, key file and clock, and
 * open() builds a manager on them. A second open() on the same path stands for a restart, which is
 * how persistence is checked. Peers with other phrases get files of their own and exchange
 * envelopes with the first manager. Time moves only when a test changes m_now, so expiry needs no
 * waiting. The process-wide store and the QSettings fallback phrase lie outside the test
 * directory, so the tests that touch them reset the values that later tests could notice.
 */
#include <QtTest>

#include "platform/dataprotection.h"
#include "platform/keyfilestore.h"
#include "protocol/transferprotocol.h"
#include "security/framesealer.h"
#include "security/linkcipher.h"
#include "security/sharesecuritymanager.h"

#include <memory>

namespace {
// 64 bits wide so that a product with an int number of hours is computed in 64 bits: 2147483647
// hours are 7730941129200000 ms.
constexpr qint64 HourMs = 3600000;
constexpr qint64 T0 = 1700000000000; // the test clock's start, ms since the epoch

// Yields an empty master key whatever is asked, which leaves DataProtection nothing to protect a
// phrase with. phraseThatCannotBeProtectedIsNotWritten uses it to reach the refused save.
struct NoKeyStore : DataProtection::KeyStore
{
    QByteArray masterKey(bool) override { return QByteArray(); }
};

// Collects warning texts while alive.
class WarningLog
{
public:
    // The handler is a plain function and finds its object through s_current, so that is set
    // before the handler is installed and cleared only after the old one is back. There is one
    // s_current, so only one log may be alive at a time.
    WarningLog() { s_current = this; m_previous = qInstallMessageHandler(handler); }
    ~WarningLog() { qInstallMessageHandler(m_previous); s_current = nullptr; }
    int count(const QString &needle) const
    {
        return int(std::count_if(m_lines.begin(), m_lines.end(), [&](const QString &l) { return l.contains(needle); }));
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        // Messages are not passed on to the previous handler: while a log lives, warnings end up
        // in m_lines alone and other message types are dropped.
        if (type == QtWarningMsg && s_current)
            s_current->m_lines.append(msg);
    }
    static inline WarningLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// A file that cannot be opened, is not JSON or holds no object at the top gives an empty object,
// so a later value() lookup yields a default and not an error.
QJsonObject readJson(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

void writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    // QVERIFY returns from this helper only. The calling test is marked as failed but runs on,
    // with whatever file was there.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(o).toJson());
}
} // namespace

class TestShareSecurityManager : public QObject
{
    Q_OBJECT

    QString m_dir;
    // The clock of the managers from open(): their lambda reads this member at each call, so a
    // change here moves the time for managers that are already open too.
    qint64 m_now = T0;
    // Managers keep a raw pointer to this object. They are locals of a test and are gone before
    // the next init() replaces it.
    std::unique_ptr<DataProtection> m_protection;

    QString rulesPath() const { return m_dir + "/security_rules.json"; }

    // An empty path means the test's rules file and a null p means m_protection. Called again
    // while an earlier manager is alive, it loads what that one has saved so far.
    std::unique_ptr<ShareSecurityManager> open(const QString &path = QString(), const DataProtection *p = nullptr)
    {
        return std::make_unique<ShareSecurityManager>(path.isEmpty() ? rulesPath() : path,
                                                      p ? p : m_protection.get(), [this] { return m_now; });
    }
    // A named file per peer keeps the phrases apart: with a shared file the last
    // setEncryptionKeyPhrase() would decide what both load. The encryption switch is left as the
    // manager starts.
    std::unique_ptr<ShareSecurityManager> withPhrase(const QString &phrase, const QString &name)
    {
        auto m = open(m_dir + "/" + name + ".json");
        m->setEncryptionKeyPhrase(phrase);
        return m;
    }

private Q_SLOTS:
    // QtTest calls this before each test function and again for each data row, so rows of
    // tokenExpiry do not see each other's tokens.
    void init()
    {
        static int round = 0;
        // With HB_TEST_TMP unset the directories are made under the working directory. mkpath()
        // also succeeds on an existing directory, so the base must be empty at the start: a rules
        // file left in it would be loaded as saved state.
        m_dir = QDir(qEnvironmentVariable("HB_TEST_TMP")).filePath(QString("case%1").arg(++round));
        QVERIFY(QDir().mkpath(m_dir));
        m_now = T0;
        m_protection = std::make_unique<DataProtection>(
            QList<std::shared_ptr<DataProtection::KeyStore>>{std::make_shared<KeyFileStore>(m_dir + "/master.key")});
    }

    // ---- envelopes ----

    void emptyPayloadGivesMinimalEnvelope()
    {
        auto m = withPhrase("alpha", "a");
        const QByteArray envelope = m->encryptFrame(TransferProtocol::TransferComplete, QByteArray());
        // 49 bytes is the fixed cost of an envelope; sealerFollowsTheSwitch relies on the same
        // number when it expects 1000 + 49 in the length field.
        QCOMPARE(envelope.size(), qsizetype(49));
        // Both outputs start with values the envelope does not hold, so the checks below prove
        // that decryptFrame() wrote the type and also cleared the payload.
        TransferProtocol::PacketType type = TransferProtocol::Ping;
        QByteArray payload("x");
        QVERIFY(m->decryptFrame(envelope, &type, &payload));
        QCOMPARE(type, TransferProtocol::TransferComplete);
        QVERIFY(payload.isEmpty());
        // One byte under the minimum cannot hold a whole envelope and has to be refused by its
        // length.
        QVERIFY(!m->decryptFrame(envelope.left(48), &type, &payload));
    }

    // The same type, payload and key must still give different bytes, or an observer could tell
    // that a message was repeated. Both open, because the refusal of a second opening goes by
    // envelope and not by content.
    void sealingTwiceDiffersAndBothOpen()
    {
        auto m = withPhrase("alpha", "a");
        const QByteArray payload(100, 'p');
        const QByteArray a = m->encryptFrame(TransferProtocol::FileData, payload);
        const QByteArray b = m->encryptFrame(TransferProtocol::FileData, payload);
        QVERIFY(a != b);
        for (const QByteArray &e : {a, b}) {
            TransferProtocol::PacketType type{};
            QByteArray out;
            QVERIFY(m->decryptFrame(e, &type, &out));
            QCOMPARE(type, TransferProtocol::FileData);
            QCOMPARE(out, payload);
        }
    }

    void singleChangedByteFails()
    {
        auto m = withPhrase("alpha", "a");
        const QByteArray envelope = m->encryptFrame(TransferProtocol::TransferComplete, QByteArray());
        // Walks over all 49 bytes, so no part of the envelope can be changed unnoticed. With an
        // empty payload nothing but the fixed part is tested here.
        for (int i = 0; i < envelope.size(); ++i) {
            QByteArray altered = envelope;
            altered[i] = char(altered[i] ^ 0x20);
            TransferProtocol::PacketType type = TransferProtocol::Ping;
            // Filled beforehand to show that a failed decryptFrame() leaves the caller's variables
            // alone and hands out no half-checked data.
            QByteArray payload("kept");
            QVERIFY2(!m->decryptFrame(altered, &type, &payload), qPrintable(QString("byte %1").arg(i)));
            QCOMPARE(type, TransferProtocol::Ping);
            QCOMPARE(payload, QByteArray("kept"));
        }
    }

    // An envelope opens once under its key: sent again (recorded on the way) it fails
    // as an altered one does, also after the phrase was changed and changed back. An
    // altered copy that failed does not use the original's nonce up.
    void envelopeOpensOnceUnderItsKey()
    {
        auto m = withPhrase("alpha", "a");
        const QByteArray note = m->encryptFrame(TransferProtocol::QuickNote, "{\"text\":\"once\"}");
        QByteArray altered = note;
        // The payload has 15 characters, so the envelope has 49 + 15 = 64 bytes and index 60
        // exists. Shortening the text below 12 characters would put the index out of range.
        altered[60] = char(altered[60] ^ 1);
        // Null output pointers are accepted when only the verdict matters. This attempt comes
        // before the genuine one on purpose: it must not count as the first opening.
        QVERIFY(!m->decryptFrame(altered, nullptr, nullptr));

        TransferProtocol::PacketType type{};
        QByteArray payload;
        QVERIFY(m->decryptFrame(note, &type, &payload));
        QCOMPARE(payload, QByteArray("{\"text\":\"once\"}"));
        type = TransferProtocol::Ping;
        payload = "kept";
        QVERIFY(!m->decryptFrame(note, &type, &payload));
        QCOMPARE(type, TransferProtocol::Ping);
        QCOMPARE(payload, QByteArray("kept"));

        // Sealed under the first phrase and left unopened, so that it can show below that a failed
        // try under another key does not use it up.
        const QByteArray later = m->encryptFrame(TransferProtocol::QuickNote, "{}");
        m->setEncryptionKeyPhrase("beta");
        QVERIFY(!m->decryptFrame(later, nullptr, nullptr)); // another key
        m->setEncryptionKeyPhrase("alpha");
        // The record of opened envelopes outlives the change of phrase. If it were emptied with
        // the key, changing the phrase back would let this one open a second time.
        QVERIFY(!m->decryptFrame(note, nullptr, nullptr));
        QVERIFY(m->decryptFrame(later, nullptr, nullptr));
        QVERIFY(!m->decryptFrame(later, nullptr, nullptr));
    }

    void differentPhrasesFailBothWays()
    {
        auto alpha = withPhrase("alpha", "a");
        auto beta = withPhrase("beta", "b");
        auto none = open(m_dir + "/none.json"); // fallback phrase
        // A separate file with the same phrase: the last check opens its counterpart's envelope,
        // so the key depends on the phrase and on nothing stored per manager.
        auto alphaToo = withPhrase("alpha", "c");
        // Raw pointers, as the unique_ptrs above keep ownership. Each combination is tried in both
        // directions, including a manager without a phrase, whose fallback key must not match a
        // real one.
        const QList<QPair<ShareSecurityManager *, ShareSecurityManager *>> pairs = {
            {alpha.get(), beta.get()}, {beta.get(), alpha.get()}, {alpha.get(), none.get()}, {none.get(), alpha.get()}};
        for (const auto &[from, to] : pairs) {
            const QByteArray e = from->encryptFrame(TransferProtocol::QuickNote, "{}");
            QVERIFY(!to->decryptFrame(e, nullptr, nullptr));
        }
        QVERIFY(alphaToo->decryptFrame(alpha->encryptFrame(TransferProtocol::QuickNote, "{}"), nullptr, nullptr));
    }

    // The switch governs sending only. Two peers with the same phrase can therefore differ in it,
    // and the one that is off still understands sealed frames.
    void switchedOffStillOpensWithItsPhrase()
    {
        auto receiver = withPhrase("shared", "r");
        receiver->setEncryptionEnabled(false);
        auto sender = withPhrase("shared", "s");
        sender->setEncryptionEnabled(true);
        TransferProtocol::PacketType type{};
        QByteArray payload;
        QVERIFY(receiver->decryptFrame(sender->encryptFrame(TransferProtocol::TransferRequest, "{\"a\":1}"), &type,
                                       &payload));
        QCOMPARE(type, TransferProtocol::TransferRequest);
        QCOMPARE(payload, QByteArray("{\"a\":1}"));
    }

    void fallbackPhraseIsASettingAndWarnsOnce()
    {
        // These names must be the ones the manager reads its setting from, or the value set
        // further down would have no effect on linkKey().
        QSettings settings("HalcyonbridgeApp", "Settings");
        // The setting lives outside the test directory and may remain from an interrupted run, in
        // which case the built-in phrase would not be used.
        settings.remove("linkFallbackPhrase");
        WarningLog log;
        auto m = open();
        // The first call without a phrase derives the key from the built-in text and logs the
        // warning. The call two lines down must stay silent, which keeps the count at 1.
        QCOMPARE(m->linkKey(), LinkCipher::deriveKey(ShareSecurityManager::DefaultFallbackPhrase));
        // Two installations without a phrase reach each other only if this text is the same in
        // both, so a change to its length should not slip in unnoticed.
        QCOMPARE(qstrlen(ShareSecurityManager::DefaultFallbackPhrase), size_t(25));
        m->linkKey();
        QCOMPARE(log.count("fallback phrase"), 1);

        settings.setValue("linkFallbackPhrase", "our own site phrase");
        // The setting is read when the key is asked for, so the manager that is already open
        // follows it without being reopened.
        QCOMPARE(m->linkKey(), LinkCipher::deriveKey("our own site phrase"));
        m->setEncryptionKeyPhrase("real");
        QCOMPARE(m->linkKey(), LinkCipher::deriveKey("real"));
        m->setEncryptionKeyPhrase(QString());
        m->linkKey();
        // The count goes from 1 to 2 through the last linkKey() call alone: neither the changed
        // site phrase nor the real phrase added a warning. Setting a real phrase rearms the
        // warning.
        QCOMPARE(log.count("fallback phrase"), 2); // warned again once the phrase is gone
        settings.remove("linkFallbackPhrase");
    }

    // A sealer seals while its store's switch is on, read at every frame, and opens a
    // sealed frame whatever the switch; the plain one never does either.
    void sealerFollowsTheSwitch()
    {
        using namespace TransferProtocol;
        // The sealer keeps a pointer to this store and asks it at every frame, so the store is
        // declared first and outlives it.
        auto store = open();
        const FrameSealer sealer(store.get());
        const QByteArray payload(1000, 'd');
        store->setEncryptionEnabled(false);
        QVERIFY(!sealer.isSealing());
        // With the switch off the result is byte for byte the ordinary packet, so a receiver sees
        // no difference.
        QCOMPARE(sealer.makeSecurePacket(FileData, payload), makePacket(FileData, payload));
        store->setEncryptionKeyPhrase("packet phrase");
        store->setEncryptionEnabled(true);
        QVERIFY(sealer.isSealing());
        const QByteArray frame = sealer.makeSecurePacket(FileData, payload);
        // Byte 4 is the packet type on the wire. A sealed frame shows 0x50 there, while the real
        // type, FileData, travels inside the envelope and comes back from open().
        QCOMPARE(quint8(frame[4]), quint8(0x50));
        // The big-endian length at offset 5 counts the envelope and not the payload: 1000 + 49 =
        // 1049.
        QCOMPARE(qFromBigEndian<quint32>(frame.constData() + 5), quint32(payload.size() + 49));
        PacketType type{};
        QByteArray inner;
        QVERIFY(sealer.open(frame.mid(HeaderSize), &type, &inner));
        QCOMPARE(type, FileData);
        QCOMPARE(inner, payload);
        // bulk data sealed into a frame buffer of its own
        QByteArray bulk(FrameSealer::sealedFrameSize(payload.size()), Qt::Uninitialized);
        // The buffer is uninitialised and exactly sealedFrameSize() long, so the call has to fill
        // all of it and must not write past it.
        sealer.sealFrameInto(FileData, payload, bulk.data());
        // Only the headers can be compared. The envelopes differ even for equal input, so the body
        // is checked by opening it.
        QCOMPARE(bulk.left(HeaderSize), frame.left(HeaderSize));
        store->setEncryptionEnabled(false);
        QVERIFY(sealer.open(bulk.mid(HeaderSize), &type, &inner)); // opened with the switch off
        QCOMPARE(type, FileData);
        QCOMPARE(inner, payload);

        const FrameSealer plain = FrameSealer::plain();
        store->setEncryptionEnabled(true);
        QVERIFY(!plain.isSealing());
        QCOMPARE(plain.makeSecurePacket(FileData, payload), makePacket(FileData, payload));
        // The plain sealer has no store and so no key: it refuses a sealed frame even while the
        // store's switch is on.
        QVERIFY(!plain.open(frame.mid(HeaderSize), &type, &inner));
    }

    // The default sealer is the process-wide store's, whose file is the user's app-data
    // file with the phrase protected.
    void defaultSealerUsesTheProcessStore()
    {
        // The process-wide object is not one of this test's managers and saves to storagePath(),
        // not to m_dir.
        ShareSecurityManager *s = ShareSecurityManager::instance();
        QCOMPARE(s, ShareSecurityManager::instance());
        s->setEncryptionKeyPhrase("packet phrase");
        s->setEncryptionEnabled(true);
        const QByteArray frame = FrameSealer().makeSecurePacket(TransferProtocol::QuickNote, "{}");
        QCOMPARE(quint8(frame[4]), quint8(0x50));
        const QJsonObject saved = readJson(ShareSecurityManager::storagePath());
        QVERIFY(saved.value("encryptionEnabled").toBool());
        QVERIFY(DataProtection::isProtected(saved.value("encryptionKeyPhrase").toString()));
        // The object lives until the process ends, and a default FrameSealer built later would go
        // on sealing if the switch stayed on.
        s->setEncryptionEnabled(false);
    }

    // ---- short links ----

    void tokensUseTheAlphabet()
    {
        // 300 tokens of 10 characters are 3000 draws. With even draws from 32 characters, the
        // chance that one given character never appears is (31/32)^3000, about 10^-41, so the
        // check that all were seen does not fail by chance.
        auto m = open();
        QSet<QChar> seen;
        QSet<QString> tokens;
        for (int i = 0; i < 300; ++i) {
            const QString t = m->createToken("s", QString(), false, "n", 0).token;
            QCOMPARE(t.size(), 10);
            for (QChar c : t) {
                QVERIFY2(QByteArray(ShareSecurityManager::TokenAlphabet).contains(char(c.unicode())), qPrintable(t));
                seen.insert(c);
            }
            tokens.insert(t);
        }
        QCOMPARE(seen.size(), 32); // every character is reachable
        // 32^10 is 2^50 possible tokens, so a repeat among 300 points to a broken random source
        // rather than to bad luck.
        QCOMPARE(tokens.size(), 300);
        QCOMPARE(m->tokens().size(), 300);
    }

    void tokenExpiry_data()
    {
        QTest::addColumn<int>("hours");
        QTest::addColumn<qint64>("expiresAt"); // expected, relative to creation; -1 = 0 (never)
        QTest::addColumn<qint64>("laterMs");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("keptAfterRestart");
        // 87600 hours, or 315360000000 ms: far beyond the 24 hour rows and far short of the
        // largest expiry below.
        const qint64 tenYears = 10 * 365 * 24 * HourMs;
        QTest::newRow("0 hours never expires") << 0 << qint64(-1) << tenYears << true << true;
        QTest::newRow("negative hours never expire") << -3 << qint64(-1) << tenYears << true << true;
        QTest::newRow("24 hours, an hour later") << 24 << 24 * HourMs << HourMs << true << true;
        // Valid up to and including its expiry; a restart keeps only later expiries.
        QTest::newRow("24 hours, at the expiry") << 24 << 24 * HourMs << 24 * HourMs << true << false;
        // One millisecond over the limit is already invalid: valid up to T0 + 86400000, refused at
        // T0 + 86400001.
        QTest::newRow("24 hours, just past") << 24 << 24 * HourMs << 24 * HourMs + 1 << false << false;
        // The expiry is 7730941129200000 ms after creation. Computed in 32 bits it would wrap and
        // the link could be expired at once.
        QTest::newRow("hours beyond 32-bit milliseconds")
            << 2147483647 << qint64(2147483647) * HourMs << tenYears << true << true;
    }
    void tokenExpiry()
    {
        QFETCH(int, hours);
        QFETCH(qint64, expiresAt);
        QFETCH(qint64, laterMs);
        auto m = open();
        QSignalSpy changed(m.get(), &ShareSecurityManager::tokensChanged);
        // Created while the clock stands at T0, so the expected expiry is exact: 24 hours give T0
        // + 86400000, and 0 or fewer hours are stored as 0.
        const ShareToken t = m->createToken("share1", "sub/dir", true, "Holiday", hours);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(t.createdAt, T0);
        QCOMPARE(t.expiresAt, expiresAt < 0 ? 0 : T0 + expiresAt);

        m_now = T0 + laterMs;
        ShareToken found;
        QTEST(m->validateToken(t.token, &found), "valid");
        QCOMPARE(m->tokens().size(), 1); // expired links stay until the next start
        // The new manager loads the file at the moved clock, and that load is where expired tokens
        // are dropped. Nothing has to be saved in between.
        QTEST(open()->tokens().size() == 1, "keptAfterRestart");
    }

    void validateCopiesTheExactMatchOnly()
    {
        auto m = open();
        const ShareToken t = m->createToken("share1", "a/b.txt", true, "b.txt", 1);
        ShareToken out;
        // A marker for the three refused lookups, which must not write to the caller's token.
        out.displayName = "untouched";
        // Tokens are compared exactly. Unlike addresses in the blacklist they are neither trimmed
        // nor changed in case.
        QVERIFY(!m->validateToken(t.token.toLower(), &out));
        QVERIFY(!m->validateToken(t.token + " ", &out));
        QVERIFY(!m->validateToken(QString(), &out));
        QCOMPARE(out.displayName, QString("untouched"));
        QVERIFY(m->validateToken(t.token, &out));
        QCOMPARE(out.shareId, QString("share1"));
        QCOMPARE(out.subPath, QString("a/b.txt"));
        QCOMPARE(out.displayName, QString("b.txt"));
        QVERIFY(out.isSingleFile);
        // The output is optional, and a successful check does not use the token up: this is the
        // second one for the same link.
        QVERIFY(m->validateToken(t.token));
    }

    void tokensSurviveRestartNewestFirst()
    {
        auto m = open();
        const ShareToken a = m->createToken("s1", "", false, "first", 0);
        // Gives the two tokens different creation times, so a swapped or overwritten createdAt
        // shows in the JSON comparison.
        m_now += 10;
        const ShareToken b = m->createToken("s2", "x", true, "second", 5);
        const QList<ShareToken> loaded = open()->tokens();
        QCOMPARE(loaded.size(), 2);
        QCOMPARE(loaded[0].token, b.token);
        // Comparing the JSON forms covers all the stored fields at once, so a field that is
        // written but not read back is noticed.
        QCOMPARE(loaded[0].toJson(), b.toJson());
        QCOMPARE(loaded[1].toJson(), a.toJson());
    }

    void revokeSavesAndSignalsEvenWhenUnknown()
    {
        auto m = open();
        const ShareToken t = m->createToken("s", "", false, "n", 0);
        // With the file gone, its return after the next call proves that a save happened, although
        // no token was removed.
        QVERIFY(QFile::remove(rulesPath()));
        QSignalSpy changed(m.get(), &ShareSecurityManager::tokensChanged);
        m->revokeToken("NOSUCHTOKN");
        QCOMPARE(changed.size(), 1);
        QVERIFY(QFile::exists(rulesPath()));
        QCOMPARE(m->tokens().size(), 1);
        m->revokeToken(t.token);
        QCOMPARE(changed.size(), 2);
        QVERIFY(m->tokens().isEmpty());
        QVERIFY(open()->tokens().isEmpty());
    }

    // ---- audit log ----

    void auditLogKeepsTheNewest500InMemoryOnly()
    {
        auto m = open();
        QSignalSpy added(m.get(), &ShareSecurityManager::auditLogAdded);
        // One entry more than the limit of 500: file0 has to fall out, which leaves file500 first
        // and file1 last.
        for (int i = 0; i < 501; ++i) {
            m_now = T0 + i;
            m->addAuditLog("192.168.1.5", "download", QString("file%1").arg(i), "d");
        }
        // The signal comes for each added entry, also for the one that pushed the oldest out.
        QCOMPARE(added.size(), 501);
        const WebAuditLog last = added.last().first().value<WebAuditLog>();
        QCOMPARE(last.timestamp, T0 + 500);
        QCOMPARE(last.target, QString("file500"));
        const QList<WebAuditLog> logs = m->auditLogs();
        QCOMPARE(logs.size(), 500);
        QCOMPARE(logs.first().target, QString("file500"));
        QCOMPARE(logs.last().target, QString("file1"));

        QVERIFY(!QFile::exists(rulesPath())); // nothing saved
        // Blocking an address does save, so the file now exists and shows that the log is left out
        // even then.
        m->blockIp("10.1.1.1");
        QVERIFY(!readJson(rulesPath()).contains("auditLog"));
        QVERIFY(open()->auditLogs().isEmpty());

        m->clearAuditLogs();
        // Clearing does not emit auditLogAdded, so the count stays where it was.
        QCOMPARE(added.size(), 501);
        QVERIFY(m->auditLogs().isEmpty());
    }

    // ---- blacklist and trust ----

    void blacklistIsTrimmed()
    {
        auto m = open();
        QSignalSpy changed(m.get(), &ShareSecurityManager::blockedIpsChanged);
        // Trimmed to nothing, the address is ignored altogether: no entry, no signal and no save.
        m->blockIp("   ");
        QCOMPARE(changed.size(), 0);
        QVERIFY(!QFile::exists(rulesPath()));

        m->blockIp("  10.0.0.7\t");
        // The same address again leaves the list at one entry but still counts as a change, hence
        // two signals.
        m->blockIp("10.0.0.7");
        QCOMPARE(changed.size(), 2);
        QCOMPARE(m->blockedIps(), QStringList{"10.0.0.7"});
        QVERIFY(m->isIpBlocked("10.0.0.7"));
        QVERIFY(m->isIpBlocked(" 10.0.0.7 "));
        QVERIFY(!m->isIpBlocked("10.0.0.70"));
        QCOMPARE(open()->blockedIps(), QStringList{"10.0.0.7"});

        // Removing an address that is not listed signals as well, as revokeToken() does for an
        // unknown token.
        m->unblockIp("10.9.9.9");
        QCOMPARE(changed.size(), 3);
        m->unblockIp(" 10.0.0.7 ");
        QCOMPARE(changed.size(), 4);
        QVERIFY(!m->isIpBlocked("10.0.0.7"));
        QVERIFY(open()->blockedIps().isEmpty());
    }

    void trustedDevicesArePairsOfIdAndAddress()
    {
        auto m = open();
        // If either half is blank after trimming, the pair is dropped and no file is written.
        m->trustDevice("  ", "10.0.0.5");
        m->trustDevice("dev-1", " ");
        QVERIFY(!QFile::exists(rulesPath()));
        m->trustDevice(" dev-1 ", " 10.0.0.5 ");
        QVERIFY(m->isDeviceTrusted("dev-1", "10.0.0.5"));
        QVERIFY(!m->isDeviceTrusted(" dev-1 ", "10.0.0.5")); // asked unchanged
        QVERIFY(!m->isDeviceTrusted("dev-1", "10.0.0.6")); // the id copied by another host
        QVERIFY(!m->isDeviceTrusted("dev-2", "10.0.0.5"));
        // A second address for a known id adds a pair and does not replace the first; both are
        // checked after reopening.
        m->trustDevice("dev-1", "10.0.0.6");
        QVERIFY(m->isDeviceTrusted("dev-1", "10.0.0.6"));

        auto reopened = open();
        QVERIFY(reopened->isDeviceTrusted("dev-1", "10.0.0.5"));
        QVERIFY(reopened->isDeviceTrusted("dev-1", "10.0.0.6"));
        QCOMPARE(readJson(rulesPath()).value("trustedDevices").toArray(),
                 (QJsonArray{QJsonObject{{"deviceId", "dev-1"}, {"ip", "10.0.0.5"}},
                             QJsonObject{{"deviceId", "dev-1"}, {"ip", "10.0.0.6"}}}));
    }

    void idsTrustedWithoutAnAddressAreNotTrustedAnyMore()
    {
        // Two kinds of entry that name no full pair: a list of bare ids, and pairs lacking the
        // address or the id.
        writeJson(rulesPath(), QJsonObject{{"trustedDeviceIds", QJsonArray{"old-dev"}},
                                           {"trustedDevices", QJsonArray{QJsonObject{{"deviceId", "no-ip"}},
                                                                         QJsonObject{{"ip", "10.0.0.9"}}}}});
        auto m = open();
        QVERIFY(!m->isDeviceTrusted("old-dev", "10.0.0.9"));
        QVERIFY(!m->isDeviceTrusted("no-ip", QString()));
        // A save writes the file anew from memory, so neither the list of bare ids nor the
        // incomplete pairs survive it. One pair is left, the new one.
        m->trustDevice("new", "10.0.0.1");
        const QJsonObject saved = readJson(rulesPath());
        QVERIFY(!saved.contains("trustedDeviceIds"));
        QCOMPARE(saved.value("trustedDevices").toArray().size(), 1);
    }

    void settersAlwaysSignalAndPersist()
    {
        auto m = open();
        QSignalSpy changed(m.get(), &ShareSecurityManager::securitySettingsChanged);
        m->setEncryptionEnabled(false);
        m->setEncryptionEnabled(true);
        m->setTrustPinEnabled(false);
        m->setTrustPinEnabled(true);
        m->setEncryptionKeyPhrase(" spaced phrase ");
        // Repeated with an unchanged value, and still the sixth signal: the setters do not compare
        // with the old value first.
        m->setEncryptionKeyPhrase(" spaced phrase ");
        QCOMPARE(changed.size(), 6);
        auto reopened = open();
        QVERIFY(reopened->isEncryptionEnabled());
        QVERIFY(reopened->isTrustPinEnabled());
        // The spaces are part of the phrase and so of the key. Trimming here, as is done for
        // addresses, would cut off a peer that uses the phrase as typed.
        QCOMPARE(reopened->encryptionKeyPhrase(), QString(" spaced phrase "));
    }

    // The slots run inside the emit call, on the same thread. If the manager still held an
    // ordinary, non-recursive lock at that moment, the getters called in them would wait for ever
    // and the test would hang.
    void signalsComeAfterTheLockIsReleased()
    {
        auto m = open();
        int calls = 0;
        const auto reenter = [&] {
            ++calls;
            m->tokens();
            m->blockedIps();
            m->auditLogs();
            m->encryptionKeyPhrase();
        };
        connect(m.get(), &ShareSecurityManager::tokensChanged, this, reenter);
        connect(m.get(), &ShareSecurityManager::blockedIpsChanged, this, reenter);
        connect(m.get(), &ShareSecurityManager::auditLogAdded, this, reenter);
        connect(m.get(), &ShareSecurityManager::securitySettingsChanged, this, reenter);
        m->createToken("s", "", false, "n", 1);
        m->blockIp("1.2.3.4");
        m->addAuditLog("1.2.3.4", "a", "t", "d");
        m->setTrustPinEnabled(true);
        // Four changes and four calls: each change emits exactly one of the connected signals.
        QCOMPARE(calls, 4);
    }

    // ---- the file ----

    void fileIsUserOnlyIndentedJson()
    {
        auto m = open();
        // Setting the phrase creates the file. The mask in the check keeps the owner, group and
        // other bits, so equality also proves that group and others have no access.
        m->setEncryptionKeyPhrase("p");
        // Owner bits only: Qt also reports them as the "User" bits.
        QCOMPARE(QFile::permissions(rulesPath()) & QFile::Permissions(0x7077), QFile::ReadOwner | QFile::WriteOwner);
        QFile f(rulesPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // A line break followed by four spaces and a quote is the form of QJsonDocument's indented
        // output; compact output has neither.
        QVERIFY(text.contains("\n    \""));
        const QJsonObject o = QJsonDocument::fromJson(text).object();
        // All six keys are written even while the lists are empty and the switches untouched.
        for (const char *key : {"tokens", "blockedIps", "encryptionEnabled", "encryptionKeyPhrase", "trustPinEnabled",
                                "trustedDevices"})
            QVERIFY2(o.contains(key), key);
    }

    void unreadableFileStartsEmpty_data()
    {
        // Three ways to be unusable: text that does not parse, valid JSON that is not an object,
        // and an object whose values have the wrong types. In the last, Qt's conversions turn 5
        // into an empty array and "yes" into false.
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{ nope");
        QTest::newRow("an array") << QByteArray("[1,2]");
        QTest::newRow("wrong types") << QByteArray(R"({"tokens":5,"blockedIps":"x","encryptionEnabled":"yes"})");
    }
    void unreadableFileStartsEmpty()
    {
        QFETCH(QByteArray, content);
        QFile f(rulesPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // Closed before the manager opens the path, so the bytes have left QFile's buffer and can
        // be read.
        f.close();
        auto m = open();
        QVERIFY(m->tokens().isEmpty());
        QVERIFY(m->blockedIps().isEmpty());
        QVERIFY(!m->isEncryptionEnabled());
        // No readable phrase is not the same as a locked one. Locked is kept for a protected
        // phrase that cannot be unsealed.
        QVERIFY(!m->isKeyPhraseLocked());
        // The broken content does not stop later saves: it is replaced, and the next manager reads
        // the new list.
        m->blockIp("1.1.1.1");
        QCOMPARE(open()->blockedIps(), QStringList{"1.1.1.1"});
    }

    void loadTrimsListsAndDropsExpiredTokens()
    {
        // The clock stands at T0, so an expiry of T0 + 1 is kept and T0 - 1 is dropped. A token
        // without an expiry reads as 0, which means never, and a blank token is dropped.
        QJsonObject keep{{"token", "KEEP234567"}, {"expiresAt", T0 + 1}};
        QJsonObject never{{"token", "NEVER23456"}};
        QJsonObject expired{{"token", "GONE234567"}, {"expiresAt", T0 - 1}};
        QJsonObject blank{{"token", ""}};
        writeJson(rulesPath(), QJsonObject{{"tokens", QJsonArray{keep, expired, blank, never}},
                                           {"blockedIps", QJsonArray{" 1.2.3.4 ", "", "  "}},
                                           {"trustedDevices", QJsonArray{QJsonObject{{"deviceId", "\tdev\t"},
                                                                                     {"ip", " 10.1.1.1 "}},
                                                                         QJsonObject{{"deviceId", ""}, {"ip", "x"}}}},
                                           {"trustPinEnabled", true}});
        auto m = open();
        const QList<ShareToken> tokens = m->tokens();
        // The two survivors keep the order they have in the file.
        QCOMPARE(tokens.size(), 2);
        QCOMPARE(tokens[0].token, QString("KEEP234567"));
        QCOMPARE(tokens[1].token, QString("NEVER23456"));
        QCOMPARE(m->blockedIps(), QStringList{"1.2.3.4"});
        QVERIFY(m->isDeviceTrusted("dev", "10.1.1.1"));
        QVERIFY(m->isTrustPinEnabled());
        QVERIFY(m->encryptionKeyPhrase().isEmpty());
    }

    // ---- the stored key phrase ----

    void clearPhraseIsProtectedAtTheNextSave()
    {
        // A phrase stored without the protection mark is taken as it stands.
        writeJson(rulesPath(), QJsonObject{{"encryptionEnabled", true}, {"encryptionKeyPhrase", "plain old phrase"}});
        auto m = open();
        QCOMPARE(m->encryptionKeyPhrase(), QString("plain old phrase"));
        auto peer = withPhrase("plain old phrase", "peer");
        QVERIFY(m->decryptFrame(peer->encryptFrame(TransferProtocol::QuickNote, "n"), nullptr, nullptr));

        // Any save rewrites the whole file, the phrase included, so an unrelated change is enough
        // to replace the clear text.
        m->trustDevice("dev-2", "10.0.0.2");
        QFile f(rulesPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(!text.contains("plain old phrase"));
        QVERIFY(DataProtection::isProtected(QJsonDocument::fromJson(text).object().value("encryptionKeyPhrase").toString()));
        QCOMPARE(open()->encryptionKeyPhrase(), QString("plain old phrase"));
    }

    void phraseSealedWithAnotherKeyNeverOpensAnything()
    {
        // Uses a second key file, so its result carries the protection mark but m_protection,
        // which has another key, cannot unseal it.
        DataProtection other({std::make_shared<KeyFileStore>(m_dir + "/other.key")});
        const QString foreign = other.protect("their phrase");
        QVERIFY(DataProtection::isProtected(foreign));
        writeJson(rulesPath(), QJsonObject{{"encryptionEnabled", true}, {"encryptionKeyPhrase", foreign}});

        // The warning comes while the manager loads, so the log has to exist before open().
        WarningLog log;
        auto m = open();
        QCOMPARE(log.count("cannot be unsealed"), 1);
        QVERIFY(m->isKeyPhraseLocked());
        QVERIFY(m->encryptionKeyPhrase().isEmpty());
        // The switch stays on although no phrase is usable. Turning it off silently would send the
        // following frames in the clear.
        QVERIFY(m->isEncryptionEnabled());

        auto phrasePeer = withPhrase("their phrase", "peer1");
        auto fallbackPeer = open(m_dir + "/peer2.json");
        // Neither the right phrase nor the fallback matches while the phrase is locked, in either
        // direction. Falling back would seal with a text that anyone with the program has.
        for (ShareSecurityManager *peer : {phrasePeer.get(), fallbackPeer.get()}) {
            QVERIFY(!m->decryptFrame(peer->encryptFrame(TransferProtocol::TransferRequest, "{}"), nullptr, nullptr));
            QVERIFY(!peer->decryptFrame(m->encryptFrame(TransferProtocol::TransferRequest, "{}"), nullptr, nullptr));
        }
        QCOMPARE(log.count("fallback phrase"), 1); // the fallback peer's, not m's

        // Kept as found while other settings change.
        m->blockIp("5.5.5.5");
        // The unreadable value is written back unchanged, so it can still be unsealed once its key
        // is available again.
        QCOMPARE(readJson(rulesPath()).value("encryptionKeyPhrase").toString(), foreign);
        QVERIFY(open()->isKeyPhraseLocked());

        // Typing the phrase anew ends the lock. The stored value then differs from the old one
        // because it is sealed with this user's key.
        m->setEncryptionKeyPhrase("their phrase");
        QVERIFY(!m->isKeyPhraseLocked());
        QVERIFY(m->decryptFrame(phrasePeer->encryptFrame(TransferProtocol::TransferRequest, "{}"), nullptr, nullptr));
        const QString stored = readJson(rulesPath()).value("encryptionKeyPhrase").toString();
        QVERIFY(stored != foreign);
        QCOMPARE(open()->encryptionKeyPhrase(), QString("their phrase"));
    }

    void phraseThatCannotBeProtectedIsNotWritten()
    {
        // Declared before the manager, which holds a pointer to it, and therefore destroyed after
        // it.
        DataProtection noKey({std::make_shared<NoKeyStore>()});
        auto m = open(rulesPath(), &noKey);
        m->blockIp("1.2.3.4"); // no phrase: written
        QVERIFY(QFile::exists(rulesPath()));
        // The result tells the caller that the phrase is in use but was not saved.
        QCOMPARE(m->setEncryptionKeyPhrase("secret"), ShareSecurityManager::SaveResult::PhraseNotProtected);
        // As long as the phrase cannot be protected, other changes are not written either. The
        // file stays as the first blockIp() left it.
        m->blockIp("5.6.7.8");
        QCOMPARE(m->encryptionKeyPhrase(), QString("secret"));
        QFile f(rulesPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(!text.contains("secret"));
        QVERIFY(!text.contains("5.6.7.8")); // the change stays in memory for this run
    }
};

// Runs with a QCoreApplication, which is enough because nothing here draws or needs a display.
QTEST_GUILESS_MAIN(TestShareSecurityManager)
#include "tst_sharesecuritymanager.moc"
