#pragma once

#include <QFlags>
#include <QList>
#include <QString>

#include <functional>

class QTcpSocket;
struct HttpRequest;

// The web server's route table: which handler answers a method and a decoded path.
// Route families (uploads, share browsing, short links, notes, ...) register their
// routes at construction; matching is exact and case-sensitive except for prefix
// routes. Pure bookkeeping: it answers nothing itself.
class WebRouter
{
public:
    enum RouteFlag {
        NoFlags = 0,
        Prefix = 0x1,        // the path is a prefix ("/s/")
        AllowHead = 0x2,     // a GET route that HEAD may use too
        StateChanging = 0x4, // refused when sent by a page of another origin
    };
    Q_DECLARE_FLAGS(RouteFlags, RouteFlag)

    // Answers a complete request: replies, or hands the connection to a session.
    using Handler = std::function<void(QTcpSocket *, HttpRequest &)>;
    // Tried as soon as a head is read, before any body is buffered (streamed uploads,
    // WebSocket upgrades): true when it took the connection over, false to let the
    // request go on as an ordinary one.
    using HeadHandler = std::function<bool(QTcpSocket *, HttpRequest &)>;

    struct Route
    {
        QString method; // "GET" or "POST"
        QString path;
        RouteFlags flags;
        Handler handler;
        bool matches(const QString &routePath) const;
    };

    struct HeadRoute
    {
        QString method;
        QString path;
        HeadHandler handler;
    };

    struct Match
    {
        enum class Result { Found, PageNotFound, WriteNotFound, MethodNotAllowed };
        Result result = Result::MethodNotAllowed;
        const Route *route = nullptr;
    };

    void addRoute(const QString &method, const QString &path, RouteFlags flags, Handler handler);
    void addHeadRoute(const QString &method, const QString &path, HeadHandler handler);

    // GET: the read routes in order; HEAD: only read routes that allow it, anything
    // else 405; POST: the write routes; any other method: 405.
    Match match(const QString &method, const QString &routePath) const;
    // The head routes for this method and path, in registration order.
    QList<const HeadRoute *> headRoutes(const QString &method, const QString &routePath) const;

private:
    QList<Route> m_routes;
    QList<HeadRoute> m_headRoutes;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(WebRouter::RouteFlags)
