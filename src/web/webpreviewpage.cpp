/*
 * Builds the preview HTML in two layers: a fragment chosen by the file's kind, then a template
 * whose placeholders receive it. Links are made raw first and HTML-escaped only where they enter
 * markup, so the fragment helpers expect their links already escaped. Only the text branch reads
 * the file's content; the media, image and PDF branches point the browser at the stream link
 * instead. Nothing is kept between calls.
 */
#include "web/webpreviewpage.h"

#include "web/webfiletypes.h"
#include "web/webtemplate.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

namespace {

using Kind = WebFileTypes::PreviewKind;

// Percent-encoding leaves only ASCII, so the Latin-1 conversion loses nothing. Characters in keep
// stay as they are: "a b&c" becomes "a%20b%26c", and a "/" survives only if keep holds it.
QString encoded(const QString &text, const QByteArray &keep = QByteArray())
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, keep));
}

// With share "s1", path "a b/c.txt", no password and extra "&download=1", the download route gives
// "/api/download?shareId=s1&path=a%20b/c.txt&download=1". extra goes in unencoded, so it must be
// ready-made query text.
QString fileUrl(const char *route, const QString &shareId, const QString &relativePath, const QString &password,
                const char *extra)
{
    // One arg() call fills all four places in a single pass. Chained calls would scan the values
    // already inserted and could take an encoded "%20" for a placeholder.
    QString url = QStringLiteral("%1?shareId=%2&path=%3%4")
                      .arg(QLatin1String(route), encoded(shareId), encoded(relativePath, "/"), QLatin1String(extra));
    if (!password.isEmpty())
        url += QStringLiteral("&password=") + encoded(password);
    return url;
}

// Keys on the window drive the one video of the page; typing into a field is left alone.
const char VideoKeysScript[] = R"(<script>
(function () {
  var video = document.getElementById('videoPlayer');
  if (!video) return;
  window.addEventListener('keydown', function (e) {
    if (e.target && e.target.tagName === 'INPUT') return;
    switch (e.code) {
    case 'Space': if (video.paused) video.play(); else video.pause(); break;
    case 'ArrowRight': video.currentTime += 5; break;
    case 'ArrowLeft': video.currentTime = Math.max(0, video.currentTime - 5); break;
    case 'ArrowUp': video.volume = Math.min(1, video.volume + 0.1); break;
    case 'ArrowDown': video.volume = Math.max(0, video.volume - 0.1); break;
    case 'KeyF':
      if (document.fullscreenElement) document.exitFullscreen();
      else if (video.requestFullscreen) video.requestFullscreen();
      break;
    default: return;
    }
    e.preventDefault();
  });
})();
</script>)";

// A source element for the stream. A source typed application/octet-stream is one
// the browser skips without fetching, so such files (m4v, ts) go untyped and the
// browser judges the bytes itself.
QString sourceElement(const QString &src, const QString &fileName)
{
    const QString type = WebFileTypes::mimeTypeForFile(fileName);
    // src is inserted as given, so callers pass it escaped. The type is appended as a separate
    // string, which keeps the percent signs in src away from a second arg().
    QString element = QStringLiteral("<source src=\"%1\"").arg(src);
    if (type != WebFileTypes::OctetStream)
        element += QStringLiteral(" type=\"%1\"").arg(WebTemplate::htmlEscaped(type));
    return element + QLatin1Char('>');
}

// name serves only the MIME lookup. extension must be lower case and without its dot to match the
// set below: "mkv" adds the notice, ".mkv" would not.
QString videoFragment(const QString &name, const QString &extension, const QString &src)
{
    static const QSet<QString> needsNotice{"mkv", "avi", "flv", "wmv"};
    QString html = QStringLiteral("<div class=\"media-wrap\">"
                                  "<video id=\"videoPlayer\" controls autoplay playsinline preload=\"metadata\" "
                                  "style=\"width:100%; max-height:75vh; background:#000; border-radius:8px; outline:none;\">")
        + sourceElement(src, name) + QStringLiteral("您的浏览器暂不支持直接播放此视频格式。</video>");
    // The notice lands inside the media-wrap div, which is still open here and is closed after the
    // shortcut line.
    if (needsNotice.contains(extension)) {
        html += QStringLiteral("<div style=\"margin-top:14px; background:#451a03; border:1px solid #78350f; color:#fed7aa; "
                               "padding:10px 14px; border-radius:8px; font-size:13px; line-height:1.5;\">"
                               "💡 <b>解码提示</b>：该视频为 <b>.%1</b> 封装，部分浏览器（如 Edge/Chrome）受系统硬件解码器限制可能无法直接解码画面。"
                               "如黑屏或提示格式不支持，请在电脑客户端点击【调用系统播放器即时播放】（零等待秒播）或点击右上角【下载文件】。</div>")
                    .arg(WebTemplate::htmlEscaped(extension.toUpper()));
    }
    html += QStringLiteral("<div class=\"shortcuts\">快捷操作：空格 播放/暂停 · 左右键 快进/快退 5 秒 · 上下键 音量调节 · F 网页全屏</div>"
                           "</div>\n");
    // The script comes after the markup because it looks up videoPlayer as soon as it runs, and
    // does nothing when the element is not there yet.
    return html + QLatin1String(VideoKeysScript);
}

// Link and name are filled in one pass, so a file name that contains "%1" is shown unchanged.
QString imageFragment(const QString &escapedName, const QString &src)
{
    return QStringLiteral("<div class=\"image-wrap\"><img src=\"%1\" alt=\"%2\" style=\"max-width:100%; max-height:80vh; "
                          "object-fit:contain; border-radius:8px; box-shadow:0 8px 30px rgba(0,0,0,0.5);\"></div>")
        .arg(src, escapedName);
}

// The icon, the name and a line under it: the head of the audio and download cards.
QString cardHead(const QString &icon, const QString &escapedName, const QString &line)
{
    // All three values are inserted as they are; callers escape the name and pass fixed text or a
    // size for the line.
    return QStringLiteral("<div style=\"font-size:64px; margin-bottom:12px;\">%1</div>"
                          "<div style=\"font-size:18px; font-weight:600; color:#f8fafc; margin-bottom:6px;\">%2</div>"
                          "<div style=\"font-size:13px; color:#94a3b8; margin-bottom:24px;\">%3</div>")
        .arg(icon, escapedName, line);
}

// Takes the name twice: raw for the MIME lookup, escaped for display.
QString audioFragment(const QString &name, const QString &escapedName, const QString &size, const QString &src)
{
    return QStringLiteral("<div class=\"audio-wrap\">") + cardHead(QStringLiteral("🎵"), escapedName, QStringLiteral("大小: ") + size)
        + QStringLiteral("<audio controls autoplay style=\"width:100%; max-width:480px;\">") + sourceElement(src, name)
        + QStringLiteral("</audio></div>");
}

// The start of the file as text: CR LF read as LF, malformed UTF-8 as U+FFFD.
QString textExcerpt(const QFileInfo &file)
{
    QFile in(file.absoluteFilePath());
    // An unreadable file gives an empty excerpt; the page itself is still built.
    if (!in.open(QIODevice::ReadOnly))
        return QString();
    // The read is capped, so a huge file costs at most 524288 bytes of memory here. A UTF-8
    // character split by the cut counts as malformed.
    QByteArray bytes = in.read(WebPreviewPage::TextExcerptBytes);
    bytes.replace("\r\n", "\n");
    QString text = WebTemplate::htmlEscaped(QString::fromUtf8(bytes));
    // Compares the file's own length, not the buffer, which the line-end replacement may have
    // shortened. A file of exactly 524288 bytes gets no note, one of 524289 does.
    if (in.size() > WebPreviewPage::TextExcerptBytes)
        text += QStringLiteral("\n\n... (文件过大，仅显示前 512 KB，请下载完整文件查看)");
    return text;
}

QString textFragment(const QFileInfo &file)
{
    // Joined with + because the excerpt is arbitrary text: a "%1" in the file must not be read as
    // a placeholder.
    return QStringLiteral("<div class=\"text-wrap\"><pre><code>") + textExcerpt(file) + QStringLiteral("</code></pre></div>");
}

QString pdfFragment(const QString &src)
{
    return QStringLiteral("<div style=\"width:100%; height:82vh;\"><iframe src=\"%1\" "
                          "style=\"width:100%; height:100%; border:none; border-radius:8px;\"></iframe></div>")
        .arg(src);
}

QString otherFragment(const QString &escapedName, const QString &size, const QString &href)
{
    return QStringLiteral("<div class=\"other-wrap\">")
        + cardHead(QStringLiteral("📄"), escapedName, QStringLiteral("该文件格式不支持在浏览器中直接预览"))
        + QStringLiteral("<a class=\"btn-dl-large\" href=\"%1\">📥 下载到本地查看 (%2)</a></div>").arg(href, size);
}

} // namespace

QString WebPreviewPage::sizeText(qint64 bytes)
{
    // The unit is chosen from the exact byte count and the number rounded afterwards: 1536 gives
    // "1.5 KB", 1610612736 gives "1.50 GB".
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return QStringLiteral("%1 KB").arg(QString::number(double(bytes) / 1024.0, 'f', 1));
    if (bytes < 1073741824)
        return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / 1048576.0, 'f', 1));
    return QStringLiteral("%1 GB").arg(QString::number(double(bytes) / 1073741824.0, 'f', 2));
}

QString WebPreviewPage::streamUrl(const QString &shareId, const QString &relativePath, const QString &password)
{
    return fileUrl("/api/stream", shareId, relativePath, password, "");
}

QString WebPreviewPage::downloadUrl(const QString &shareId, const QString &relativePath, const QString &password)
{
    // The extra item is what makes the download route send the file as a download; without it that
    // route serves the file like a stream.
    return fileUrl("/api/download", shareId, relativePath, password, "&download=1");
}

QString WebPreviewPage::contentFragment(const QFileInfo &file, const QString &streamUrl, const QString &downloadUrl)
{
    const QString name = file.fileName();
    const QString escapedName = WebTemplate::htmlEscaped(name);
    const QString size = sizeText(file.size());
    // The links land in attributes: "&" between their items becomes "&amp;".
    const QString src = WebTemplate::htmlEscaped(streamUrl);
    // Kinds with a viewer return from the switch; Other leaves it and gets the download card.
    switch (WebFileTypes::previewKind(name)) {
    case Kind::Video:
        return videoFragment(name, WebFileTypes::extensionOf(name), src);
    case Kind::Image:
        return imageFragment(escapedName, src);
    case Kind::Audio:
        return audioFragment(name, escapedName, size, src);
    case Kind::Text:
        return textFragment(file);
    case Kind::Pdf:
        return pdfFragment(src);
    case Kind::Other:
        break;
    }
    return otherFragment(escapedName, size, WebTemplate::htmlEscaped(downloadUrl));
}

QString WebPreviewPage::build(const QString &shareId, const QString &relativePath, const QFileInfo &file,
                              const QString &password)
{
    const QString stream = streamUrl(shareId, relativePath, password);
    const QString download = downloadUrl(shareId, relativePath, password);
    // The fragment gets the raw links, since contentFragment() escapes them itself. Escaping them
    // here as well would turn "&" into "&amp;amp;".
    const QString fragment = contentFragment(file, stream, download);
    const std::optional<QString> page = WebTemplate::load(TemplatePath);
    if (!page)
        return QStringLiteral("<html><body>Preview template missing</body></html>");
    // CONTENT_HTML is the one value passed without escaping: it is finished markup whose parts
    // were escaped while it was built.
    return WebTemplate::fill(*page, {{QStringLiteral("FILE_NAME"), WebTemplate::htmlEscaped(file.fileName())},
                                     {QStringLiteral("FILE_SIZE"), WebTemplate::htmlEscaped(sizeText(file.size()))},
                                     {QStringLiteral("DOWNLOAD_URL"), WebTemplate::htmlEscaped(download)},
                                     {QStringLiteral("STREAM_URL"), WebTemplate::htmlEscaped(stream)},
                                     {QStringLiteral("CONTENT_HTML"), fragment}});
}
