/*
 * Runs TransferHistoryManager on a real JSON file in a temporary folder and compares both its list
 * in memory and what ends up on disk. Most tests write a starting file or none, call open() for a
 * manager with a fixed clock, change the history and read the file back, often through a second
 * manager. The path is shared by the tests, so init() removes the file before each one. Destroying
 * a manager is part of what is tested, because a change that is still unwritten is saved then.
 */
#include <QtTest>

#include "testfiles.h"
#include "transfer/transferhistorymanager.h"

namespace {
// What the clock in open() returns, so a filled-in time can be compared exactly. The time in
// fullRecord() is 877 ms earlier, which tells a kept time from a filled-in one.
constexpr qint64 Now = 1700000000000;

// The time is set to 1 because the manager fills in a time of 0. The status is a plain number so
// that tests can pass values outside the enum, such as 7 or -1.
TransferRecord record(const QString &id, qint32 status = TransferRecord::Success, qint64 totalBytes = 0)
{
    TransferRecord r;
    r.id = id;
    r.timestamp = 1;
    r.status = status;
    r.totalBytes = totalBytes;
    return r;
}

// Sets all the fields that are stored, so one lost on the way to the file and back shows up in
// compareRecords(). The second file has size 0 and no local path, to check that empty values
// survive too.
TransferRecord fullRecord()
{
    TransferRecord r;
    r.id = "3f2b6a1e-0000-4000-8000-000000000001";
    r.timestamp = 1699999999123;
    r.direction = TransferRecord::Receive;
    r.peerName = "客厅电脑";
    r.peerIp = "192.168.1.20";
    r.files = {{"photos/a.jpg", 1234, "/home/u/Downloads/photos/a.jpg"}, {"b.txt", 0, ""}};
    r.totalFiles = 2;
    // Too large for 32 bits, so a narrowed number would be noticed.
    r.totalBytes = 5000000000;
    r.durationMs = 61000;
    r.avgSpeed = 81967213;
    r.status = TransferRecord::Canceled;
    r.statusDetail = "对方已取消";
    r.saveDir = "/home/u/Downloads";
    return r;
}

// A failed QCOMPARE returns from this helper alone: the test is marked as failed, but its caller
// runs on.
void compareRecords(const TransferRecord &a, const TransferRecord &b)
{
    QCOMPARE(a.id, b.id);
    QCOMPARE(a.timestamp, b.timestamp);
    QCOMPARE(a.direction, b.direction);
    QCOMPARE(a.peerName, b.peerName);
    QCOMPARE(a.peerIp, b.peerIp);
    // Has to come before the loop: a mismatch returns here, so b.files[i] stays in range.
    QCOMPARE(a.files.size(), b.files.size());
    for (qsizetype i = 0; i < a.files.size(); ++i) {
        QCOMPARE(a.files[i].path, b.files[i].path);
        QCOMPARE(a.files[i].size, b.files[i].size);
        QCOMPARE(a.files[i].localPath, b.files[i].localPath);
    }
    QCOMPARE(a.totalFiles, b.totalFiles);
    QCOMPARE(a.totalBytes, b.totalBytes);
    QCOMPARE(a.durationMs, b.durationMs);
    QCOMPARE(a.avgSpeed, b.avgSpeed);
    QCOMPARE(a.status, b.status);
    QCOMPARE(a.statusDetail, b.statusDetail);
    QCOMPARE(a.saveDir, b.saveDir);
}

// Content that does not parse or is no array gives an empty array, so a size of 0 alone does not
// prove that the file is valid.
QJsonArray readArray(const QString &path)
{
    return QJsonDocument::fromJson(TestFiles::read(path)).array();
}

// A compact file: a rewrite by the manager (always indented) shows in its bytes.
QByteArray compactHistory(int count)
{
    // The file lists the newest record first, so old-0 is the newest and the highest number the
    // oldest. A count of 0 gives just [].
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(QJsonObject{{"id", QStringLiteral("old-%1").arg(i)}, {"status", "success"}, {"totalBytes", 10}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Keeps the order of the list, so a comparison checks the order as well as the content.
QStringList ids(const TransferHistoryManager &history)
{
    QStringList list;
    for (const TransferRecord &r : history.records())
        list << r.id;
    return list;
}
} // namespace

class TestTransferHistoryManager : public QObject
{
    Q_OBJECT

private:
    // One folder serves the whole test run and goes away with the test object.
    QTemporaryDir m_dir;
    QString m_path;

    // The caller owns the manager and so decides when it is destroyed. In open()->addRecord(r)
    // that happens at the end of the statement, before the next line reads the file.
    std::unique_ptr<TransferHistoryManager> open() const
    {
        return std::make_unique<TransferHistoryManager>(m_path, [] { return Now; });
    }

private Q_SLOTS:
    // QtTest calls this before each test function and before each row of a table, so no test sees
    // the file of another.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("transfer_history.json"));
        QFile::remove(m_path);
    }

    void addFillsIdAndTime()
    {
        auto history = open();
        QSignalSpy changed(history.get(), &TransferHistoryManager::historyChanged);
        history->addRecord(TransferRecord());
        QCOMPARE(changed.count(), 1);
        const TransferRecord stored = history->records().first();
        // 32 hex digits and 4 hyphens; the usual QUuid text with braces would have 38 characters.
        QCOMPARE(stored.id.size(), 36);
        QVERIFY(!stored.id.contains('{'));
        QVERIFY(!QUuid::fromString(stored.id).isNull());
        QCOMPARE(stored.timestamp, Now);

        history->addRecord(fullRecord());
        // The new record goes to the front, so first() is now the full one.
        compareRecords(history->records().first(), fullRecord()); // id and time kept
        QCOMPARE(history->records().size(), 2);
        QCOMPARE(readArray(m_path).size(), 2); // written before the signal
    }

    void recordsSurviveARestart()
    {
        TransferRecord send = fullRecord();
        send.id = "second";
        send.direction = TransferRecord::Send;
        send.status = TransferRecord::Success;
        {
            // The block destroys the first manager before the file is opened again, so the records
            // below can come from the file alone.
            auto history = open();
            history->addRecord(fullRecord());
            history->addRecord(send);
        }
        auto reopened = open();
        QCOMPARE(reopened->records().size(), 2);
        compareRecords(reopened->records().at(0), send); // newest first
        compareRecords(reopened->records().at(1), fullRecord());
    }

    void fileFormat()
    {
        open()->addRecord(fullRecord());
        const QByteArray bytes = TestFiles::read(m_path);
        QVERIFY(bytes.contains("\n    ")); // indented
        const QJsonObject o = readArray(m_path).first().toObject();
        // One key for each field that fullRecord() sets.
        QCOMPARE(o.keys().size(), 13);
        QCOMPARE(o["direction"].toString(), "receive");
        QCOMPARE(o["status"].toString(), "canceled");
        // toInteger() is needed for 64 bits; toInt() would give its default of 0 for this value.
        QCOMPARE(o["timestamp"].toInteger(), qint64(1699999999123));
        QCOMPARE(o["totalBytes"].toInteger(), qint64(5000000000));
        QCOMPARE(o["peerName"].toString(), "客厅电脑");
        // The second file is the one with size 0 and an empty local path. keys() is sorted, hence
        // the alphabetical list below.
        const QJsonObject file = o["files"].toArray().at(1).toObject();
        QCOMPARE(file.keys(), (QStringList{"localPath", "path", "size"})); // empty values written too
        QCOMPARE(file["localPath"].toString(), "");
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::WriteOther | QFile::ExeOther;
        // Masking leaves the owner's bits out of the comparison; any bit for group or others fails
        // it.
        QCOMPARE(QFile::permissions(m_path) & others, QFile::Permissions()); // the user's alone
    }

    // The file holds words, not the enum numbers. A status outside 0 to 2 is written as failed and
    // a direction other than 1 as send, so an unknown number does not survive the round trip: 7
    // comes back as 1.
    void numbersAreWrittenAsText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("directionText");
        QTest::addColumn<int>("statusRead");
        QTest::newRow("success send") << 0 << 0 << "success" << "send" << 0;
        QTest::newRow("failed receive") << 1 << 1 << "failed" << "receive" << 1;
        QTest::newRow("canceled") << 2 << 0 << "canceled" << "send" << 2;
        QTest::newRow("unknown status") << 7 << 0 << "failed" << "send" << 1;
        QTest::newRow("negative status") << -1 << 0 << "failed" << "send" << 1;
        QTest::newRow("unknown direction") << 0 << 5 << "success" << "send" << 0;
    }
    void numbersAreWrittenAsText()
    {
        QFETCH(int, status);
        QFETCH(int, direction);
        QFETCH(QString, statusText);
        QFETCH(QString, directionText);
        QFETCH(int, statusRead);
        TransferRecord r = record("x", status);
        r.direction = direction;
        open()->addRecord(r);
        const QJsonObject o = readArray(m_path).first().toObject();
        QCOMPARE(o["status"].toString(), statusText);
        QCOMPARE(o["direction"].toString(), directionText);
        // A second manager reads the file here, so this is the status after the round trip and not
        // the one still in memory.
        QCOMPARE(open()->records().first().status, statusRead);
    }

    // Each row is one array element and names the one field to look at. A missing or mistyped
    // value does not cost the record: the status falls back to 1 (failed), the direction to 0
    // (send), numbers to 0 and texts to empty. QVariant lets a single column hold all these types.
    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("status success") << QByteArray(R"({"status":"success"})") << "status" << QVariant(0);
        QTest::newRow("status canceled") << QByteArray(R"({"status":"canceled"})") << "status" << QVariant(2);
        // Words must match exactly, case included; anything else counts as failed.
        QTest::newRow("status in other case") << QByteArray(R"({"status":"Success"})") << "status" << QVariant(1);
        QTest::newRow("canceled in other case") << QByteArray(R"({"status":"CANCELED"})") << "status" << QVariant(1);
        QTest::newRow("status doubled l") << QByteArray(R"({"status":"cancelled"})") << "status" << QVariant(1);
        QTest::newRow("status missing") << QByteArray("{}") << "status" << QVariant(1);
        // 0 is the enum number of success, but a number in the file is not accepted for the word.
        QTest::newRow("status a number") << QByteArray(R"({"status":0})") << "status" << QVariant(1);
        QTest::newRow("direction receive") << QByteArray(R"({"direction":"receive"})") << "direction" << QVariant(1);
        QTest::newRow("direction in other case") << QByteArray(R"({"direction":"Receive"})") << "direction"
                                                 << QVariant(0);
        QTest::newRow("direction missing") << QByteArray("{}") << "direction" << QVariant(0);
        QTest::newRow("timestamp") << QByteArray(R"({"timestamp":1700000000123})") << "timestamp"
                                   << QVariant(qint64(1700000000123));
        // A fraction is refused and not cut: 1.5 gives 0, not 1.
        QTest::newRow("timestamp fraction") << QByteArray(R"({"timestamp":1.5})") << "timestamp" << QVariant(qint64(0));
        QTest::newRow("timestamp text") << QByteArray(R"({"timestamp":"123"})") << "timestamp" << QVariant(qint64(0));
        QTest::newRow("timestamp beyond 64 bits") << QByteArray(R"({"timestamp":1e30})") << "timestamp"
                                                  << QVariant(qint64(0));
        QTest::newRow("totalFiles") << QByteArray(R"({"totalFiles":3})") << "totalFiles" << QVariant(3);
        QTest::newRow("totalFiles text") << QByteArray(R"({"totalFiles":"3"})") << "totalFiles" << QVariant(0);
        // Out of range gives 0; plain narrowing to 32 bits would turn 5000000000 into 705032704.
        QTest::newRow("totalFiles beyond 32 bits") << QByteArray(R"({"totalFiles":5000000000})") << "totalFiles"
                                                   << QVariant(0);
        QTest::newRow("totalBytes 64-bit") << QByteArray(R"({"totalBytes":5000000000})") << "totalBytes"
                                           << QVariant(qint64(5000000000));
        QTest::newRow("peerName number") << QByteArray(R"({"peerName":5})") << "peerName" << QVariant(QString());
        QTest::newRow("files missing") << QByteArray("{}") << "files" << QVariant(QStringList());
        QTest::newRow("files not an array") << QByteArray(R"({"files":"a.txt"})") << "files" << QVariant(QStringList());
        // Elements that are no objects stay in the list as empty files, so four elements give four
        // files. At the top level of the history such elements are skipped instead, see
        // onlyObjectsAreLoaded().
        QTest::newRow("file elements") << QByteArray(R"({"files":[{"path":"a","size":3,"localPath":"/x/a"},7,"b",{}]})")
                                       << "files" << QVariant(QStringList{"a|3|/x/a", "|0|", "|0|", "|0|"});
    }
    void readingRules()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        QVERIFY(TestFiles::write(m_path, "[" + element + "]"));
        auto history = open();
        QCOMPARE(history->records().size(), 1);
        const TransferRecord &r = history->records().first();
        QStringList files;
        for (const auto &f : r.files)
            files << QStringLiteral("%1|%2|%3").arg(f.path).arg(f.size).arg(f.localPath);
        // With the fields in a map, one comparison serves all rows. The files are flattened to
        // path|size|localPath, because a list of strings can be compared inside a QVariant.
        const QVariantMap actual{{"status", r.status},         {"direction", r.direction},
                                 {"timestamp", r.timestamp},   {"totalFiles", r.totalFiles},
                                 {"totalBytes", r.totalBytes}, {"peerName", r.peerName},
                                 {"files", files}};
        QCOMPARE(actual.value(field), expected);
    }

    void badFilesGiveAnEmptyHistory_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("not JSON") << QByteArray("history: none") << true;
        QTest::newRow("object") << QByteArray(R"({"id":"a","status":"success"})") << true;
        // The first element is complete, but a document that does not parse is rejected as a
        // whole, so nothing of it is loaded.
        QTest::newRow("cut off") << QByteArray(R"([{"id":"a"},{"id":)") << true;
    }
    void badFilesGiveAnEmptyHistory()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        if (exists)
            QVERIFY(TestFiles::write(m_path, content));
        {
            // The block ends the manager before the file is checked, so a write at destruction
            // would be caught as well.
            auto history = open();
            QVERIFY(history->records().isEmpty());
        }
        // closing without a change leaves the file as it was
        QCOMPARE(QFile::exists(m_path), exists);
        if (exists)
            QCOMPARE(TestFiles::read(m_path), content);

        // The first new record replaces the unusable content with a valid array.
        open()->addRecord(record("first"));
        const QJsonArray array = readArray(m_path);
        QCOMPARE(array.size(), 1);
        QCOMPARE(array.first()["id"].toString(), "first");
    }

    void onlyObjectsAreLoaded()
    {
        QVERIFY(TestFiles::write(m_path, R"([1, {"id":"a"}, "text", null, [], {"id":"b"}, true])"));
        // The temporary manager lives until the end of the full expression, so ids() can still
        // read from it.
        QCOMPARE(ids(*open()), (QStringList{"a", "b"}));
    }

    void capKeepsTheNewest()
    {
        // Exactly at the cap, so the next record has to push one out.
        QVERIFY(TestFiles::write(m_path, compactHistory(500)));
        auto history = open();
        QCOMPARE(history->records().size(), 500);
        history->addRecord(record("new"));
        QCOMPARE(history->records().size(), 500);
        QCOMPARE(history->records().first().id, "new");
        QCOMPARE(history->records().at(1).id, "old-0");
        QCOMPARE(history->records().last().id, "old-498"); // old-499, the oldest, is gone
        // The file is cut in the same way as the list in memory.
        const QJsonArray array = readArray(m_path);
        QCOMPARE(array.size(), 500);
        QCOMPARE(array.first()["id"].toString(), "new");
        QCOMPARE(array.last()["id"].toString(), "old-498");
    }

    // A loaded history above the cap of 500 is not cut down to it, but each new record pushes out
    // the oldest. After two additions the 600 places hold newer, new and old-0 to old-597.
    void longerLoadedHistoryOnlyStopsGrowing()
    {
        QVERIFY(TestFiles::write(m_path, compactHistory(600)));
        auto history = open();
        QCOMPARE(history->records().size(), 600);
        history->addRecord(record("new"));
        history->addRecord(record("newer"));
        QCOMPARE(history->records().size(), 600);
        QCOMPARE(ids(*history).mid(0, 3), (QStringList{"newer", "new", "old-0"}));
        QCOMPARE(history->records().last().id, "old-597");
        QCOMPARE(readArray(m_path).size(), 600);
    }

    void growsToTheCapOneByOne()
    {
        auto history = open();
        // One more than the cap: ids 0 to 500 are added, and 0, the oldest, is pushed out.
        for (int i = 0; i < TransferHistoryManager::MaxRecords + 1; ++i)
            history->addRecord(record(QString::number(i)));
        QCOMPARE(history->records().size(), 500);
        QCOMPARE(history->records().first().id, "500");
        QCOMPARE(history->records().last().id, "1");
    }

    void removeTakesTheFirstExactMatch()
    {
        QVERIFY(TestFiles::write(m_path, compactHistory(0)));
        auto history = open();
        // Newest first, the list is now c, a, B, a. Removing a takes the one in second place, the
        // newer of the two, and leaves c, B, a.
        for (const char *id : {"a", "B", "a", "c"})
            history->addRecord(record(id));
        QSignalSpy changed(history.get(), &TransferHistoryManager::historyChanged);

        history->removeRecord("a");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(ids(*history), (QStringList{"c", "B", "a"}));
        QCOMPARE(readArray(m_path).size(), 3);

        QVERIFY(TestFiles::write(m_path, "[]")); // shows whether the file is written again
        // b and A differ from stored ids in case alone, and the empty id must not match anything
        // either.
        for (const char *id : {"b", "A", "", "missing"})
            history->removeRecord(id);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(ids(*history), (QStringList{"c", "B", "a"}));
        QCOMPARE(TestFiles::read(m_path), QByteArray("[]"));
    }

    void clearAllOnlyActsOnAHistory()
    {
        QVERIFY(TestFiles::write(m_path, compactHistory(0)));
        auto history = open();
        QSignalSpy changed(history.get(), &TransferHistoryManager::historyChanged);
        // With nothing to clear there is neither a signal nor a write.
        history->clearAll();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(TestFiles::read(m_path), compactHistory(0)); // not written

        // The first manager is still open, but it has no unwritten change, so its end does not
        // touch this file.
        QVERIFY(TestFiles::write(m_path, compactHistory(3)));
        auto filled = open();
        QSignalSpy filledChanged(filled.get(), &TransferHistoryManager::historyChanged);
        filled->clearAll();
        QCOMPARE(filledChanged.count(), 1);
        QVERIFY(filled->records().isEmpty());
        QCOMPARE(readArray(m_path).size(), 0);
        // An empty array written by the manager is indented and thus differs from the compact [],
        // which shows that the check for an unwritten file above can tell the two apart.
        QVERIFY(TestFiles::read(m_path) != compactHistory(0));
    }

    void totalCountsSuccessesOnly()
    {
        auto history = open();
        QCOMPARE(history->totalTransferredBytes(), qint64(0));
        history->addRecord(record("a", TransferRecord::Success, 5000000000));
        history->addRecord(record("b", TransferRecord::Failed, 700));
        history->addRecord(record("c", TransferRecord::Canceled, 900));
        history->addRecord(record("d", TransferRecord::Success, 11));
        // Status 9 is not in the enum and does not count as a success. The sum is 5000000000 + 11,
        // without 700, 900 and 13.
        history->addRecord(record("e", 9, 13));
        QCOMPARE(history->totalTransferredBytes(), qint64(5000000011));

        // Added to the sum so far, this would overflow a signed 64-bit number.
        history->addRecord(record("f", TransferRecord::Success, std::numeric_limits<qint64>::max()));
        QCOMPARE(history->totalTransferredBytes(), std::numeric_limits<qint64>::max()); // saturates
    }

    // A change that could not be written is written when the manager goes away.
    void unwrittenChangeIsSavedAtTheEnd()
    {
        // A plain file in the place of the folder makes any write below it fail, whatever rights
        // the user has.
        const QString blocker = m_dir.filePath("blocked");
        QVERIFY(TestFiles::write(blocker, "a file where the folder should be"));
        const QString path = blocker + "/transfer_history.json";
        {
            TransferHistoryManager history(path);
            QSignalSpy changed(&history, &TransferHistoryManager::historyChanged);
            history.addRecord(record("kept"));
            QCOMPARE(changed.count(), 1); // still reported: the list changed
            QCOMPARE(history.records().size(), 1);
            QVERIFY(!QFile::exists(path));
            // The path becomes usable while the manager is still alive. Nothing changes the
            // history after this, so the write can come from the destructor alone.
            QVERIFY(QFile::remove(blocker));
            QVERIFY(QDir().mkdir(blocker));
        }
        // Read after the block, once the manager is gone.
        QCOMPARE(readArray(path).first()["id"].toString(), "kept");
    }

    // No record is added here, because instance() does not use the temporary folder of this test.
    void instanceUsesTheAppDataFolder()
    {
        QVERIFY(TransferHistoryManager::storagePath().endsWith("/transfer_history.json"));
        QCOMPARE(TransferHistoryManager::instance(), TransferHistoryManager::instance());
    }
};

QTEST_GUILESS_MAIN(TestTransferHistoryManager)
#include "tst_transferhistorymanager.moc"
