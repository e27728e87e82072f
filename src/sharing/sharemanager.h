#pragma once

#include "protocol/transferprotocol.h"
#include "security/passwordguard.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class DataProtection;
class QSettings;

// The registry of the folders this computer shares, kept in the settings store
// ("HalcyonbridgeApp", "Halcyonbridge") as the array "shares". Passwords are stored
// sealed by DataProtection; one that this user's key cannot open stays stored as it
// was found and matches no given password. Main thread only; no lock.
class ShareManager : public QObject
{
    Q_OBJECT
public:
    // The process-wide registry on the user's settings store; loaded on first use.
    static ShareManager *instance();

    // settingsFile: an INI file, or empty for the user's settings store.
    // protection null: DataProtection::instance(). Loads at once, emits nothing.
    explicit ShareManager(const QString &settingsFile, const DataProtection *protection = nullptr,
                          QObject *parent = nullptr);
    ~ShareManager() override;

    QList<TransferProtocol::SharedFolder> shares() const;
    // A record with an empty id when no share has that id.
    TransferProtocol::SharedFolder findShare(const QString &id) const;

    bool addShare(const QString &name, const QString &localPath, bool allowUpload, bool requiresPassword,
                  const QString &password, QString *error = nullptr);
    bool updateShare(const QString &id, const QString &name, bool allowUpload, bool requiresPassword,
                     const QString &password, QString *error = nullptr);
    bool removeShare(const QString &id);

    // False only when the share exists, requires a password and this one does not
    // match; true for an unknown id (callers that need the share look it up).
    bool checkAccess(const QString &id, const QString &password) const;

    enum class Access { Granted, WrongPassword, LockedOut };
    // checkAccess for a request that came from address, under the password guard: a
    // wrong password counts against the address (an empty one is no guess), and while
    // the address is locked out no protected share is opened for it, right password or
    // not. Unknown and unprotected shares are always Granted. Every password check of
    // a request from outside (web routes, share requests, drop-box uploads) goes here.
    Access guardedAccess(const QString &id, const QString &password, const QString &address);
    PasswordGuard &passwordGuard() { return m_passwordGuard; }
    // What a locked-out address is told.
    static QString lockedOutText();

    // The entries of subPath inside the share: folders first, then by name ignoring
    // case; hidden entries and links leading out of the share left out.
    bool listDirectory(const QString &shareId, const QString &subPath, const QString &password,
                       QList<TransferProtocol::ShareItemEntry> &entries, QString *error = nullptr) const;

    // Where an upload into a share that takes uploads (a drop box) lands.
    enum class DropBoxRefusal { None, UnknownShare, NoUploads, WrongPassword, LockedOut, OutsideShare, NotAFolder };
    struct DropBoxFolder
    {
        DropBoxRefusal refusal = DropBoxRefusal::None;
        QString folder;    // when not refused
        QString shareName;
    };
    // The folder of subPath inside the share (empty: the share's folder), for an upload
    // with this password from address (its guesses count as guardedAccess's). With
    // create, a missing sub-folder is made, and one that cannot be (a file in the way)
    // is refused; without, it is only resolved.
    DropBoxFolder dropBoxFolder(const QString &shareId, const QString &subPath, const QString &password,
                                const QString &address, bool create);

    // Every file of the requested paths (folders walked recursively), paths relative
    // to the share's folder. Refused or missing paths are left out silently.
    bool buildDownloadManifest(const QString &shareId, const QStringList &paths, const QString &password,
                               TransferProtocol::TransferManifest &manifest, QString *error = nullptr) const;

Q_SIGNALS:
    void sharesChanged();

private:
    int indexOf(const QString &id) const;
    // The share when it exists and the password opens it; else null with the text given.
    const TransferProtocol::SharedFolder *openedShare(const QString &id, const QString &password,
                                                      const QString &unknownText, const QString &passwordText,
                                                      QString *error) const;
    bool passwordMatches(const TransferProtocol::SharedFolder &share, const QString &given) const;
    // Media figures are left at 0 until MediaInfoCache can be asked (cache lookup only).
    static void cachedMediaFigures(const QString &fileName, const QString &fullPath,
                                   TransferProtocol::ShareItemEntry &entry);
    void load();
    void save();

    std::unique_ptr<QSettings> m_settings;
    const DataProtection *const m_protection;
    QList<TransferProtocol::SharedFolder> m_shares;
    // Share id -> stored password that could not be unsealed, written back unchanged.
    QHash<QString, QString> m_lockedPasswords;
    PasswordGuard m_passwordGuard;
};
