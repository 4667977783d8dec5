/*
 * Reads the pieces of SDP text this layer needs without a full parser. parseSdpMedia turns each m=
 * section into an SdpMedia with its payload types, codec names, fmtp text, header-extension ids,
 * mid, msid stream ids, ufrag and direction. chooseVideoPayload picks a codec from one parsed
 * section. movePayloadFirst edits the raw text of a section, counting m-lines from zero exactly as
 * SdpMedia::index does, so an index and payload type taken from a parse can be fed straight back.
 */
#include "webrtc/sdp_reader.h"

#include <QRegularExpression>

namespace pellory::webrtc {

// Splits the fmtp text on ';' and returns the value after the first '=' of the first part whose
// key matches case-insensitively. For "packetization-mode=1;profile-level-id=42e01f" and
// "profile-level-id" it gives "42e01f". A missing key, or a part with nothing before '=', yields
// an empty string.
QString SdpPayload::parameter(const QString& key) const {
    for (const auto& part : fmtp.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const auto kv = part.trimmed();
        const int eq = kv.indexOf(QLatin1Char('='));
        if (eq > 0 && kv.left(eq).compare(key, Qt::CaseInsensitive) == 0) return kv.mid(eq + 1);
    }
    return {};
}

std::optional<int> SdpMedia::extensionId(const QString& uri) const {
    const auto it = extensions.find(uri);
    if (it == extensions.end()) return std::nullopt;
    return it->second;
}

// Lines before the first m= line (the session level) are skipped, and every later attribute lands
// in the most recent section. Line ends may be LF or CRLF.
std::vector<SdpMedia> parseSdpMedia(const QString& sdp) {
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    static const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+)\\s+([^/\\s]+)/(\\d+)"));
    static const QRegularExpression fmtp(QStringLiteral("^a=fmtp:(\\d+)\\s+(.*)$"));
    static const QRegularExpression extmap(QStringLiteral("^a=extmap:(\\d+)(?:/\\S+)?\\s+(\\S+)"));
    std::vector<SdpMedia> out;
    for (const auto& line : sdp.split(lineBreak, Qt::SkipEmptyParts)) {
        if (line.startsWith(QStringLiteral("m="))) {
            SdpMedia m;
            m.index = int(out.size());
            // The fields are media kind, port, protocol, then formats. Only numeric formats become
            // payloads, so "webrtc-datachannel" on an application line leaves the list empty.
            const auto fields = line.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            m.kind = fields.value(0);
            // This is the default until a direction attribute in the same section replaces it.
            m.direction = QStringLiteral("sendrecv");
            for (int i = 3; i < fields.size(); ++i) {
                bool ok = false;
                const int pt = fields[i].toInt(&ok);
                if (ok) m.payloads.push_back(SdpPayload{pt, {}, 0, {}});
            }
            out.push_back(std::move(m));
            continue;
        }
        if (out.empty()) continue;
        auto& m = out.back();
        auto payload = [&](int pt) -> SdpPayload* {
            for (auto& p : m.payloads) {
                if (p.pt == pt) return &p;
            }
            return nullptr;
        };
        // rtpmap and fmtp only fill payloads already listed on the m-line. For "a=rtpmap:111
        // opus/48000/2" the name is opus and the clock rate 48000; the channel count is ignored.
        if (auto r = rtpmap.match(line); r.hasMatch()) {
            if (auto* p = payload(r.captured(1).toInt())) {
                p->encodingName = r.captured(2);
                p->clockRate = r.captured(3).toInt();
            }
        } else if (auto f = fmtp.match(line); f.hasMatch()) {
            if (auto* p = payload(f.captured(1).toInt())) p->fmtp = f.captured(2).trimmed();
        } else if (auto x = extmap.match(line); x.hasMatch()) {
            // The optional "/direction" after the id is skipped. An id outside 1..14 is dropped,
            // and a URI that appears again keeps the later id.
            const int id = x.captured(1).toInt();
            // One-byte header extensions carry ids 1 to 14 only.
            if (id >= 1 && id <= 14) m.extensions[x.captured(2)] = id;
        } else if (line.startsWith(QStringLiteral("a=mid:"))) {
            m.mid = line.mid(6).trimmed();
        } else if (line.startsWith(QStringLiteral("a=msid:"))) {
            // Only the stream id, the first token after "a=msid:", is kept; each msid line appends
            // one.
            m.streamIds << line.mid(7).section(QLatin1Char(' '), 0, 0);
        } else if (line.startsWith(QStringLiteral("a=ice-ufrag:"))) {
            m.iceUfrag = line.mid(12).trimmed();
        } else if (line == QStringLiteral("a=sendrecv") || line == QStringLiteral("a=sendonly") ||
                   line == QStringLiteral("a=recvonly") || line == QStringLiteral("a=inactive")) {
            m.direction = line.mid(2);
        }
    }
    return out;
}

// Multiline mode lets ^ match at any line start, so the first ice-ufrag in the text wins, which is
// the session-level one when it comes first. \S+ stops before a trailing \r, and no match gives an
// empty string.
QString sdpIceUfrag(const QString& sdp) {
    static const QRegularExpression ufrag(QStringLiteral("^a=ice-ufrag:(\\S+)"),
                                          QRegularExpression::MultilineOption);
    return ufrag.match(sdp).captured(1);
}

// Keeps the input's line-end style (CRLF if it appears anywhere, else LF). Empty lines are not
// dropped, so joining returns the text unchanged apart from the one edited m-line.
QString movePayloadFirst(const QString& sdp, int mline, int pt) {
    const QString separator =
        sdp.contains(QStringLiteral("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    QStringList lines = sdp.split(separator);
    int index = -1;
    for (auto& line : lines) {
        if (!line.startsWith(QStringLiteral("m="))) continue;
        if (++index != mline) continue;
        QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString wanted = QString::number(pt);
        // The search starts at field 3, so port and protocol never match. Only a payload found
        // after the first slot moves: "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102" with pt 102 becomes
        // "... 102 96 97", rejoined with single spaces. An absent payload, or an mline past the
        // last section, leaves the text as is.
        const int at = int(fields.indexOf(wanted, 3));
        if (at > 3) {
            fields.removeAt(at);
            fields.insert(3, wanted);
            line = fields.join(QLatin1Char(' '));
        }
        break;
    }
    return lines.join(separator);
}

// Three passes over the payloads in m-line order, so a preferred codec wins even when it is listed
// later. With VP8 as 96 and H.264 packetization-mode=1, profile 42e01f as 102, the result is 102.
// Names compare case-insensitively, and an empty list gives std::nullopt.
std::optional<SdpPayload> chooseVideoPayload(const SdpMedia& media) {
    auto is = [](const SdpPayload& p, const char* name) {
        return p.encodingName.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    for (const auto& p : media.payloads) {
        if (is(p, "H264") &&
            p.parameter(QStringLiteral("packetization-mode")) == QStringLiteral("1") &&
            p.parameter(QStringLiteral("profile-level-id")).startsWith(QStringLiteral("42"))) {
            return p;
        }
    }
    for (const auto& p : media.payloads) {
        if (is(p, "VP8")) return p;
    }
    for (const auto& p : media.payloads) {
        if (is(p, "H264")) return p;
    }
    return std::nullopt;
}

}  // namespace pellory::webrtc
