/*
 * Rewrites an SDP text so that each video media section puts the preferred codecs first and
 * carries the chosen preset's bitrates. enhanceSdpForRemoteDesktop splits the text into lines
 * using the text's own separator and groups them into a new section at each m= line. It hands each
 * m=video section to VideoSection, which reads the rtpmap and fmtp tables, reorders the payload
 * types, replaces the bandwidth lines with one b=AS line and puts the preset's x-google bitrate
 * hints on every video fmtp line. Lines are matched by hand, following the regular expression
 * shown above each matcher, including its white-space set.
 */
#include "services/wire/sdp_enhancer.h"

#include <array>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pellory {
namespace {

using Lines = std::vector<std::string>;

// --- Characters -------------------------------------------------------------
// White space is the set a regular-expression "\s" matches in the browser
// engines that also read these descriptions: ASCII tab, line feed, vertical
// tab, form feed, carriage return, space, and the Unicode spaces below.

std::size_t spaceLength(std::string_view s, std::size_t i) {
    // Reads byte i+k. Each caller checks `left` first, so it never reads past the end.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    // At the end of the text there is no space, which is also what stops skipSpaces.
    if (left == 0) return 0;
    const unsigned char c = byte(0);
    // ASCII tab through carriage return (0x09..0x0d) and space each take one byte.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && left >= 2 && byte(1) == 0xa0) return 2;  // U+00A0
    // Every remaining case is a three-byte UTF-8 sequence, so fewer than three bytes left cannot
    // match.
    if (left < 3) return 0;
    const unsigned char c1 = byte(1), c2 = byte(2);
    if (c == 0xe1) return (c1 == 0x9a && c2 == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xe2 && c1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (c2 <= 0x8a && c2 >= 0x80) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf ? 3 : 0;
    }
    if (c == 0xe2 && c1 == 0x81) return c2 == 0x9f ? 3 : 0;    // U+205F
    if (c == 0xe3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
    if (c == 0xef) return (c1 == 0xbb && c2 == 0xbf) ? 3 : 0;  // U+FEFF
    return 0;
}

// Characters a "." does not match: LF, CR, U+2028, U+2029.
bool hasLineTerminator(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n' || c == '\r') return true;
        // The i + 2 bound keeps the whole three-byte U+2028/U+2029 sequence inside the text before
        // it is read.
        if (static_cast<unsigned char>(c) == 0xe2 && i + 2 < s.size() &&
            static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
            return true;
        }
    }
    return false;
}

std::size_t skipSpaces(std::string_view s, std::size_t i) {
    while (std::size_t n = spaceLength(s, i)) i += n;
    return i;
}

// Length in bytes of the white space ending at `end`, 0 when none.
std::size_t spaceLengthBefore(std::string_view s, std::size_t end) {
    // Tries one, two and three bytes back and takes the length whose start decodes to a space
    // ending exactly at `end`. For "a" followed by U+00A0 with end 3, n = 1 sees a lone
    // continuation byte and fails, while n = 2 matches and returns 2.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        if (spaceLength(s, end - n) == n) return n;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    const std::size_t begin = skipSpaces(s, 0);
    std::size_t end = s.size();
    // Stops at begin, so a text made only of spaces trims to empty.
    while (end > begin) {
        const std::size_t n = spaceLengthBefore(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Expects text without leading spaces, as reorderPayloads passes it trimmed; a leading run would
// give an empty first field.
std::vector<std::string_view> splitAtSpaceRuns(std::string_view s) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        while (i < s.size() && spaceLength(s, i) == 0) ++i;
        fields.push_back(s.substr(start, i - start));
        i = skipSpaces(s, i);
    }
    return fields;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t skipDigits(std::string_view s, std::size_t i) {
    while (i < s.size() && isDigit(s[i])) ++i;
    return i;
}

// Only ASCII letters change, so other UTF-8 bytes pass through as they are.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// lowerPrefix must already be lower case, because only `s` is folded.
bool startsWithIgnoringCase(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        if (asciiLower(s[i]) != lowerPrefix[i]) return false;
    }
    return true;
}

// --- Line patterns ------------------------------------------------------------

struct Rtpmap {
    std::string payloadType;
    std::string codec;  // lower case
};

// ^a=rtpmap:(\d+)\s+([^/\s]+)/  (case-insensitive)
std::optional<Rtpmap> matchRtpmap(std::string_view line) {
    constexpr std::string_view prefix = "a=rtpmap:";
    // Example: "a=rtpmap:96 VP9/90000" gives payload "96" and codec "vp9", while "a=rtpmap:96 VP9"
    // has no slash and gives none.
    if (!startsWithIgnoringCase(line, prefix)) return std::nullopt;
    const std::size_t ptBegin = prefix.size();
    const std::size_t ptEnd = skipDigits(line, ptBegin);
    if (ptEnd == ptBegin) return std::nullopt;
    const std::size_t nameBegin = skipSpaces(line, ptEnd);
    // At least one space must separate the payload type from the name, as \s+ requires.
    if (nameBegin == ptEnd) return std::nullopt;
    std::size_t nameEnd = nameBegin;
    while (nameEnd < line.size() && line[nameEnd] != '/' && spaceLength(line, nameEnd) == 0) {
        ++nameEnd;
    }
    if (nameEnd == nameBegin || nameEnd == line.size() || line[nameEnd] != '/') {
        return std::nullopt;
    }
    return Rtpmap{std::string(line.substr(ptBegin, ptEnd - ptBegin)),
                  asciiLower(line.substr(nameBegin, nameEnd - nameBegin))};
}

struct Fmtp {
    std::string payloadType;
    std::string parameters;
};

// ^a=fmtp:(\d+)\s+(.*)$
std::optional<Fmtp> matchFmtp(std::string_view line) {
    constexpr std::string_view prefix = "a=fmtp:";
    // Unlike the rtpmap prefix, this prefix is case-sensitive.
    if (!startsWith(line, prefix)) return std::nullopt;
    const std::size_t ptBegin = prefix.size();
    const std::size_t ptEnd = skipDigits(line, ptBegin);
    if (ptEnd == ptBegin) return std::nullopt;
    const std::size_t paramsBegin = skipSpaces(line, ptEnd);
    // The parameters may be empty: "a=fmtp:96 " gives payload "96" and empty parameters.
    if (paramsBegin == ptEnd) return std::nullopt;
    const std::string_view parameters = line.substr(paramsBegin);
    // A "." cannot match a line terminator and "$" anchors only at the end, so any LF, CR, U+2028
    // or U+2029 in the rest makes the pattern fail. This includes a CR left behind by splitting on
    // LF.
    if (hasLineTerminator(parameters)) return std::nullopt;
    return Fmtp{std::string(line.substr(ptBegin, ptEnd - ptBegin)), std::string(parameters)};
}

// (?:^|;\s*){name}=(\d+)(?:;|$) — the digits of the first match.
std::optional<std::string_view> findNumericParameter(std::string_view parameters,
                                                     std::string_view name) {
    // Matches the name, "=", one or more digits, and then ";" or the end, all starting at i.
    auto valueAt = [&](std::size_t i) -> std::optional<std::string_view> {
        if (parameters.substr(i, name.size()) != name) return std::nullopt;
        i += name.size();
        if (i >= parameters.size() || parameters[i] != '=') return std::nullopt;
        const std::size_t begin = i + 1;
        const std::size_t end = skipDigits(parameters, begin);
        if (end == begin) return std::nullopt;
        if (end != parameters.size() && parameters[end] != ';') return std::nullopt;
        return parameters.substr(begin, end - begin);
    };
    // Tries the start first, then each position after a ";" with its following spaces skipped. In
    // "level=1; apt=100", "apt" is found after the space and gives "100"; "xapt=5" at the start
    // does not match.
    if (auto value = valueAt(0)) return value;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (parameters[i] != ';') continue;
        if (auto value = valueAt(skipSpaces(parameters, i + 1))) return value;
    }
    return std::nullopt;
}

// ^x-google-(?:min|start|max)-bitrate=\d+$
bool isBitrateHint(std::string_view part) {
    constexpr std::string_view head = "x-google-";
    constexpr std::string_view tail = "-bitrate=";
    if (!startsWith(part, head)) return false;
    std::string_view rest = part.substr(head.size());
    bool named = false;
    for (std::string_view kind : {"min", "start", "max"}) {
        if (startsWith(rest, kind)) {
            rest.remove_prefix(kind.size());
            named = true;
            break;
        }
    }
    if (!named || !startsWith(rest, tail)) return false;
    rest.remove_prefix(tail.size());
    // Requires one or more digits and nothing else: "x-google-max-bitrate=3000" is a hint, but
    // "x-google-max-bitrate=" and "x-google-max-bitrate=30k" are not.
    return !rest.empty() && skipDigits(rest, 0) == rest.size();
}

// The parts of an fmtp parameter text, trimmed, without empty parts (and
// without bitrate hints when asked), joined with ";".
std::string joinParts(std::string_view parameters, bool dropHints) {
    std::string joined;
    // Each part is trimmed before the empty check, so parts made only of spaces vanish too.
    // Example: " a=1 ;; x-google-min-bitrate=5; b " with dropHints gives "a=1;b".
    while (true) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view part = trim(parameters.substr(0, semicolon));
        if (!part.empty() && !(dropHints && isBitrateHint(part))) {
            if (!joined.empty()) joined.push_back(';');
            joined.append(part);
        }
        if (semicolon == std::string_view::npos) break;
        parameters.remove_prefix(semicolon + 1);
    }
    return joined;
}

bool isVideoCodec(std::string_view codec) {
    // Names are compared in lower case, as matchRtpmap stores them.
    return codec == "vp9" || codec == "vp8" || codec == "h264" || codec == "av1" || codec == "h265";
}

// --- One video section ----------------------------------------------------------

// Payload type -> codec, iterated in the order the payload types first appeared.
class CodecTable {
public:
    // A repeated payload type takes the newer codec but keeps its first position in order_.
    void set(const std::string& payloadType, std::string codec) {
        auto [it, inserted] = codecs_.try_emplace(payloadType, std::move(codec));
        if (inserted) {
            order_.push_back(payloadType);
        } else {
            it->second = std::move(codec);
        }
    }
    const std::string* find(const std::string& payloadType) const {
        const auto it = codecs_.find(payloadType);
        return it == codecs_.end() ? nullptr : &it->second;
    }
    const std::vector<std::string>& order() const { return order_; }

private:
    std::unordered_map<std::string, std::string> codecs_;
    std::vector<std::string> order_;
};

class VideoSection {
public:
    // For the speed preset the hint reads
    // x-google-min-bitrate=800;x-google-start-bitrate=2000;x-google-max-bitrate=3500.
    VideoSection(Lines& lines, const QualityPresetInfo& preset) : lines_(lines), preset_(preset) {
        hint_ = "x-google-min-bitrate=" + std::to_string(preset.minBitrateKbps) +
                ";x-google-start-bitrate=" + std::to_string(preset.startBitrateKbps) +
                ";x-google-max-bitrate=" + std::to_string(preset.maxBitrateKbps);
    }

    // The tables read first feed every later step. rewriteFmtpLines must run before
    // addMissingFmtpLines, so that withFmtp_ stops a payload that already has an fmtp line from
    // getting a second one.
    void rewrite() {
        readTables();
        reorderPayloads();
        replaceBandwidth();
        rewriteFmtpLines();
        addMissingFmtpLines();
    }

private:
    void readTables() {
        // When one payload type has several fmtp lines, the parameters of the last one are kept.
        for (const auto& line : lines_) {
            if (auto rtpmap = matchRtpmap(line)) {
                codecs_.set(rtpmap->payloadType, std::move(rtpmap->codec));
            } else if (auto fmtp = matchFmtp(line)) {
                parameters_[fmtp->payloadType] = std::move(fmtp->parameters);
            }
        }
        // Each rtx payload with a numeric apt is listed under the payload it retransmits, in
        // rtpmap order; an rtx payload without parameters or without apt is left out. find cannot
        // return null here, because order() holds only known payload types.
        for (const auto& pt : codecs_.order()) {
            if (*codecs_.find(pt) != "rtx") continue;
            const auto params = parameters_.find(pt);
            if (params == parameters_.end()) continue;
            if (auto apt = findNumericParameter(params->second, "apt")) {
                retransmissions_[std::string(*apt)].push_back(pt);
            }
        }
    }

    // A lower tier is preferred. VP9 profile 0 (or VP9 with no profile given) is 0, H.264 is 1,
    // AV1 is 2, VP8 is 3, and H.265 and other VP9 profiles are 4. Anything else is 99 and goes to
    // the end. A profile of "00" counts as zero, but "2" does not.
    int tierFor(const std::string& pt) const {
        const std::string* codec = codecs_.find(pt);
        if (!codec) return 99;
        if (*codec == "vp9") {
            const auto params = parameters_.find(pt);
            if (params == parameters_.end()) return 0;
            // Read the profile from the parameters as the rewritten fmtp line
            // will carry them (parts trimmed), so that a second pass ranks
            // the payload the same way.
            const std::string normalized = joinParts(params->second, /*dropHints=*/false);
            const auto profile = findNumericParameter(normalized, "profile-id");
            if (!profile) return 0;
            return profile->find_first_not_of('0') == std::string_view::npos ? 0 : 4;
        }
        if (*codec == "h264") return 1;
        if (*codec == "av1") return 2;
        if (*codec == "vp8") return 3;
        if (*codec == "h265") return 4;
        return 99;
    }

    void reorderPayloads() {
        // The section's first line is always its m= line, because the caller starts a new section
        // at each m= line.
        std::string& mline = lines_.front();
        const auto fields = splitAtSpaceRuns(trim(mline));
        // The first three fields are media, port and protocol; with nothing after them, there is
        // nothing to reorder.
        if (fields.size() <= 3) return;
        const std::vector<std::string> payloads(fields.begin() + 3, fields.end());
        const std::unordered_set<std::string> offered(payloads.begin(), payloads.end());
        std::unordered_set<std::string> emitted;
        std::vector<std::string> order;
        auto emit = [&](const std::string& pt) {
            if (emitted.insert(pt).second) order.push_back(pt);
        };
        // Emits a primary payload and, right after it, the offered rtx payloads that retransmit
        // it. Payloads missing from the m= line or already placed are skipped.
        auto emitWithRtx = [&](const std::string& pt) {
            if (!offered.contains(pt) || emitted.contains(pt)) return;
            emit(pt);
            const auto rtx = retransmissions_.find(pt);
            if (rtx == retransmissions_.end()) return;
            for (const auto& r : rtx->second) {
                if (offered.contains(r)) emit(r);
            }
        };
        // Goes through tiers 0 to 4 in turn, keeping the offered order within each tier. The final
        // loop appends everything left (tier 99, and rtx of unranked payloads) in offered order,
        // and emit drops duplicates. Example: 96 vp8, 97 rtx apt=96, 98 vp9 profile-id=0, 99 rtx
        // apt=98 becomes 98 99 96 97.
        for (int rank = 0; rank <= 4; ++rank) {
            for (const auto& pt : payloads) {
                if (tierFor(pt) == rank) emitWithRtx(pt);
            }
        }
        for (const auto& pt : payloads) emit(pt);

        // The line is rebuilt with single spaces, so any other spacing in the original m= line is
        // normalized.
        std::string rebuilt;
        for (std::size_t i = 0; i < 3; ++i) {
            rebuilt.append(fields[i]);
            rebuilt.push_back(' ');
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0) rebuilt.push_back(' ');
            rebuilt.append(order[i]);
        }
        mline = std::move(rebuilt);
    }

    void replaceBandwidth() {
        // Only this section's lines are searched, so bandwidth lines at session level and in other
        // sections remain.
        std::erase_if(lines_, [](const std::string& line) {
            return startsWith(line, "b=AS:") || startsWith(line, "b=TIAS:");
        });
        // SDP places b= after the m=, i= and c= lines, so the new line goes after any of those
        // that directly follow the m= line. The speed preset gives b=AS:3500.
        std::size_t at = 1;
        while (at < lines_.size() &&
               (startsWith(lines_[at], "i=") || startsWith(lines_[at], "c="))) {
            ++at;
        }
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                      "b=AS:" + std::to_string(preset_.maxBitrateKbps));
    }

    bool isVideoPayload(const std::string& pt) const {
        const std::string* codec = codecs_.find(pt);
        return codec && isVideoCodec(*codec);
    }

    void rewriteFmtpLines() {
        for (auto& line : lines_) {
            const auto fmtp = matchFmtp(line);
            // Only payloads whose rtpmap names a video codec are touched; rtx, red and unknown
            // payloads keep their lines.
            if (!fmtp || !isVideoPayload(fmtp->payloadType)) continue;
            // Old hints are dropped before the new ones are appended, so a second pass yields the
            // same line. "a=fmtp:96 profile-id=0; x-google-max-bitrate=9000" becomes "a=fmtp:96
            // profile-id=0;" followed by hint_.
            std::string kept = joinParts(fmtp->parameters, /*dropHints=*/true);
            if (!kept.empty()) kept.push_back(';');
            line = "a=fmtp:" + fmtp->payloadType + " " + kept + hint_;
            withFmtp_.insert(fmtp->payloadType);
        }
    }

    void addMissingFmtpLines() {
        Lines rebuilt;
        rebuilt.reserve(lines_.size() + 4);
        for (auto& line : lines_) {
            const auto rtpmap = matchRtpmap(line);
            rebuilt.push_back(std::move(line));
            // The insert both tests and records, so a payload gets at most one added line even
            // when its rtpmap line repeats. The new line goes right after the rtpmap line.
            if (rtpmap && isVideoPayload(rtpmap->payloadType) &&
                withFmtp_.insert(rtpmap->payloadType).second) {
                rebuilt.push_back("a=fmtp:" + rtpmap->payloadType + " " + hint_);
            }
        }
        lines_ = std::move(rebuilt);
    }

    Lines& lines_;
    const QualityPresetInfo& preset_;
    std::string hint_;
    CodecTable codecs_;
    std::unordered_map<std::string, std::string> parameters_;
    std::unordered_map<std::string, std::vector<std::string>> retransmissions_;
    std::unordered_set<std::string> withFmtp_;
};

}  // namespace

std::string enhanceSdpForRemoteDesktop(std::string_view sdp, QualityPreset preset) {
    // Text without a video section is returned as given.
    if (sdp.empty() || sdp.find("m=video ") == std::string_view::npos) return std::string(sdp);

    // CR LF is used if it appears anywhere. Otherwise lines are split on LF, and any CR stays
    // inside its line.
    const std::string_view separator =
        sdp.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : "\n";
    const bool endsWithSeparator = sdp.ends_with(separator);

    Lines all;
    for (std::size_t begin = 0;;) {
        const std::size_t end = sdp.find(separator, begin);
        if (end == std::string_view::npos) {
            all.emplace_back(sdp.substr(begin));
            break;
        }
        all.emplace_back(sdp.substr(begin, end - begin));
        begin = end + separator.size();
    }
    // A text ending in its separator splits into a final empty line. That line is dropped here,
    // and the separator is restored at the end.
    if (endsWithSeparator) {
        all.pop_back();
    } else if (separator == "\n") {
        // Bare CRs ending LF text are the rest of a cut CR LF. A line added
        // after them would form a CR LF pair and turn the next pass into CR LF
        // mode, so they are dropped.
        while (!all.back().empty() && all.back().back() == '\r') all.back().pop_back();
    }

    // Section 0 holds the session-level lines before the first m= line and is never rewritten,
    // which is why the loop below starts at 1; every later section begins with its m= line.
    std::vector<Lines> sections(1);
    for (auto& line : all) {
        if (startsWith(line, "m=")) sections.emplace_back();
        sections.back().push_back(std::move(line));
    }

    const QualityPresetInfo& info = qualityPresetInfo(preset);
    for (std::size_t i = 1; i < sections.size(); ++i) {
        // Audio, application and other m= sections pass through unchanged.
        if (startsWith(sections[i].front(), "m=video ")) VideoSection(sections[i], info).rewrite();
    }

    std::string out;
    out.reserve(sdp.size() + 512);
    bool first = true;
    // Lines are joined with the separator read from the input, so the output keeps the input's
    // line-ending style.
    for (const auto& section : sections) {
        for (const auto& line : section) {
            if (!first) out.append(separator);
            out.append(line);
            first = false;
        }
    }
    if (endsWithSeparator) out.append(separator);
    return out;
}

}  // namespace pellory
