// IncomingFile on its own: the decisions taken before a file is opened, and one
// table of receptions from open() to the result of finish().

#include <QtTest>

#include <QTemporaryDir>

#include <optional>

#include "filesizelimit.h"
#include "peer/incomingfile.h"
#include "peer/resumesidecar.h"
#include "platform/sha256.h"
#include "security/asyncsha256.h"
#include "testfiles.h"

using Meta = ResumeSidecar::Meta;
using Outcome = IncomingFile::Outcome;

namespace {

// Whole-file digests that the test counts and computes at once.
struct CountedDigests
{
    // Calls of the starter so far; receptions() compares it with the number of times the whole
    // file should have been read again.
    int started = 0;
    // The returned function keeps a pointer to this object, so the object has to outlive the
    // IncomingFile that is given it.
    IncomingFile::DigestStarter starter()
    {
        return [this](QObject *, const QString &path, const SecurityUtils::CancelFlag &,
                      std::function<void(const QString &)> done) {
            ++started;
            // done is called before the starter returns, so a caller must be ready for the result
            // at once. A file that does not exist gives an empty digest.
            done(QFileInfo::exists(path) ? Sha256::hexHash(TestFiles::read(path)) : QString());
        };
    }
};

} // namespace

// Tests the static decisions (isAlreadyThere, resumableBytes, isKeptForOther) on files laid out on
// disk, then whole receptions: open(), write() in chunks, finish() and its result. Each test
// function and each data row works in a folder of its own, so fixed names such as f.bin can be
// used again.
class TestIncomingFile : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_round = 0;
    QString m_folder;

    QString path(const QString &name) const { return m_folder + QLatin1Char('/') + name; }

    // Runs finish() and waits for its result.
    static IncomingFile::Result finishAndWait(IncomingFile &file, const QString &expected)
    {
        // Stays empty until the callback runs, which tells "no result yet" from every real result.
        // Events are run meanwhile, since the result may depend on work that reports back through
        // the event loop.
        std::optional<IncomingFile::Result> result;
        file.finish(expected, [&result](const IncomingFile::Result &r) { result = r; });
        QDeadlineTimer deadline(10000);
        while (!result && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // After ten seconds without a result the caller gets NotMoved with a path that no test
        // expects, so even a row that expects NotMoved, with its empty path, fails.
        return result.value_or(IncomingFile::Result{Outcome::NotMoved, false, QStringLiteral("<no result>")});
    }

private Q_SLOTS:
    // QtTest calls this before each test function and each data row. The new number keeps partial
    // files and sidecars of one row from being found by the next.
    void init()
    {
        m_folder = m_dir.filePath(QString::number(++m_round));
        QVERIFY(QDir().mkpath(m_folder));
    }

    // Follows one sidecar through its life: missing, written with the size only, written in full,
    // damaged, removed. The exact text is compared too, so a change of the format shows here even
    // if read() and write() still agree with each other.
    void sidecarRoundTrip()
    {
        const QString target = path("file.bin");
        Meta meta;
        QVERIFY(!ResumeSidecar::read(target, &meta));
        // Empty strings and a zero lastModified are left out of the text, and read() gives them
        // back as empty and zero.
        QVERIFY(ResumeSidecar::write(target, Meta{1234, {}, {}, 0, {}}));
        QCOMPARE(TestFiles::read(ResumeSidecar::metaPath(target)), QByteArray("{\"totalBytes\":1234}"));
        QVERIFY(ResumeSidecar::read(target, &meta));
        QCOMPARE(meta.totalBytes, qint64(1234));
        QVERIFY(meta.quickSig.isEmpty() && meta.headSig.isEmpty() && meta.lastModified == 0 && meta.ownerIp.isEmpty());

        QVERIFY(ResumeSidecar::write(target, Meta{5, "qs", "hs", 77, "10.0.0.5"}));
        QCOMPARE(TestFiles::read(ResumeSidecar::metaPath(target)),
                 QByteArray("{\"headSig\":\"hs\",\"lastModified\":77,\"ownerIp\":\"10.0.0.5\",\"quickSig\":\"qs\",\"totalBytes\":5}"));
        QVERIFY(ResumeSidecar::read(target, &meta));
        QCOMPARE(meta.quickSig, QStringLiteral("qs"));
        QCOMPARE(meta.headSig, QStringLiteral("hs"));
        QCOMPARE(meta.lastModified, qint64(77));
        QCOMPARE(meta.ownerIp, QStringLiteral("10.0.0.5"));

        // Valid JSON, but a list and not an object. read() has to refuse it and leave the caller's
        // Meta as it was, which the 99 shows.
        QVERIFY(TestFiles::write(ResumeSidecar::metaPath(target), "[1,2]"));
        meta.totalBytes = 99;
        QVERIFY(!ResumeSidecar::read(target, &meta));
        QCOMPARE(meta.totalBytes, qint64(99));

        // remove() takes the path of the final file and deletes both companions, the partial file
        // and the sidecar.
        QVERIFY(TestFiles::write(ResumeSidecar::partialPath(target), "part"));
        ResumeSidecar::remove(target);
        QVERIFY(!QFile::exists(ResumeSidecar::partialPath(target)));
        QVERIFY(!QFile::exists(ResumeSidecar::metaPath(target)));
    }

    // What stands on disk decides whether a file is skipped, resumed or started anew,
    // and whether a partial file is left alone for the phone that wrote it.
    void decisions_data()
    {
        // Each row describes the disk and the announcement, then the three answers expected. The
        // sidecar and signature columns hold words that decisions() turns into real values.
        QTest::addColumn<QByteArray>("finalFile");    // null: none
        QTest::addColumn<qint64>("partialBytes");     // -1: none
        QTest::addColumn<bool>("partialIsLink");
        QTest::addColumn<QString>("sidecar");         // "", "same", "other size", "other sig", "garbage"
        QTest::addColumn<QString>("announcedSig");    // "", "quick", "head"
        QTest::addColumn<QString>("owner");           // who wrote the partial file: "", "phone"
        QTest::addColumn<QString>("announcer");       // who announces the file: "", "phone", "stranger"
        QTest::addColumn<bool>("alreadyThere");
        QTest::addColumn<qint64>("resumable");
        QTest::addColumn<bool>("keptForOther");

        const QByteArray whole = TestFiles::patterned(1000);
        // Null and not merely empty: decisions() writes a final file only when this column is not
        // null.
        const QByteArray none;
        const qint64 no = -1;
        auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };
        // With a file at the final name, the size has to match and then whichever signature was
        // announced. Without a signature the size alone decides, as the third row shows.
        row("the same file is there") << whole << no << false << "" << "quick" << "" << "" << true << qint64(0) << false;
        row("the same file, by its head") << whole << no << false << "" << "head" << "" << "" << true << qint64(0) << false;
        row("the same file, no signature") << whole << no << false << "" << "" << "" << "" << true << qint64(0) << false;
        // The size is right, so only the signature can tell the two files apart.
        row("another file of that size")
            << TestFiles::patterned(1000, 9) << no << false << "" << "quick" << "" << "" << false << qint64(0) << false;
        row("another size") << whole.left(999) << no << false << "" << "" << "" << "" << false << qint64(0) << false;
        // The case that resumes: the sidecar agrees on size and signature, so the 400 bytes on
        // disk count.
        row("partial with its sidecar") << none << qint64(400) << false << "same" << "quick" << "" << ""
                                        << false << qint64(400) << false;
        row("partial, sidecar of another size")
            << none << qint64(400) << false << "other size" << "quick" << "" << "" << false << qint64(0) << false;
        row("partial, sidecar of another file")
            << none << qint64(400) << false << "other sig" << "head" << "" << "" << false << qint64(0) << false;
        // The sidecar's size agrees, but neither a signature nor an address ties the announcement
        // to the partial file, so it starts from 0.
        row("partial, announced without a signature")
            << none << qint64(400) << false << "same" << "" << "" << "" << false << qint64(0) << false;
        row("partial without a sidecar, no signature")
            << none << qint64(400) << false << "" << "" << "" << "" << false << qint64(0) << false;
        row("partial without a sidecar, a signature")
            << none << qint64(400) << false << "" << "quick" << "" << "" << false << qint64(0) << false;
        row("unreadable sidecar, no signature")
            << none << qint64(400) << false << "garbage" << "" << "" << "" << false << qint64(0) << false;
        // The two ends of the range: a partial file can be resumed only if it holds more than 0
        // bytes and fewer than the whole file.
        row("empty partial") << none << qint64(0) << false << "same" << "quick" << "" << "" << false << qint64(0) << false;
        row("partial as large as the file")
            << none << qint64(1000) << false << "same" << "quick" << "" << "" << false << qint64(0) << false;
        row("partial is a link") << none << qint64(400) << true << "same" << "quick" << "" << "" << false << qint64(0) << false;
        // The address stands in for the missing signature: the partial file came from the same
        // phone, so it may go on at 400.
        row("the phone's partial, the phone without its head")
            << none << qint64(400) << false << "same" << "" << "phone" << "phone" << false << qint64(400) << false;
        // The same address does not help against a signature that differs; the phone is sending
        // another file now. As the partial file is its own, it is not kept from it either.
        row("the phone's partial, the phone with another head")
            << none << qint64(400) << false << "other sig" << "head" << "phone" << "phone" << false << qint64(0) << false;
        // A stranger who cannot show that it is the same file may neither resume the phone's
        // partial file nor replace it, so it is reported as kept for the other.
        row("the phone's partial, a stranger without a head")
            << none << qint64(400) << false << "same" << "" << "phone" << "stranger" << false << qint64(0) << true;
        row("the phone's partial, a stranger with another head")
            << none << qint64(400) << false << "other sig" << "head" << "phone" << "stranger" << false << qint64(0) << true;
        // A matching head signature is enough from any address: the stranger resumes and nothing
        // is held back.
        row("the phone's partial, a stranger with its head")
            << none << qint64(400) << false << "same" << "head" << "phone" << "stranger" << false << qint64(400) << false;
        // Without a recorded owner there is nobody to keep the partial file for, so the stranger
        // simply starts anew.
        row("a partial of no known owner, a stranger")
            << none << qint64(400) << false << "same" << "" << "" << "stranger" << false << qint64(0) << false;
    }

    void decisions()
    {
        QFETCH(QByteArray, finalFile);
        QFETCH(qint64, partialBytes);
        QFETCH(bool, partialIsLink);
        QFETCH(QString, sidecar);
        QFETCH(QString, announcedSig);
        QFETCH(QString, owner);
        QFETCH(QString, announcer);
        QFETCH(bool, alreadyThere);
        QFETCH(qint64, resumable);
        QFETCH(bool, keptForOther);

        // The empty word is not in the map, and value() then gives an empty address, which means
        // that nobody is known.
        const QMap<QString, QString> addresses{{"phone", "10.0.0.5"}, {"stranger", "10.0.0.9"}};
        const QByteArray whole = TestFiles::patterned(1000);
        const QString target = path("f.bin");
        // The signature functions read from a path, so the complete file has to be on disk too,
        // under a name that none of the decisions look at.
        const QString wholeCopy = path("whole.bin");
        QVERIFY(TestFiles::write(wholeCopy, whole));
        Meta announced{whole.size(), {}, {}, 0, addresses.value(announcer)};
        // At most one signature is announced, so each row shows what that kind alone achieves.
        if (announcedSig == "quick")
            announced.quickSig = SecurityUtils::quickFileSignature(wholeCopy);
        else if (announcedSig == "head")
            announced.headSig = SecurityUtils::headSignature(wholeCopy, IncomingFile::HeadSignatureBytes);

        if (!finalFile.isNull())
            QVERIFY(TestFiles::write(target, finalFile));
        if (partialBytes >= 0) {
            if (partialIsLink) {
                // The link leads to the right 400 bytes and the sidecar agrees, so the link itself
                // is the only reason left to refuse.
                QVERIFY(TestFiles::write(path("elsewhere"), whole.left(partialBytes)));
                QVERIFY(QFile::link(path("elsewhere"), ResumeSidecar::partialPath(target)));
            } else {
                QVERIFY(TestFiles::write(ResumeSidecar::partialPath(target), whole.left(partialBytes)));
            }
        }
        // What the writer of the partial file announced: the whole file's signatures.
        Meta stored{whole.size(), SecurityUtils::quickFileSignature(wholeCopy),
                    SecurityUtils::headSignature(wholeCopy, IncomingFile::HeadSignatureBytes), 0,
                    addresses.value(owner)};
        if (sidecar == "other size")
            stored.totalBytes = 999;
        // Both signatures are replaced, so the sidecar disagrees whichever kind the row announces.
        if (sidecar == "other sig")
            stored.headSig = stored.quickSig = QStringLiteral("0000");
        // An empty word writes no sidecar at all, which is a different case from one that cannot
        // be read.
        if (sidecar == "garbage")
            QVERIFY(TestFiles::write(ResumeSidecar::metaPath(target), "not json"));
        else if (!sidecar.isEmpty())
            QVERIFY(ResumeSidecar::write(target, stored));

        // The three questions are asked of the same disk state. At most one of them gets a yes or
        // a number above 0 in any row; where none does, the file is received from the start.
        QCOMPARE(IncomingFile::isAlreadyThere(target, announced), alreadyThere);
        QCOMPARE(IncomingFile::resumableBytes(target, announced), resumable);
        QCOMPARE(IncomingFile::isKeptForOther(target, announced), keptForOther);
        // Deciding changes nothing on disk.
        QCOMPARE(QFileInfo::exists(ResumeSidecar::partialPath(target)) || QFileInfo(ResumeSidecar::partialPath(target)).isSymLink(),
                 partialBytes >= 0);
    }

    // One file from open() to its result, written by write() itself and by a writer
    // thread.
    void receptions_data()
    {
        // The columns are filled from the Row table below. writer comes first because it is not
        // part of a row: each row is run with it and without it.
        QTest::addColumn<bool>("writer");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("resumeAt");   // bytes already in the partial file (with its sidecar)
        QTest::addColumn<qint64>("sent");       // bytes written after them; more than the file: one byte too many
        QTest::addColumn<QString>("digest");    // "right", "wrong", "none"
        QTest::addColumn<bool>("nameTaken");    // a file appeared at the final name meanwhile
        QTest::addColumn<bool>("partialGone");  // the partial file vanished before the end
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("savedName");
        QTest::addColumn<int>("wholeFileDigests");
        QTest::addColumn<bool>("fromPhone");    // announced by a phone (its address, no quick signature)

        // A plain struct keeps the cases readable as a table; the fields have to stay in the order
        // in which the rows list them.
        struct Row
        {
            const char *name;
            qint64 size, resumeAt, sent;
            const char *digest;
            bool nameTaken, partialGone;
            Outcome outcome;
            bool verified;
            const char *savedName;
            // How often the whole file should be read again for its digest. It is 1 only for a
            // resumed file with a digest to compare, since the hasher beside the writes did not
            // see the bytes from before.
            int wholeFileDigests;
            bool fromPhone;
        };
        // Not a multiple of the 65536 written at a time: four full chunks make 262144, and a last
        // one of 37856 follows.
        const qint64 size = 300000;
        // Too few bytes give Short even if the digest fits what arrived. A resumed file without a
        // digest is a Mismatch, because nothing vouches for its old bytes, except for a phone's
        // upload, which is saved as not verified. A name taken meanwhile leads to f_1.bin and not
        // to an overwritten file.
        const Row rows[] = {
            {"from the start, digest beside the writes", size, 0, size, "right", false, false, Outcome::Saved, true,
             "f.bin", 0, false},
            {"from the start, wrong digest", size, 0, size, "wrong", false, false, Outcome::Mismatch, true, "", 0, false},
            {"no digest sent", size, 0, size, "none", false, false, Outcome::Saved, false, "f.bin", 0, false},
            {"shorter than announced, no digest", size, 0, size - 1, "none", false, false, Outcome::Short, false, "", 0,
             false},
            {"shorter than announced, its own digest", size, 0, size - 1, "right", false, false, Outcome::Short, false,
             "", 0, false},
            {"one byte past the size is refused", size, 0, size + 1, "right", false, false, Outcome::Saved, true,
             "f.bin", 0, false},
            {"resumed, the whole file read again", size, 100000, size - 100000, "right", false, false, Outcome::Saved,
             true, "f.bin", 1, false},
            {"resumed, wrong digest", size, 100000, size - 100000, "wrong", false, false, Outcome::Mismatch, true, "", 1,
             false},
            {"resumed, no digest sent", size, 100000, size - 100000, "none", false, false, Outcome::Mismatch, true, "", 0,
             false},
            {"a phone's upload resumed, no digest sent", size, 100000, size - 100000, "none", false, false,
             Outcome::Saved, false, "f.bin", 0, true},
            {"final name taken meanwhile", size, 0, size, "right", true, false, Outcome::Saved, true, "f_1.bin", 0, false},
            {"partial file gone before the end", size, 0, size, "none", false, true, Outcome::NotMoved, false, "", 0,
             false},
            {"empty file", 0, 0, 0, "right", false, false, Outcome::Saved, true, "f.bin", 0, false},
        };
        for (bool writer : {false, true}) {
            for (const Row &r : rows) {
                // The text after the row's name keeps the two runs apart in the test output. The
                // values have to follow the order of the columns.
                QTest::addRow("%s%s", r.name, writer ? ", writer thread" : "")
                    << writer << r.size << r.resumeAt << r.sent << QString::fromLatin1(r.digest) << r.nameTaken
                    << r.partialGone << r.outcome << r.verified << QString::fromLatin1(r.savedName)
                    << r.wholeFileDigests << r.fromPhone;
            }
        }
    }

    void receptions()
    {
        QFETCH(bool, writer);
        QFETCH(qint64, size);
        QFETCH(qint64, resumeAt);
        QFETCH(qint64, sent);
        QFETCH(QString, digest);
        QFETCH(bool, nameTaken);
        QFETCH(bool, partialGone);
        QFETCH(Outcome, outcome);
        QFETCH(bool, verified);
        QFETCH(QString, savedName);
        QFETCH(int, wholeFileDigests);
        QFETCH(bool, fromPhone);

        const QByteArray content = TestFiles::randomBytes(size, 7);
        const QString target = path("f.bin");
        // The phone is known by its address alone, the other sender by a signature. The text
        // "qsig" need not be computed from the content, as it is only compared with the copy in
        // the sidecar.
        const Meta announced = fromPhone ? Meta{size, {}, {}, 0, QStringLiteral("10.0.0.5")}
                                         : Meta{size, QStringLiteral("qsig"), {}, 0, {}};
        // Lays out what an interrupted reception leaves, then makes sure that the decision
        // functions would allow this very resume.
        if (resumeAt > 0) {
            QVERIFY(TestFiles::write(ResumeSidecar::partialPath(target), content.left(resumeAt)));
            QVERIFY(ResumeSidecar::write(target, announced));
            QCOMPARE(IncomingFile::resumableBytes(target, announced), resumeAt);
        }

        // The hasher, the queue and the digest counter are declared before the file that uses
        // them, so they are destroyed after it.
        AsyncSha256 hasher;
        FileWriteQueue writes;
        CountedDigests digests;
        IncomingFile file(target, announced, {&hasher, digests.starter(), {}, false, writer ? &writes : nullptr});
        QVERIFY(file.open(resumeAt));
        // received() counts from the start of the file, so after open() it already includes the
        // resumed bytes.
        QCOMPARE(file.received(), resumeAt);
        Meta written;
        // The sidecar is there as soon as the file is open, before any data, so a reception cut
        // off at any later point can be resumed.
        QVERIFY(ResumeSidecar::read(target, &written));
        QCOMPARE(written.totalBytes, size);

        // For the row that sends size + 1, mid() ends at the 300000 bytes of the content and the
        // "!" is the byte too many.
        const QByteArray payload = content.mid(resumeAt, sent) + (resumeAt + sent > size ? "!" : "");
        for (qint64 at = 0; at < payload.size(); at += 65536) {
            const QByteArray chunk = payload.mid(at, 65536);
            // Reached only by the last chunk of that row: 262144 + 37857 = 300001. The chunk is
            // refused as a whole, so the same chunk without its last byte still fits and brings
            // the file to exactly 300000.
            if (resumeAt + at + chunk.size() > size) {
                QCOMPARE(file.write(chunk), IncomingFile::Write::PastSize);
                QCOMPARE(file.write(chunk.chopped(1)), IncomingFile::Write::Written);
            } else {
                QCOMPARE(file.write(chunk), IncomingFile::Write::Written);
            }
        }
        // Done between the last write and finish(), so the clash was not there when the file was
        // opened and has to be noticed at the move.
        if (nameTaken)
            QVERIFY(TestFiles::write(target, "appeared meanwhile"));
        if (partialGone)
            QVERIFY(QFile::remove(ResumeSidecar::partialPath(target)));

        // The right digest is that of the bytes that arrived. For the short file that is 299999
        // bytes, so the digest fits and the size alone makes it Short. For one byte too many,
        // left() stops at the end of the content.
        const QString expected = digest == "right" ? Sha256::hexHash(content.left(resumeAt + sent))
            : digest == "wrong"                    ? Sha256::hexHash("other")
                                                   : QString();
        const IncomingFile::Result result = finishAndWait(file, expected);
        QCOMPARE(result.outcome, outcome);
        QCOMPARE(result.verified, verified);
        // Shows which way the digest was made: 0 means that the hasher fed during the writes was
        // enough, or that no digest was needed.
        QCOMPARE(digests.started, wholeFileDigests);
        if (savedName.isEmpty()) {
            QVERIFY(result.savedPath.isEmpty());
        } else {
            QCOMPARE(result.savedPath, path(savedName));
            QCOMPARE(TestFiles::read(path(savedName)), content);
        }
        if (nameTaken)
            QCOMPARE(TestFiles::read(target), QByteArray("appeared meanwhile"));
        // The pair stays only where the data could not be placed.
        const bool pairLeft = QFileInfo::exists(ResumeSidecar::partialPath(target))
            || QFileInfo::exists(ResumeSidecar::metaPath(target));
        // Saved moves the partial file and drops the sidecar; Short and Mismatch delete both.
        // After NotMoved the sidecar is still there, although the test itself removed the partial
        // file.
        QCOMPARE(pairLeft, outcome == Outcome::NotMoved);
        if (outcome == Outcome::Short || outcome == Outcome::Mismatch)
            QVERIFY(!QFileInfo::exists(target));
    }

    // A link planted where the partial file goes is never written through.
    void partialFileIsNeverWrittenThroughALink()
    {
        const QString target = path("l.bin");
        const QString victim = path("victim");
        QVERIFY(TestFiles::write(victim, "keep"));
        QVERIFY(QFile::link(victim, ResumeSidecar::partialPath(target)));
        const Meta announced{8, {}, {}, 0, {}};

        // The link leads to 4 bytes, so offset 2 would be a valid place to go on; the link is the
        // reason for the refusal.
        IncomingFile resumed(target, announced);
        QVERIFY(!resumed.open(2));

        // Starting anew is allowed: open(0) puts a real file where the link was. The victim is
        // read after the write, so both truncating and writing through the link would show.
        IncomingFile fresh(target, announced);
        QVERIFY(fresh.open(0));
        QCOMPARE(fresh.write("abcdefgh", 8), IncomingFile::Write::Written);
        QCOMPARE(TestFiles::read(victim), QByteArray("keep"));
        QVERIFY(!QFileInfo(ResumeSidecar::partialPath(target)).isSymLink());
        QCOMPARE(finishAndWait(fresh, QString()).outcome, Outcome::Saved);
        QCOMPARE(TestFiles::read(target), QByteArray("abcdefgh"));
    }

    // Resuming at an offset below what the partial file holds cuts it there.
    void resumeCutsThePartialFileAtTheOffset()
    {
        const QString target = path("c.bin");
        QVERIFY(TestFiles::write(ResumeSidecar::partialPath(target), "0123456789"));
        // No sidecar was written, and open() takes the offset all the same. Whether an offset may
        // be used is decided beforehand, with resumableBytes().
        IncomingFile file(target, Meta{12, {}, {}, 0, {}});
        QVERIFY(file.open(4));
        // Of "0123456789" the first 4 bytes stay and these 8 follow, 12 in all. Added behind the
        // uncut file they would make 18.
        QCOMPARE(file.write("456789ab", 8), IncomingFile::Write::Written);
        QCOMPARE(finishAndWait(file, QString()).savedPath, target);
        QCOMPARE(TestFiles::read(target), QByteArray("0123456789ab"));
    }

    void emptyFileOnTheSameEmptyFile_data()
    {
        // An empty file arrives where an empty file of that name already lies. The option decides
        // whether that one counts as the result or a second is saved under a free name.
        QTest::addColumn<bool>("sameIsInPlace");
        QTest::addColumn<QString>("savedName");
        QTest::newRow("lands beside it") << false << "e_1.txt";
        QTest::newRow("already in place") << true << "e.txt";
    }

    void emptyFileOnTheSameEmptyFile()
    {
        QFETCH(bool, sameIsInPlace);
        QFETCH(QString, savedName);
        QVERIFY(TestFiles::write(path("e.txt"), QByteArray()));
        IncomingFile::Options options;
        options.sameEmptyFileIsInPlace = sameIsInPlace;
        IncomingFile file(path("e.txt"), Meta{0, {}, {}, 0, {}}, options);
        QVERIFY(file.open(0));
        QCOMPARE(finishAndWait(file, QString()).savedPath, path(savedName));
        // Counts the files as well, since the path alone would not show an extra copy beside the
        // one in place.
        QCOMPARE(QDir(m_folder).entryList(QDir::Files).size(), sameIsInPlace ? 1 : 2);
    }

    // Files of one owner share its hasher: one left unfinished does not spoil the
    // digest of the next.
    void abandonedFileLeavesTheSharedHasherClean()
    {
        AsyncSha256 hasher;
        const QByteArray first = TestFiles::randomBytes(200000, 1);
        const QByteArray second = TestFiles::randomBytes(150000, 2);
        {
            // The block destroys this file without finish(), after 100000 of its bytes have gone
            // to the shared hasher.
            IncomingFile abandoned(path("a.bin"), Meta{first.size(), {}, {}, 0, {}}, {&hasher, {}, {}, false});
            QVERIFY(abandoned.open(0));
            QCOMPARE(abandoned.write(first.left(100000)), IncomingFile::Write::Written);
        }
        QVERIFY(QFileInfo::exists(ResumeSidecar::partialPath(path("a.bin")))); // kept for a resume
        // No digest starter is given, so the digest has to come from the shared hasher. With the
        // 100000 bytes of the first file still in it, the result would be Mismatch.
        IncomingFile next(path("b.bin"), Meta{second.size(), {}, {}, 0, {}}, {&hasher, {}, {}, false});
        QVERIFY(next.open(0));
        QCOMPARE(next.write(second), IncomingFile::Write::Written);
        const IncomingFile::Result result = finishAndWait(next, Sha256::hexHash(second));
        QCOMPARE(result.outcome, Outcome::Saved);
        QVERIFY(result.verified);
    }

    // A write the disk does not take is reported; what it took is counted and kept.
    void failedWriteIsReported()
    {
        const QString target = path("big.bin");
        const QByteArray content = TestFiles::randomBytes(3 << 20, 3);
        IncomingFile file(target, Meta{content.size(), {}, {}, 0, {}});
        QVERIFY(file.open(0));
        IncomingFile::Write last = IncomingFile::Write::Written;
        {
            // The limit holds for this block only. Four writes of 262144 reach 1 MiB exactly; the
            // fifth fails and ends the loop.
            const FileSizeLimit limit(1 << 20);
            for (qint64 at = 0; at < content.size() && last == IncomingFile::Write::Written; at += 262144)
                last = file.write(content.mid(at, 262144));
        }
        QCOMPARE(last, IncomingFile::Write::Failed);
        QVERIFY(!file.errorString().isEmpty());
        // Only what reached the disk is counted, so a later resume would begin at a byte that is
        // really there.
        QCOMPARE(file.received(), qint64(1 << 20));
        file.close();
        QCOMPARE(TestFiles::read(ResumeSidecar::partialPath(target)), content.left(1 << 20));
    }

    // With a writer thread the failure is told once, later; the file takes nothing
    // more, finish() reports nothing, and what the disk took stays.
    void writerFailureIsToldOnce()
    {
        const QString target = path("big.bin");
        const QByteArray content = TestFiles::randomBytes(3 << 20, 4);
        AsyncSha256 hasher;
        FileWriteQueue writes;
        // The announced size is 10 bytes more than the content, so that the small write further
        // down is still within the size and can fail only because of the earlier failure.
        IncomingFile file(target, Meta{content.size() + 10, {}, {}, 0}, {&hasher, {}, {}, false, &writes});
        QSignalSpy failed(&file, &IncomingFile::writeFailed);
        QVERIFY(file.open(0));
        {
            const FileSizeLimit limit(1 << 20);
            // All twelve writes report Written, although the disk takes no more than the first
            // four: with a writer thread, write() only queues the data and the failure comes
            // later.
            for (qint64 at = 0; at < content.size(); at += 262144)
                QCOMPARE(file.write(content.mid(at, 262144)), IncomingFile::Write::Written);
            // Waits inside the block, so the limit is still in force when the queue reaches the
            // write that fails.
            QVERIFY(failed.wait());
        }
        QCOMPARE(file.write(QByteArray(10, 'x')), IncomingFile::Write::Failed);
        QVERIFY(!file.errorString().isEmpty());
        // finish() has to stay silent after a failure: the owner has already been told through
        // writeFailed, and a result as well would report the same file twice.
        bool reported = false;
        file.finish(Sha256::hexHash(content), [&reported](const IncomingFile::Result &) { reported = true; });
        QTRY_VERIFY(!file.isChecking()); // the queued writes are done
        QVERIFY(!reported);
        // Several queued writes came after the one that failed, yet the signal was sent once.
        QCOMPARE(failed.size(), 1);
        file.close();
        QCOMPARE(TestFiles::read(ResumeSidecar::partialPath(target)), content.left(1 << 20));
    }

    // A reception that stops with writes still queued keeps every byte it took.
    void closingWritesWhatWasQueued()
    {
        const QString target = path("cut.bin");
        const QByteArray content = TestFiles::randomBytes(6 << 20, 5);
        FileWriteQueue writes;
        {
            // The announced size is twice the content, so the file is unfinished when the block
            // ends. Its destructor then has to see all 24 queued writes of 262144 bytes onto the
            // disk.
            IncomingFile file(target, Meta{content.size() * 2, {}, {}, 0}, {nullptr, {}, {}, false, &writes});
            QVERIFY(file.open(0));
            for (qint64 at = 0; at < content.size(); at += 262144)
                QCOMPARE(file.write(content.mid(at, 262144)), IncomingFile::Write::Written);
        }
        // Read right after the destructor, with no waiting, so the queued bytes have to be written
        // by the time it returns.
        QCOMPARE(TestFiles::read(ResumeSidecar::partialPath(target)), content);
    }
};

// Sets up a QCoreApplication, without a GUI; finishAndWait(), QTRY_VERIFY and QSignalSpy::wait()
// need it to run events.
QTEST_GUILESS_MAIN(TestIncomingFile)
#include "tst_incomingfile.moc"
