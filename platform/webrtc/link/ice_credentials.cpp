/*
 * Makes, reads and replaces ICE credentials in SDP text. New ones are 8 and 24 characters drawn at
 * random from a 64-character set. Reading takes the first matching line, and replacing rewrites
 * every matching line.
 */
#include "link/ice_credentials.h"

#include <QRandomGenerator>
#include <QStringList>

namespace pellory::webrtc::link {

namespace {

const QString kUfragPrefix = QStringLiteral("a=ice-ufrag:");
const QString kPwdPrefix = QStringLiteral("a=ice-pwd:");

QString randomIceChars(int count) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QString out;
    out.reserve(count);
    auto* random = QRandomGenerator::system();
    // The alphabet holds exactly 64 characters, so bounded(64) reaches each one and never runs
    // past the end.
    for (int i = 0; i < count; ++i) out.append(QChar(kAlphabet[random->bounded(64)]));
    return out;
}

std::optional<QString> firstValue(const QString& sdp, const QString& prefix) {
    // Splitting on LF and chopping a trailing CR accepts both CRLF and LF line endings.
    for (const QString& raw : sdp.split(QLatin1Char('\n'))) {
        QString line = raw;
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        // Only the first match counts, and its value is trimmed.
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed();
    }
    return std::nullopt;
}

}  // namespace

IceCredentials generateIceCredentials() { return {randomIceChars(8), randomIceChars(24)}; }

std::optional<QString> iceUfrag(const QString& sdp) {
    return firstValue(sdp, kUfragPrefix);
}

std::optional<IceCredentials> iceCredentials(const QString& sdp) {
    auto ufrag = firstValue(sdp, kUfragPrefix);
    auto pwd = firstValue(sdp, kPwdPrefix);
    // A line that is present but has an empty value counts as missing.
    if (!ufrag || !pwd || ufrag->isEmpty() || pwd->isEmpty()) return std::nullopt;
    return IceCredentials{*ufrag, *pwd};
}

QString replaceIceCredentials(const QString& sdp, const IceCredentials& credentials) {
    QStringList lines = sdp.split(QLatin1Char('\n'));
    // Every matching line is rewritten, one per media section if there are several; all other
    // lines are left as they were.
    for (QString& line : lines) {
        const bool cr = line.endsWith(QLatin1Char('\r'));
        // Putting the CR back keeps CRLF text CRLF after the join.
        const QString suffix = cr ? QStringLiteral("\r") : QString();
        if (line.startsWith(kUfragPrefix)) {
            line = kUfragPrefix + credentials.ufrag + suffix;
        } else if (line.startsWith(kPwdPrefix)) {
            line = kPwdPrefix + credentials.pwd + suffix;
        }
    }
    // A trailing newline survives, because the split leaves an empty last element that the join
    // restores.
    return lines.join(QLatin1Char('\n'));
}

}  // namespace pellory::webrtc::link
