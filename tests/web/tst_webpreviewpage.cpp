/*
 * Checks how a shared file is presented in the browser: the type and preview kind read from its
 * name, the size text, the links, the HTML of the page and the filling of the templates. Most
 * cases come as a pair, a _data function that fills a table and a function of the same name that
 * Qt Test runs once per row. The page cases write a real file into one temporary folder, build the
 * page from it and search the HTML for fragments. No server is started and no request is sent.
 */
#include <QtTest>

#include "testfiles.h"
#include "web/webfiletypes.h"
#include "web/webpreviewpage.h"
#include "web/webtemplate.h"
#include "web/webtransferserver.h"

Q_DECLARE_METATYPE(WebFileTypes::PreviewKind)

namespace {

// Holds only characters that need no percent-encoding, so the expected links below can spell it
// out unchanged.
const QString Share = QStringLiteral("5f0c2a9e-share");

// The text between the template's <main class="content"> and </main>.
QString mainArea(const QString &page)
{
    const QString open = QStringLiteral("<main class=\"content\">\n");
    const qsizetype from = page.indexOf(open);
    const qsizetype to = page.indexOf(QStringLiteral("\n</main>"));
    // A missing marker gives a null string, which contentByKind rejects first: its checks for
    // absent parts would pass on an empty text.
    return from < 0 || to < 0 ? QString() : page.mid(from + open.size(), to - from - open.size());
}

} // namespace

class TestWebPreviewPage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QFileInfo make(const QString &relativePath, const QByteArray &content = "x")
    {
        const QString path = m_dir.filePath(relativePath);
        QDir().mkpath(QFileInfo(path).path());
        // QVERIFY cannot be used in a function that returns a value, so a failed write aborts the
        // run here.
        if (!TestFiles::write(path, content))
            qFatal("cannot write %s", qPrintable(path));
        return QFileInfo(path);
    }
    // relativePath serves twice: as the place of the file on disk and as the path in the share
    // that the links carry. Without a password argument the links get no password parameter.
    QString page(const QString &relativePath, const QByteArray &content = "x", const QString &password = QString())
    {
        return WebTransferServer::buildPreviewPage(Share, relativePath, make(relativePath, content), password);
    }

private Q_SLOTS:
    // ---- names ----

    void typesByName_data()
    {
        using K = WebFileTypes::PreviewKind;
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<K>("kind");
        const QString octet = "application/octet-stream";
        const QString text = "text/plain; charset=utf-8";
        struct Row { const char *name; QString type; K kind; };
        // MIME type and preview kind are separate answers and need not agree: .m4v previews as
        // video while served as octet-stream, .ogg is typed video/ogg but plays as audio, and .htm
        // is HTML by type yet gets no text preview as .html does. Suffixes match in either case
        // (a.MKV), and a dot in a folder name does not count: docs.mp4/readme has no suffix.
        const QList<Row> rows{
            {"a.mp4", "video/mp4", K::Video}, {"a.webm", "video/webm", K::Video},
            {"a.ogv", "video/ogg", K::Other}, {"a.ogg", "video/ogg", K::Audio},
            {"a.mov", "video/quicktime", K::Video}, {"a.MKV", "video/x-matroska", K::Video},
            {"a.avi", "video/x-msvideo", K::Video}, {"a.flv", "video/x-flv", K::Video},
            {"a.wmv", "video/x-ms-wmv", K::Video}, {"a.m4v", octet, K::Video}, {"a.ts", octet, K::Video},
            {"a.mp3", "audio/mpeg", K::Audio}, {"a.wav", "audio/wav", K::Audio}, {"a.flac", "audio/flac", K::Audio},
            {"a.aac", "audio/aac", K::Audio}, {"a.m4a", "audio/mp4", K::Audio},
            {"a.png", "image/png", K::Image}, {"a.jpg", "image/jpeg", K::Image}, {"a.JPEG", "image/jpeg", K::Image},
            {"a.gif", "image/gif", K::Image}, {"a.webp", "image/webp", K::Image}, {"a.svg", "image/svg+xml", K::Image},
            {"a.ico", "image/x-icon", K::Image}, {"a.bmp", octet, K::Image},
            {"a.pdf", "application/pdf", K::Pdf},
            {"a.txt", text, K::Text}, {"a.log", text, K::Text}, {"a.ini", text, K::Text}, {"a.conf", text, K::Text},
            {"a.json", "application/json; charset=utf-8", K::Text}, {"a.xml", "application/xml; charset=utf-8", K::Text},
            {"a.html", "text/html; charset=utf-8", K::Text}, {"a.htm", "text/html; charset=utf-8", K::Other},
            {"a.md", octet, K::Text}, {"a.css", octet, K::Text}, {"a.js", octet, K::Text}, {"a.cpp", octet, K::Text},
            {"a.h", octet, K::Text}, {"a.py", octet, K::Text},
            {"a.tar.gz", octet, K::Other}, {"README", octet, K::Other}, {"trailing.", octet, K::Other},
            {"docs.mp4/readme", octet, K::Other}, {"dir/clip.mp4", "video/mp4", K::Video},
        };
        for (const Row &row : rows)
            QTest::newRow(row.name) << QString(row.name) << row.type << row.kind;
    }
    void typesByName()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(WebFileTypes::PreviewKind, kind);
        QCOMPARE(WebTransferServer::mimeTypeForFile(name), type);
        QCOMPARE(WebFileTypes::previewKind(name), kind);
    }

    // Rows sit on the unit limits. The unit follows from the byte count before rounding: 1048575
    // is one byte short of 1 MB, so it stays in KB, and 1023.999 is rounded to 1024.0. Bytes have
    // no decimals, KB and MB one, GB two.
    void sizeText_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.00 GB";
        // GB is the largest unit, so 5 TiB reads as 5 * 1024 = 5120 GB. The first factor is a
        // qint64 because the product, about 5.5e12, does not fit an int.
        QTest::newRow("5 TiB") << qint64(5) * 1024 * 1024 * 1024 * 1024 << "5120.00 GB";
    }
    void sizeText()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(WebPreviewPage::sizeText(bytes), text);
    }

    void links_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("stream");
        // A bare # would start the URL's fragment and cut the path short, hence %23; a blank
        // becomes %20, and the slash between folders stays.
        QTest::newRow("blank and number sign") << "docs/my file#1.txt" << QString()
                                               << "/api/stream?shareId=5f0c2a9e-share&path=docs/my%20file%231.txt";
        // In the password a slash is encoded too, unlike in the path, and & must become %26 or it
        // would start a new parameter.
        QTest::newRow("password with ampersand and slash")
            << "a.txt" << "p&w/1 ~x" << "/api/stream?shareId=5f0c2a9e-share&path=a.txt&password=p%26w%2F1%20~x";
        QTest::newRow("Chinese, plus and query characters")
            << "照片/a+b?c=d&e.jpg" << QString()
            << "/api/stream?shareId=5f0c2a9e-share&path=%E7%85%A7%E7%89%87/a%2Bb%3Fc%3Dd%26e.jpg";
    }
    void links()
    {
        QFETCH(QString, path);
        QFETCH(QString, password);
        QFETCH(QString, stream);
        QCOMPARE(WebPreviewPage::streamUrl(Share, path, password), stream);
        // The download link is derived from the stream link, which pins the parameter order:
        // download=1 stands right after the path and before a password. For the second row it ends
        // in path=a.txt&download=1&password=p%26w%2F1%20~x.
        QString download = stream;
        download.replace("/api/stream?", "/api/download?");
        const qsizetype at = download.indexOf("&password=");
        download.insert(at < 0 ? download.size() : at, "&download=1");
        QCOMPARE(WebPreviewPage::downloadUrl(Share, path, password), download);
    }

    // ---- the page ----

    void pageFillsEveryPlaceholder()
    {
        const QString html = page("docs/a b.txt", "hello", "pw&1");
        // Works as a test for unfilled placeholders because neither the name nor the content given
        // here has braces of its own.
        QVERIFY(!html.contains("{{"));
        QVERIFY(html.contains("<title>在线预览 - a b.txt</title>"));
        QVERIFY(html.contains("title=\"a b.txt\">a b.txt</span>"));
        QVERIFY(html.contains("<span class=\"size-badge\">5 B</span>"));
        // Links land in attributes, their "&" as "&amp;"
        QVERIFY(html.contains("data-stream=\"/api/stream?shareId=5f0c2a9e-share&amp;path=docs/a%20b.txt&amp;password=pw%261\""));
        QVERIFY(html.contains(
            "href=\"/api/download?shareId=5f0c2a9e-share&amp;path=docs/a%20b.txt&amp;download=1&amp;password=pw%261\""));
    }

    // The fragments are looked up in the main area alone, so scripts and styles elsewhere in the
    // template cannot satisfy a present part or trip an absent one.
    void contentByKind_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        const QString src = "src=\"/api/stream?shareId=5f0c2a9e-share&amp;path=";
        QTest::newRow("video")
            << "clip.mp4" << QByteArray("x")
            << QStringList{"<div class=\"media-wrap\"><video id=\"videoPlayer\" controls autoplay playsinline preload=\"metadata\" "
                           "style=\"width:100%; max-height:75vh; background:#000; border-radius:8px; outline:none;\">",
                           "<source " + src + "clip.mp4\" type=\"video/mp4\">您的浏览器暂不支持直接播放此视频格式。</video>",
                           "<div class=\"shortcuts\">快捷操作：空格 播放/暂停 · 左右键 快进/快退 5 秒 · 上下键 音量调节 · F 网页全屏</div>",
                           "<script>", "'KeyF'", "'ArrowRight'"}
            << QStringList{"解码提示"};
        // The suffix is matched without regard to case but shown in upper case: MkV in the name
        // turns into .MKV in the notice.
        QTest::newRow("video needing the decoding notice, extension as upper case")
            << "Film.MkV" << QByteArray("x")
            << QStringList{"type=\"video/x-matroska\"", "💡 <b>解码提示</b>：该视频为 <b>.MKV</b> 封装，", "<div class=\"shortcuts\">"}
            << QStringList{};
        // A source typed application/octet-stream is skipped by browsers unplayed.
        QTest::newRow("video served as octet-stream has an untyped source")
            << "clip.m4v" << QByteArray("x") << QStringList{"<source " + src + "clip.m4v\">"} << QStringList{"type="};
        QTest::newRow("image")
            << "pic.png" << QByteArray("x")
            << QStringList{"<div class=\"image-wrap\"><img " + src + "pic.png\" alt=\"pic.png\" style=\"max-width:100%; "
                           "max-height:80vh; object-fit:contain; border-radius:8px; box-shadow:0 8px 30px rgba(0,0,0,0.5);\"></div>"}
            << QStringList{"<script"};
        // The size text comes from the file on disk: 2048 bytes give 2.0 KB. The source keeps the
        // type video/ogg that mimeTypeForFile reports, though the element is audio.
        QTest::newRow("audio, ogg typed as its content type")
            << "song.ogg" << QByteArray(2048, 'x')
            << QStringList{"<div class=\"audio-wrap\">", ">🎵</div>", ">song.ogg</div>", ">大小: 2.0 KB</div>",
                           "<audio controls autoplay style=\"width:100%; max-width:480px;\"><source " + src
                               + "song.ogg\" type=\"video/ogg\"></audio></div>"}
            << QStringList{"<video"};
        // The byte 0xff is not valid UTF-8 and turns into U+FFFD instead of ending the text.
        // Markdown is shown as source, so the # stays as it is.
        QTest::newRow("text, escaped, CR LF read as LF")
            << "notes.md" << QByteArray("# <b>Title</b>\r\nline 2 & \"3\" 'x'\r\n\xff end")
            << QStringList{"<div class=\"text-wrap\"><pre><code># &lt;b&gt;Title&lt;/b&gt;\nline 2 &amp; &quot;3&quot; &#39;x&#39;\n"
                           "\uFFFD end</code></pre></div>"}
            << QStringList{"\r", "文件过大"};
        QTest::newRow("pdf")
            << "paper.pdf" << QByteArray("%PDF")
            << QStringList{"<div style=\"width:100%; height:82vh;\"><iframe " + src + "paper.pdf\" "
                           "style=\"width:100%; height:100%; border:none; border-radius:8px;\"></iframe></div>"}
            << QStringList{};
        QTest::newRow("other")
            << "archive.tar.gz" << QByteArray(1500, 'x')
            << QStringList{"<div class=\"other-wrap\">", ">📄</div>", ">archive.tar.gz</div>",
                           ">该文件格式不支持在浏览器中直接预览</div>",
                           "<a class=\"btn-dl-large\" href=\"/api/download?shareId=5f0c2a9e-share&amp;path=archive.tar.gz&amp;download=1\">"
                           "📥 下载到本地查看 (1.5 KB)</a></div>"}
            << QStringList{"<iframe", "<video", "<img"};
    }
    void contentByKind()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        const QString main = mainArea(page(name, content));
        QVERIFY(!main.isEmpty());
        for (const QString &part : present)
            QVERIFY2(main.contains(part), qPrintable("missing: " + part + "\nin: " + main));
        for (const QString &part : absent)
            QVERIFY2(!main.contains(part), qPrintable("unexpected: " + part));
    }

    // The limit is 512 * 1024 = 524288 bytes and is inclusive: a file of that size is shown whole,
    // without notice, while 600000 bytes lose the last 75712.
    void longTextIsCut_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("cut");
        QTest::newRow("600000 bytes") << 600000 << true;
        QTest::newRow("exactly 512 KiB") << 524288 << false;
    }
    void longTextIsCut()
    {
        QFETCH(int, size);
        QFETCH(bool, cut);
        QByteArray content(size, 'a');
        // Index 524287 is byte 524288. It grows to four characters in the page, which shows that
        // the limit counts bytes of the file and not characters of the escaped output.
        content[524287] = '<'; // the last byte shown, escaped
        const QString main = mainArea(page("big.log", content));
        const QString shown = QString(524287, 'a') + "&lt;";
        const QString notice = "\n\n... (文件过大，仅显示前 512 KB，请下载完整文件查看)";
        QCOMPARE(main, "<div class=\"text-wrap\"><pre><code>" + shown + (cut ? notice : QString()) + "</code></pre></div>");
    }

    void unreadableTextGivesAnEmptyCode()
    {
        const QFileInfo gone(m_dir.filePath("gone.txt"));
        const QString html = WebTransferServer::buildPreviewPage(Share, "gone.txt", gone, QString());
        QCOMPARE(mainArea(html), QString("<div class=\"text-wrap\"><pre><code></code></pre></div>"));
    }

    // What a name or a file brings in is shown as text, never filled again.
    void valuesAreShownAsText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        const QString escaped = "a&quot;b&#39;&lt;i&gt;&amp;c.png";
        // The absent parts are searched in the whole page, so the template itself must stay free
        // of them too: an i element added there would fail this row.
        QTest::newRow("quote, apostrophe, tags and ampersand in a name")
            << "a\"b'<i>&c.png" << QByteArray("x")
            << QStringList{"<title>在线预览 - " + escaped + "</title>", "title=\"" + escaped + "\">" + escaped + "</span>",
                           "alt=\"" + escaped + "\"", "path=a%22b%27%3Ci%3E%26c.png"}
            << QStringList{"a\"b", "b'", "<i>", "&c"};
        // The text repeats names in placeholder form; a second filling pass over the finished page
        // could replace them with links and markup.
        QTest::newRow("placeholders in a text file")
            << "t.txt" << QByteArray("{{STREAM_URL}} {{FILE_NAME}} {{CONTENT_HTML}}")
            << QStringList{"<code>{{STREAM_URL}} {{FILE_NAME}} {{CONTENT_HTML}}</code>"} << QStringList{};
        QTest::newRow("a placeholder as the name")
            << "{{FileSize}}.bin" << QByteArray("x")
            << QStringList{"<title>在线预览 - {{FileSize}}.bin</title>", ">{{FileSize}}.bin</div>"} << QStringList{};
    }
    void valuesAreShownAsText()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        const QString html = page(name, content);
        for (const QString &part : present)
            QVERIFY2(html.contains(part), qPrintable("missing: " + part));
        for (const QString &part : absent)
            QVERIFY2(!html.contains(part), qPrintable("unexpected: " + part));
    }

    // ---- the template filler ----

    void fillIsOnePass_data()
    {
        // All rows use the two values set in fillIsOnePass: A is 1, and B is itself the text
        // {{A}}. A filler that searched its own output would turn the third row into [1].
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("filled");
        QTest::newRow("every occurrence") << "{{A}}-{{A}}" << "1-1";
        QTest::newRow("side by side") << "{{A}}{{B}}" << "1{{A}}";
        QTest::newRow("a value is not searched again") << "[{{B}}]" << "[{{A}}]";
        QTest::newRow("unknown name stays") << "{{C}} {{A}}" << "{{C}} 1";
        // The innermost pair counts: the first brace is plain text, the placeholder starts at the
        // second, and the last brace is left over.
        QTest::newRow("extra braces") << "{{{A}}}" << "{1}";
        QTest::newRow("not closed") << "{{A} {{A" << "{{A} {{A";
        QTest::newRow("lower case is another name") << "{{a}}" << "{{a}}";
        QTest::newRow("empty name") << "{{}}" << "{{}}";
        QTest::newRow("no placeholder") << "plain" << "plain";
    }
    void fillIsOnePass()
    {
        QFETCH(QString, text);
        QFETCH(QString, filled);
        QCOMPARE(WebTemplate::fill(text, {{"A", "1"}, {"B", "{{A}}"}}), filled);
    }

    void htmlEscaping()
    {
        // Text that already looks escaped is escaped again, so a value must go through this once
        // and no more. Characters outside ASCII stay as they are.
        QCOMPARE(WebTemplate::htmlEscaped(u"\"'<>&x&amp;中"), QString("&quot;&#39;&lt;&gt;&amp;x&amp;amp;中"));
    }

    void shareTokenPage_data()
    {
        QTest::addColumn<bool>("singleFile");
        QTest::newRow("folder") << false;
        QTest::newRow("single file") << true;
    }
    void shareTokenPage()
    {
        QFETCH(bool, singleFile);
        // The token has both quote characters because it lands in double-quoted attributes. The
        // result is optional, so it is checked before the first dereference.
        const std::optional<QString> html = WebTemplate::shareTokenPage("Ab3'dE\"5", "<b>年度&'报告'</b> {{TOKEN}}", singleFile);
        QVERIFY(html);
        const QString name = "&lt;b&gt;年度&amp;&#39;报告&#39;&lt;/b&gt; {{TOKEN}}";
        QVERIFY(html->contains("<title>专属分享 - " + name + "</title>"));
        QVERIFY(html->contains("<h1 class=\"title\">" + name + "</h1>"));
        QVERIFY(html->contains("data-token=\"Ab3&#39;dE&quot;5\""));
        QVERIFY(html->contains(QString("data-single-file=\"%1\"").arg(singleFile ? "true" : "false")));
        QVERIFY(html->contains("href=\"/api/token/zip?token=Ab3&#39;dE&quot;5\""));
        // Only the display name's own placeholder is left, in the title and the heading.
        QCOMPARE(html->count("{{"), 2);
        // Equal counts mean that both remaining brace pairs are the name's {{TOKEN}} and no
        // placeholder of the template was missed.
        QCOMPARE(html->count("{{TOKEN}}"), 2);
    }

    void indexPageIsTheResource()
    {
        // Read from the Qt resources compiled into the binary; open fails if they are not linked
        // into the test. The comparison also shows that the page is returned unfilled.
        QFile index(":/web/index.html");
        QVERIFY(index.open(QIODevice::ReadOnly));
        QCOMPARE(WebTemplate::indexPage(), QString::fromUtf8(index.readAll()));
    }
};

QTEST_GUILESS_MAIN(TestWebPreviewPage)
#include "tst_webpreviewpage.moc"
