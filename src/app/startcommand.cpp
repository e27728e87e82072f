#include "app/startcommand.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The scan both commands share; false when it stopped at "--autostart" (only looked for
// when stopAtAutostart is set).
bool scanArguments(const QStringList &arguments, bool stopAtAutostart, StartCommand &command)
{
    const QString dashes = QStringLiteral("--");
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--send")) {
            command.action = QStringLiteral("send");
            for (++i; i < arguments.size() && !arguments.at(i).startsWith(dashes); ++i)
                command.paths.append(arguments.at(i));
            return true;
        }
        if (argument == QLatin1String("--share")) {
            command.action = QStringLiteral("share");
            if (i + 1 < arguments.size())
                command.paths.append(arguments.at(i + 1));
            return true;
        }
        if (stopAtAutostart && argument == QLatin1String("--autostart"))
            return false;
        if (!argument.startsWith(dashes) && QFileInfo::exists(argument)) {
            command.action = QStringLiteral("send");
            command.paths.append(argument);
        }
    }
    return true;
}

} // namespace

StartCommand StartCommand::fromArguments(const QStringList &arguments)
{
    StartCommand command;
    scanArguments(arguments, false, command);
    return command;
}

std::optional<StartCommand> StartCommand::forwardedFromArguments(const QStringList &arguments)
{
    StartCommand command{QStringLiteral("show"), {}};
    if (!scanArguments(arguments, true, command))
        return std::nullopt;
    for (QString &path : command.paths)
        path = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    return command;
}

QByteArray StartCommand::toMessage() const
{
    QJsonObject object;
    object.insert(QStringLiteral("action"), action);
    object.insert(QStringLiteral("paths"), QJsonArray::fromStringList(paths));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<StartCommand> StartCommand::fromMessage(const QByteArray &message)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    StartCommand command;
    command.action = object.value(QStringLiteral("action")).toString();
    const QJsonArray paths = object.value(QStringLiteral("paths")).toArray();
    for (const QJsonValue &path : paths)
        command.paths.append(path.toString());
    return command;
}
