#include "platform/keyfilestore.h"

#include "platform/cryptoutils.h"
#include "platform/platformlogging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <unistd.h>

namespace {
constexpr int KeySize = 32;
}

KeyFileStore::KeyFileStore(const QString &path)
    : m_path(path)
{
}

QByteArray KeyFileStore::masterKey(bool create)
{
    if (m_key.isEmpty())
        m_key = readKey();
    if (m_key.isEmpty() && create && !QFileInfo::exists(m_path) && createKey())
        m_key = readKey();
    return m_key;
}

QByteArray KeyFileStore::readKey()
{
    QFile file(m_path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray key = file.read(KeySize + 1);
    if (key.size() != KeySize) {
        // Never replaced: it may be the key of values stored earlier.
        qCWarning(lcPlatform) << "[KeyFileStore] key file" << m_path << "does not hold a key; ignored";
        return QByteArray();
    }
    return key;
}

bool KeyFileStore::createKey()
{
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // Written whole to a private temporary file, then linked into place: readers
    // never see a short key, and a key another process made first is never replaced.
    QTemporaryFile temp(dir + QStringLiteral("/.dataprotection-XXXXXX"));
    if (!temp.open())
        return false;
    temp.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray key = CryptoUtils::systemRandomBytes(KeySize);
    if (temp.write(key) != KeySize || !temp.flush() || ::fsync(temp.handle()) != 0)
        return false;
    if (::link(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(m_path).constData()) != 0
        && errno != EEXIST) {
        qCWarning(lcPlatform) << "[KeyFileStore] cannot create the key file" << m_path;
        return false;
    }
    return true;
}
