#include "webrtc/ice_servers.h"

#include <QUrl>

namespace pellory::webrtc {
namespace {

struct ParsedUrl {
    QString scheme;  // stun, stuns, turn, turns
    QString host;    // brackets kept for IPv6
    int port = 0;
    QString query;  // without '?'
};

// Parses "scheme:host[:port][?query]" (RFC 7064/7065 forms).
std::optional<ParsedUrl> parseIceUrl(const QString& url) {
    const int colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0) return std::nullopt;
    ParsedUrl out;
    out.scheme = url.left(colon).toLower();
    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QStringLiteral("//"))) rest = rest.mid(2);
    const int q = rest.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        out.query = rest.mid(q + 1);
        rest = rest.left(q);
    }
    // User information before the last '@' is dropped; credentials come from the IceServer entry,
    // not the URL.
    if (rest.contains(QLatin1Char('@'))) rest = rest.section(QLatin1Char('@'), -1);
    QString portText;
    // Colons inside brackets are not port separators: "[::1]:3479" gives host "[::1]" and port
    // 3479, while any character other than ':' after ']' rejects the URL.
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) return std::nullopt;
        out.host = rest.left(close + 1);
        if (rest.size() > close + 1) {
            if (rest.at(close + 1) != QLatin1Char(':')) return std::nullopt;
            portText = rest.mid(close + 2);
        }
    } else {
        // Host and port split at the last colon: "example.org:3479" gives "example.org" and 3479.
        const int c = rest.lastIndexOf(QLatin1Char(':'));
        out.host = c >= 0 ? rest.left(c) : rest;
        if (c >= 0) portText = rest.mid(c + 1);
    }
    if (out.host.isEmpty() || out.host.contains(QLatin1Char('/'))) return std::nullopt;
    // Only "stuns" and "turns" end in 's' among the handled schemes and default to 5349, the
    // others to 3478. An explicit port must parse as 1–65535.
    const bool secure = out.scheme.endsWith(QLatin1Char('s'));
    out.port = secure ? 5349 : 3478;
    if (!portText.isEmpty()) {
        bool ok = false;
        out.port = portText.toInt(&ok);
        if (!ok || out.port < 1 || out.port > 65535) return std::nullopt;
    }
    return out;
}

QString encode(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

}  // namespace

WebrtcbinIceServers toWebrtcbinIceServers(const std::vector<IceServer>& servers) {
    WebrtcbinIceServers out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            const auto parsed = parseIceUrl(url.trimmed());
            if (!parsed) {
                out.skipped << redactIceUrl(url);
                continue;
            }
            const auto hostPort = QStringLiteral("%1:%2").arg(parsed->host).arg(parsed->port);
            if (parsed->scheme == QStringLiteral("stun")) {
                // webrtcbin has room for a single STUN server: the first wins.
                if (out.stunServer) {
                    out.skipped << redactIceUrl(url);
                } else {
                    out.stunServer = QStringLiteral("stun://") + hostPort;
                }
            } else if (parsed->scheme == QStringLiteral("turn") ||
                       parsed->scheme == QStringLiteral("turns")) {
                // The TURN form needs "user:pass@", so an entry without a username cannot be used.
                if (server.username.isEmpty()) {
                    out.skipped << redactIceUrl(url);
                    continue;
                }
                QString turn = QStringLiteral("%1://%2:%3@%4")
                                   .arg(parsed->scheme, encode(server.username),
                                        encode(server.credential), hostPort);
                // A query such as "transport=tcp" is carried over unchanged.
                if (!parsed->query.isEmpty()) turn += QLatin1Char('?') + parsed->query;
                out.turnServers << turn;
            } else {
                out.skipped << redactIceUrl(url);
            }
        }
    }
    return out;
}

// Everything between the scheme (and an optional "//") and the last '@' becomes "***":
// "turn:u:p@h:3478" gives "turn:***@h:3478". A URL without '@' is returned as is.
QString redactIceUrl(const QString& url) {
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < 0) return url;
    const int schemeEnd = url.indexOf(QLatin1Char(':'));
    int userStart = schemeEnd + 1;
    if (url.mid(userStart, 2) == QStringLiteral("//")) userStart += 2;
    return url.left(userStart) + QStringLiteral("***") + url.mid(at);
}

}  // namespace pellory::webrtc
