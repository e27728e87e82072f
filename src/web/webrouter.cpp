/*
 * Keeps ordinary and head routes in two lists, in registration order, and looks them up by method
 * and path. For ordinary routes the first fit wins, so an early prefix route hides later ones
 * below it. Lookups return pointers into the lists, and adding a route may move the entries, so
 * registration must be over before results are held.
 */
#include "web/webrouter.h"

bool WebRouter::Route::matches(const QString &routePath) const
{
    // The prefix "/s/" matches "/s/" and "/s/abc", but not "/s".
    return flags.testFlag(Prefix) ? routePath.startsWith(path) : routePath == path;
}

void WebRouter::addRoute(const QString &method, const QString &path, RouteFlags flags, Handler handler)
{
    m_routes.append(Route{method, path, flags, std::move(handler)});
}

void WebRouter::addHeadRoute(const QString &method, const QString &path, HeadHandler handler)
{
    m_headRoutes.append(HeadRoute{method, path, std::move(handler)});
}

WebRouter::Match WebRouter::match(const QString &method, const QString &routePath) const
{
    const bool head = method == QLatin1String("HEAD");
    const bool get = method == QLatin1String("GET");
    const bool post = method == QLatin1String("POST");
    if (!head && !get && !post)
        return Match{Match::Result::MethodNotAllowed, nullptr};
    // HEAD has no routes of its own and searches the GET ones.
    const QString wanted = post ? QStringLiteral("POST") : QStringLiteral("GET");
    for (const Route &route : m_routes) {
        if (route.method != wanted || !route.matches(routePath))
            continue;
        // Skips rather than stops: a later route for the same path may still allow HEAD.
        if (head && !route.flags.testFlag(AllowHead))
            continue;
        return Match{Match::Result::Found, &route};
    }
    if (head)
        return Match{Match::Result::MethodNotAllowed, nullptr};
    return Match{post ? Match::Result::WriteNotFound : Match::Result::PageNotFound, nullptr};
}

QList<const WebRouter::HeadRoute *> WebRouter::headRoutes(const QString &method, const QString &routePath) const
{
    QList<const HeadRoute *> found;
    for (const HeadRoute &route : m_headRoutes) {
        if (route.method == method && route.path == routePath)
            found.append(&route);
    }
    return found;
}
