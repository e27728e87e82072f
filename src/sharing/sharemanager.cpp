/*
 * Keeps the list of shared folders in memory, mirrors it to settings, and turns requests from
 * other computers into real paths. The constructor loads the list. Adding, updating or removing a
 * share changes the list, writes the whole registry and then emits sharesChanged. Listings,
 * manifests and uploads find the share by id, check its password and resolve the requested path
 * inside its folder before they touch the disk. Passwords are plain text in memory and sealed on
 * writing, and those that could not be unsealed sit in a separate map that both matching and
 * saving consult first.
 */
#include "sharing/sharemanager.h"

#include "platform/settingsstore.h"
#include "sharing/mediainfocache.h"

#include "platform/cryptoutils.h"
#include "platform/dataprotection.h"
#include "security/securityutils.h"
#include "sharing/sharinglogging.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSettings>
#include <QUuid>

using TransferProtocol::SharedFolder;
using TransferProtocol::ShareItemEntry;
using TransferProtocol::TransferFileEntry;
using TransferProtocol::TransferManifest;

namespace {

const QString SharesKey = QStringLiteral("shares");

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A cleaned absolute form; relative input is taken against the working folder.
QString cleanedFolderPath(const QString &path)
{
    // QDir treats an empty path as the working folder, so without this test an empty input would
    // come back as a real directory. For other input, "/srv/pub/../docs/" becomes "/srv/docs".
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(path).absolutePath());
}

// Walks hand out nothing that a link leads to outside the shared folder.
bool staysInside(const QString &canonicalRoot, const QFileInfo &info)
{
    // An entry that is not itself a link is accepted without a path check, so callers must start
    // from a folder already resolved inside the share.
    if (!info.isSymLink())
        return true;
    const QString target = info.canonicalFilePath(); // empty for a dangling link
    return !target.isEmpty() && SecurityUtils::isPathWithin(canonicalRoot, target);
}

} // namespace

ShareManager *ShareManager::instance()
{
    // The braces matter: with round brackets around QString() the line would declare a function
    // instead of an object. The instance is built on the first call and lives until the process
    // exits.
    static ShareManager manager{QString()};
    return &manager;
}

// The protection object is borrowed, not owned, so one passed in must outlive the manager. Members
// are initialised before the body runs, so load can already use the settings and the protection.
ShareManager::ShareManager(const QString &settingsFile, const DataProtection *protection, QObject *parent)
    : QObject(parent)
    , m_settings(SettingsStore::open(settingsFile, SettingsStore::ShareApplication))
    , m_protection(protection ? protection : DataProtection::instance())
{
    load();
}

// Defined here because the header only forward-declares QSettings and unique_ptr needs the full
// type to delete it. Nothing is saved at this point, since each change is written as it is made.
ShareManager::~ShareManager() = default;

QList<SharedFolder> ShareManager::shares() const
{
    return m_shares;
}

SharedFolder ShareManager::findShare(const QString &id) const
{
    const int i = indexOf(id);
    return i < 0 ? SharedFolder() : m_shares.at(i);
}

// The folder must exist, and its cleaned path must differ from that of each share in the list. The
// comparison is of exact text, so a sub-folder of a shared folder counts as a different folder.
bool ShareManager::addShare(const QString &name, const QString &localPath, bool allowUpload, bool requiresPassword,
                            const QString &password, QString *error)
{
    const QString cleaned = cleanedFolderPath(localPath);
    if (cleaned.isEmpty() || !QFileInfo(cleaned).isDir()) {
        setError(error, QStringLiteral("指定的文件夹不存在或不是有效目录"));
        return false;
    }
    for (const SharedFolder &s : std::as_const(m_shares)) {
        if (QDir::cleanPath(s.localPath) == cleaned) {
            setError(error, QStringLiteral("该文件夹已被共享，无需重复添加"));
            return false;
        }
    }
    SharedFolder share;
    // The id is random and independent of name and path, so updateShare can rename a share while
    // the id held by clients stays valid.
    share.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    share.name = name.trimmed();
    if (share.name.isEmpty())
        share.name = QFileInfo(cleaned).fileName();
    share.localPath = cleaned;
    share.allowUpload = allowUpload;
    share.requiresPassword = requiresPassword;
    // Trimmed because passwordMatches trims the given password too; storing outer spaces would
    // make the password impossible to match.
    share.password = password.trimmed();
    m_shares.append(share);
    save();
    Q_EMIT sharesChanged();
    return true;
}

// A blank name keeps the old one, but the flags and the password are always overwritten, so an
// empty password clears the current one. The folder and id cannot be changed here.
bool ShareManager::updateShare(const QString &id, const QString &name, bool allowUpload, bool requiresPassword,
                               const QString &password, QString *error)
{
    const int i = indexOf(id);
    if (i < 0) {
        setError(error, QStringLiteral("未找到指定的共享文件夹"));
        return false;
    }
    // Non-const access detaches the list if it is shared, so copies handed out earlier by shares()
    // keep their old values.
    SharedFolder &share = m_shares[i];
    if (!name.trimmed().isEmpty())
        share.name = name.trimmed();
    share.allowUpload = allowUpload;
    share.requiresPassword = requiresPassword;
    share.password = password.trimmed();
    // The new password replaces the unreadable one. If the entry stayed, passwordMatches would go
    // on refusing and save would write the old sealed text back over the new password.
    m_lockedPasswords.remove(share.id);
    save();
    Q_EMIT sharesChanged();
    return true;
}

bool ShareManager::removeShare(const QString &id)
{
    const int i = indexOf(id);
    if (i < 0)
        return false;
    // takeAt returns the removed record, so its id is still available for clearing the map.
    m_lockedPasswords.remove(m_shares.takeAt(i).id);
    save();
    Q_EMIT sharesChanged();
    return true;
}

// Checks run from cheap to costly: share, upload flag, password, then path. A share that takes no
// uploads is refused before the password is looked at, so such a request never counts as a guess.
// Refusals for a known share still carry its name.
ShareManager::DropBoxFolder ShareManager::dropBoxFolder(const QString &shareId, const QString &subPath,
                                                       const QString &password, const QString &address, bool create)
{
    const int i = indexOf(shareId);
    if (i < 0)
        return {DropBoxRefusal::UnknownShare, QString(), QString()};
    const SharedFolder &share = m_shares.at(i);
    if (!share.allowUpload)
        return {DropBoxRefusal::NoUploads, QString(), share.name};
    switch (guardedAccess(shareId, password, address)) {
    case Access::Granted:
        break;
    case Access::WrongPassword:
        return {DropBoxRefusal::WrongPassword, QString(), share.name};
    case Access::LockedOut:
        return {DropBoxRefusal::LockedOut, QString(), share.name};
    }
    if (subPath.isEmpty())
        return {DropBoxRefusal::None, share.localPath, share.name}; // made by the caller when missing
    QString cleaned;
    const QString folder = SecurityUtils::resolveSafePath(share.localPath, subPath, &cleaned, true);
    if (folder.isEmpty())
        return {DropBoxRefusal::OutsideShare, QString(), share.name};
    // Without create the resolved path is returned even if nothing exists there yet.
    if (!create || QFileInfo(folder).isDir())
        return {DropBoxRefusal::None, folder, share.name};
    // Made when missing; a file in the way (or a folder that cannot be made) refuses
    // the upload instead of failing every file in it.
    if (!cleaned.isEmpty())
        QDir(share.localPath).mkpath(cleaned);
    // Resolved again because the folders now exist on disk, and the isDir test covers a failed
    // mkpath, whose result is not read. For "a/b" where "a" is a file, nothing can be made and the
    // answer is NotAFolder.
    const QString made = SecurityUtils::resolveSafePath(share.localPath, subPath, nullptr, true);
    if (made.isEmpty() || !QFileInfo(made).isDir())
        return {DropBoxRefusal::NotAFolder, QString(), share.name};
    return {DropBoxRefusal::None, made, share.name};
}

bool ShareManager::checkAccess(const QString &id, const QString &password) const
{
    const int i = indexOf(id);
    if (i < 0 || !m_shares.at(i).requiresPassword)
        return true;
    return passwordMatches(m_shares.at(i), password);
}

ShareManager::Access ShareManager::guardedAccess(const QString &id, const QString &password, const QString &address)
{
    const int i = indexOf(id);
    if (i < 0 || !m_shares.at(i).requiresPassword)
        return Access::Granted;
    // The lockout is tested before the password, so a locked-out address gets the same answer for
    // a right and a wrong guess.
    if (m_passwordGuard.isLockedOut(address))
        return Access::LockedOut;
    if (passwordMatches(m_shares.at(i), password))
        return Access::Granted;
    // A blank password, such as a first request made before the user was asked, is answered
    // WrongPassword without using up an attempt.
    if (!password.trimmed().isEmpty())
        m_passwordGuard.recordFailure(address);
    return Access::WrongPassword;
}

QString ShareManager::lockedOutText()
{
    return QStringLiteral("密码错误次数过多，请稍后再试");
}

bool ShareManager::listDirectory(const QString &shareId, const QString &subPath, const QString &password,
                                 QList<ShareItemEntry> &entries, QString *error) const
{
    // Cleared before any check, so a failed call leaves an empty list and not the caller's earlier
    // entries.
    entries.clear();
    // PASSWORD_REQUIRED is a token that ShareClient documents for its directoryBrowseFailed
    // signal, not text for display, so it must not be translated or reworded.
    const SharedFolder *found = openedShare(shareId, password, QStringLiteral("共享文件夹不存在或已被停止共享"),
                                            QStringLiteral("PASSWORD_REQUIRED"), error);
    if (!found)
        return false;
    const SharedFolder &share = *found;
    // load only keeps shares whose folder exists, but the folder may have been removed or
    // unmounted since then.
    if (!QDir(share.localPath).exists()) {
        setError(error, QStringLiteral("本地共享目录不存在"));
        return false;
    }
    QString relative;
    const QString folder = SecurityUtils::resolveSafePath(share.localPath, subPath, &relative, true);
    if (folder.isEmpty()) {
        setError(error, QStringLiteral("禁止访问非法越界路径"));
        return false;
    }
    if (!QDir(folder).exists()) {
        setError(error, QStringLiteral("目录不存在"));
        return false;
    }

    const QString canonicalRoot = QDir(share.localPath).canonicalPath();
    const QFileInfoList infos = QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                           QDir::Name | QDir::DirsFirst | QDir::IgnoreCase);
    for (const QFileInfo &info : infos) {
        if (!staysInside(canonicalRoot, info))
            continue;
        ShareItemEntry entry;
        entry.name = info.fileName();
        // Built from the cleaned relative path, so it is relative to the share and not to the
        // listed folder: "a.txt" in "docs/2024" gives "docs/2024/a.txt", and in the root just
        // "a.txt".
        entry.path = relative.isEmpty() ? entry.name : relative + QLatin1Char('/') + entry.name;
        entry.isDir = info.isDir();
        entry.size = entry.isDir ? 0 : info.size();
        entry.lastModified = info.lastModified().toMSecsSinceEpoch();
        if (!entry.isDir)
            cachedMediaFigures(entry.name, info.absoluteFilePath(), entry);
        entries.append(entry);
    }
    return true;
}

// Succeeds even when no file is found, so callers must look at totalFiles to spot an empty result.
// When the share or password is refused, the manifest is left as it was passed in.
bool ShareManager::buildDownloadManifest(const QString &shareId, const QStringList &paths, const QString &password,
                                         TransferManifest &manifest, QString *error) const
{
    const SharedFolder *found = openedShare(shareId, password, QStringLiteral("共享文件夹不存在"),
                                            QStringLiteral("访问密码错误，无法下载文件"), error);
    if (!found)
        return false;
    const SharedFolder &share = *found;
    manifest.senderName = share.name;
    manifest.files.clear();
    manifest.totalBytes = 0;

    const QString canonicalRoot = QDir(share.localPath).canonicalPath();
    const QDir root(canonicalRoot);
    // Adds the file and its size together, which keeps totalBytes equal to the sum of the listed
    // sizes. Overlapping requests are not merged: a folder and a file inside it list that file
    // twice and count it twice.
    auto add = [&](const QString &relative, const QFileInfo &info) {
        manifest.files.append(TransferFileEntry{relative, info.size(), info.absoluteFilePath()});
        manifest.totalBytes += info.size();
    };
    for (const QString &requested : paths) {
        QString relative;
        const QString resolved = SecurityUtils::resolveSafePath(share.localPath, requested, &relative, false);
        const QFileInfo info(resolved);
        // canonicalPath is empty when the share's folder is gone. Each path is then skipped,
        // because a QDir built on an empty path would mean the working folder.
        if (canonicalRoot.isEmpty() || resolved.isEmpty() || !info.exists())
            continue;
        if (!info.isDir()) {
            add(relative, info);
            continue;
        }
        // The iterator is not told to follow links, so it does not descend into linked folders. A
        // link to a file is still returned, which is why each result goes through staysInside.
        QDirIterator it(resolved, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo found = it.fileInfo();
            if (staysInside(canonicalRoot, found))
                add(root.relativeFilePath(found.absoluteFilePath()), found);
        }
    }
    // Counted from the finished list, so skipped paths are not included and a folder counts as the
    // files found in it.
    manifest.totalFiles = qint32(manifest.files.size());
    return true;
}

int ShareManager::indexOf(const QString &id) const
{
    for (int i = 0; i < m_shares.size(); ++i) {
        if (m_shares.at(i).id == id)
            return i;
    }
    return -1;
}

// The pointer refers into m_shares and is valid only until the list changes, so use it within the
// call and do not store it.
const SharedFolder *ShareManager::openedShare(const QString &id, const QString &password, const QString &unknownText,
                                              const QString &passwordText, QString *error) const
{
    const int i = indexOf(id);
    if (i < 0) {
        setError(error, unknownText);
        return nullptr;
    }
    if (m_shares.at(i).requiresPassword && !passwordMatches(m_shares.at(i), password)) {
        setError(error, passwordText);
        return nullptr;
    }
    return &m_shares.at(i);
}

bool ShareManager::passwordMatches(const SharedFolder &share, const QString &given) const
{
    // Must come before the comparison, because for such a share the password field holds only what
    // a failed unprotect returned.
    if (m_lockedPasswords.contains(share.id))
        return false; // fail closed: a password we cannot read opens nothing
    return CryptoUtils::constantTimeEquals(given.trimmed().toUtf8(), share.password.toUtf8());
}

void ShareManager::cachedMediaFigures(const QString &fileName, const QString &fullPath, ShareItemEntry &entry)
{
    // A cache lookup only: listing a folder never reads its files.
    const MediaInfo info = MediaInfoCache::isMediaFile(fileName) ? MediaInfoCache::instance()->cachedMediaInfo(fullPath)
                                                                 : MediaInfo();
    entry.width = info.width;
    entry.height = info.height;
    entry.durationMs = info.durationMs;
}

void ShareManager::load()
{
    m_shares.clear();
    m_lockedPasswords.clear();
    const int count = m_settings->beginReadArray(SharesKey);
    for (int i = 0; i < count; ++i) {
        m_settings->setArrayIndex(i);
        SharedFolder share;
        share.id = m_settings->value(QStringLiteral("id")).toString();
        share.name = m_settings->value(QStringLiteral("name")).toString();
        share.localPath = m_settings->value(QStringLiteral("localPath")).toString();
        share.allowUpload = m_settings->value(QStringLiteral("allowUpload"), false).toBool();
        share.requiresPassword = m_settings->value(QStringLiteral("requiresPassword"), false).toBool();
        const QString stored = m_settings->value(QStringLiteral("password")).toString();
        // Records without an id or an existing folder are skipped before unsealing, so they cause
        // no password warning.
        if (share.id.isEmpty() || share.localPath.isEmpty() || !QDir(share.localPath).exists())
            continue;
        bool ok = false;
        share.password = m_protection->unprotect(stored, &ok);
        if (!ok) {
            // The stored text is kept exactly as read so that save can write it back, and the
            // share is still added to the list below.
            m_lockedPasswords.insert(share.id, stored);
            qCWarning(lcSharing) << "[ShareManager] the password of share" << share.name
                                 << "cannot be unsealed by this user's key; the share stays closed";
        }
        m_shares.append(share);
    }
    m_settings->endArray();
}

void ShareManager::save()
{
    // All passwords are sealed before the settings are touched, so a failure returns with the old
    // registry intact. The entries run parallel to m_shares and are read by the same index further
    // down.
    QStringList stored;
    for (const SharedFolder &share : std::as_const(m_shares)) {
        if (m_lockedPasswords.contains(share.id)) {
            stored.append(m_lockedPasswords.value(share.id));
        } else if (share.password.isEmpty()) {
            stored.append(QString());
        } else {
            bool ok = false;
            stored.append(m_protection->protect(share.password, &ok));
            if (!ok) {
                // Never in clear: the change lives in memory for this run only.
                qCWarning(lcSharing) << "[ShareManager] a share password cannot be protected; registry not written";
                return;
            }
        }
    }
    // The old array is removed first, because writing two shares over three would otherwise leave
    // the third one's keys behind in the store.
    m_settings->remove(SharesKey);
    m_settings->beginWriteArray(SharesKey, int(m_shares.size()));
    for (int i = 0; i < m_shares.size(); ++i) {
        const SharedFolder &share = m_shares.at(i);
        m_settings->setArrayIndex(i);
        m_settings->setValue(QStringLiteral("id"), share.id);
        m_settings->setValue(QStringLiteral("name"), share.name);
        m_settings->setValue(QStringLiteral("localPath"), share.localPath);
        m_settings->setValue(QStringLiteral("allowUpload"), share.allowUpload);
        m_settings->setValue(QStringLiteral("requiresPassword"), share.requiresPassword);
        m_settings->setValue(QStringLiteral("password"), stored.at(i));
    }
    m_settings->endArray();
    // QSettings may delay its writes, so sync forces them out now and lets status report a failed
    // write. Such a failure is only logged; the list in memory stays changed.
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcSharing) << "[ShareManager] cannot write the share registry to" << m_settings->fileName();
}
