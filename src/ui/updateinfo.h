#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

// A newer version offered by the update service.
struct UpdateInfo
{
    QString version;       // trimmed, without a leading "v"
    QString releaseDate;   // as the manifest writes it, for display
    QString size;          // display text ("25.3 MB"); empty when not given
    QString downloadUrl;   // passed the checker's official-download test
    QStringList changelog; // non-blank lines, in display order
    bool forceUpdate = false;
};

Q_DECLARE_METATYPE(UpdateInfo)
