#pragma once

// Shared by the share and short-link route tests: a share folder with the files
// phones meet (text, empty, nested, Chinese names, unfinished uploads, hidden
// files, links into and out of the share) and a ZIP download through Python's
// urllib, checked by zipfile and unzip -t.

#include "webtestsupport.h"
#include "zipstreamharness.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace ShareTest {

// A header of a reply read with curl -i or a raw client; empty when absent.
inline QByteArray headerOf(const QByteArray &reply, const QByteArray &name)
{
    const QByteArray head = reply.left(reply.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return QByteArray();
}

// Status line, Content-Type and body of a reply.
inline QByteArrayList parts(const QByteArray &reply)
{
    return {WebTest::statusLineOf(reply), headerOf(reply, "Content-Type"), WebTest::bodyOf(reply)};
}

// {"success":false,"error":<text>} written out by hand.
inline QByteArray jsonError(const QString &text)
{
    return "{\"success\":false,\"error\":\"" + text.toUtf8() + "\"}";
}

inline QString pct(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

inline QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(data) == data.size();
}

// The files a ZIP of the whole share holds: path below the share -> content.
inline QMap<QString, QByteArray> shareFiles()
{
    return {
        {QStringLiteral("hello.txt"), "hello world\n"},
        {QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("docs/a.txt"), "alpha"},
        {QStringLiteral("docs/sub/b.txt"), "beta beta"},
        {QStringLiteral("中文目录/报告.txt"), QStringLiteral("季度报告").toUtf8()},
        {QStringLiteral("pics/p.png"), QByteArray("\x89PNG\r\n\x1a\n", 8) + WebTest::patterned(3000)},
        {QStringLiteral("link-in.txt"), "hello world\n"}, // a link to hello.txt
    };
}

// Builds the share at root and a folder outside it at outside. Besides shareFiles():
// unfinished uploads (".vqmz_part"/".vqmz_meta") in docs and alone in "partial-only",
// a hidden file, links leading out of the share (a file and a folder) and a link to a
// folder inside it (not entered by walks).
inline bool makeShare(const QString &root, const QString &outside)
{
    const QMap<QString, QByteArray> files = shareFiles();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (it.key() != QLatin1String("link-in.txt") && !writeFile(root + '/' + it.key(), it.value()))
            return false;
    }
    return writeFile(root + "/docs/upload.bin.vqmz_part", "part") && writeFile(root + "/docs/upload.bin.vqmz_meta", "{}")
        && writeFile(root + "/partial-only/x.bin.vqmz_part", "part")
        && writeFile(root + "/partial-only/x.bin.vqmz_meta", "{}") && writeFile(root + "/.hidden.txt", "hidden")
        && writeFile(outside + "/secret.txt", "secret") && QFile::link(root + "/hello.txt", root + "/link-in.txt")
        && QFile::link(outside + "/secret.txt", root + "/link-out.txt")
        && QFile::link(outside, root + "/linkdir-out") && QFile::link(root + "/docs", root + "/linkdir-in");
}

struct ZipDownload
{
    int status = 0;
    QJsonObject headers; // as urllib gives them
    QByteArray body;     // what urllib read (all of Content-Length, else the fetch failed)
    QString error;
};

// GET url with Python's urllib (it fails on a body shorter than Content-Length);
// the body is written to out.
inline ZipDownload fetchWithUrllib(const QString &url, const QString &out)
{
    static const char script[] = R"PY(
import json, sys, urllib.request, urllib.error
try:
    r = urllib.request.urlopen(sys.argv[1], timeout=60)
except urllib.error.HTTPError as e:
    r = e
body = r.read()
open(sys.argv[2], "wb").write(body)
print(json.dumps({"status": r.status, "headers": dict(r.headers.items())}))
)PY";
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), url, out});
    WebTest::serveUntil([&] { return p.state() == QProcess::NotRunning; });
    ZipDownload d;
    if (p.state() != QProcess::NotRunning || p.exitCode() != 0) {
        p.kill();
        d.error = QString::fromUtf8(p.readAllStandardError());
        return d;
    }
    const QJsonObject reply = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    d.status = reply.value("status").toInt();
    d.headers = reply.value("headers").toObject();
    QFile file(out);
    if (file.open(QIODevice::ReadOnly))
        d.body = file.readAll();
    return d;
}

// Entry name -> content, as Python's zipfile reads the archive.
inline QMap<QString, QByteArray> zipContents(const QJsonObject &report)
{
    QMap<QString, QByteArray> contents;
    for (const QJsonValue &entry : report.value("entries").toArray()) {
        const QJsonObject e = entry.toObject();
        contents.insert(e.value("name").toString(), QByteArray::fromBase64(e.value("data").toString().toLatin1()));
    }
    return contents;
}

// The archive at path is sound for zipfile (testzip) and unzip -t; its entries.
inline bool checkArchive(const QString &path, QMap<QString, QByteArray> *contents, QString *problem)
{
    const QJsonObject report = ZipHarness::inspectWithPython(path);
    if (report.contains("error") || !report.value("testzip").isNull()) {
        *problem = QStringLiteral("zipfile: ") + QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact));
        return false;
    }
    QString output;
    if (!ZipHarness::unzipTests(path, &output)) {
        *problem = QStringLiteral("unzip -t: ") + output;
        return false;
    }
    *contents = zipContents(report);
    return true;
}

} // namespace ShareTest
