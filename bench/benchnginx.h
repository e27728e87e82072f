#pragma once

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

// nginx as a benchmark's baseline, from a prefix of its own: one process as the
// current user, no logs, listening on a free loopback port. `serverBody` is what goes
// inside its server block (a root to serve, or a location that discards bodies).
class BenchNginx
{
public:
    static bool available()
    {
        return QFile::exists(QStringLiteral("/usr/sbin/nginx")) || !QStandardPaths::findExecutable("nginx").isEmpty();
    }

    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    static bool waitForListener(quint16 port)
    {
        for (int i = 0; i < 200; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (socket.waitForConnected(50))
                return true;
            QThread::msleep(25);
        }
        return false;
    }

    bool start(const QString &prefix, const QString &serverBody)
    {
        m_port = freePort();
        QDir().mkpath(prefix + "/temp");
        const QString conf = QStringLiteral(
            "%4daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\nerror_log %1/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  default_type application/octet-stream;\n"
            "  client_body_temp_path %1/temp/body;\n  proxy_temp_path %1/temp/proxy;\n"
            "  fastcgi_temp_path %1/temp/fastcgi;\n  uwsgi_temp_path %1/temp/uwsgi;\n  scgi_temp_path %1/temp/scgi;\n"
            "  server { listen 127.0.0.1:%2; %3 }\n}\n")
                                 .arg(prefix, QString::number(m_port), serverBody,
                                      // As root nginx hands its temp folders to "nobody", who may not
                                      // exist (inside a user namespace); it keeps them as root here.
                                      ::geteuid() == 0 ? QStringLiteral("user root root;\n") : QString());
        QFile file(prefix + "/nginx.conf");
        if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0)
            return false;
        file.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("nginx"), {"-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"});
        return m_process.waitForStarted() && waitForListener(m_port);
    }

    quint16 port() const { return m_port; }

    ~BenchNginx()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};
