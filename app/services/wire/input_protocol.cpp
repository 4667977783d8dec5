/*
 * Encodes and decodes the compact JSON messages of the input and control channel, each an object
 * whose "t" member names the type. Encoders build an ordered object with "t" first, leave out
 * optional members at their default values and dump it compactly, replacing invalid UTF-8.
 * Decoding has two steps: tryDecode bounds size and nesting before parsing and accepts only
 * objects; readHostInput and readControlMessage then turn the type into a message struct. Missing
 * or mistyped members get defaults instead of failing, and an unknown or non-text type yields
 * nullopt.
 */
#include "services/wire/input_protocol.h"

#include <algorithm>
#include <cmath>

#include "jsonscan/json_nesting.h"
#include "services/wire/json_members.h"

namespace pellory {
namespace {

using Json = nlohmann::ordered_json;

std::string compact(const Json& json) {
    // Replace rather than throw on text that is not UTF-8: an encoder never fails.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ordered_json keeps insertion order, so "t" is always the first member written.
Json message(std::string_view type) {
    Json json = Json::object();
    json["t"] = type;
    return json;
}

// A number that can be written as JSON: NaN and infinities would come out as
// null, which no reader takes for a number.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

// Shared by "md" and "mu"; coordinates go through the same rounding and clamping as mouse moves.
std::string encodeButton(std::string_view type, int button, int displayIndex, double x, double y) {
    Json json = message(type);
    json["x"] = InputProtocol::roundCoord(x);
    json["y"] = InputProtocol::roundCoord(y);
    json["b"] = button;
    json["d"] = displayIndex;
    return compact(json);
}

// Keeps "no display given" apart from display 0, since the reader stores an optional.
std::optional<int> displayMember(const Json& object) {
    const auto value = json_members::truncated(object, "d");
    if (!value) return std::nullopt;
    return json_members::intOr(object, "d", 0);
}

// Any JSON number, integer or fraction, is accepted and read as a double; other types count as
// absent.
std::optional<double> sequenceMember(const Json& object) {
    const auto it = object.find("q");
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Encoder-side check: a rate outside 0..kMaxReportedKbps is left out rather than clamped, so -5
// writes no member.
bool reportableKbps(const std::optional<int>& kbps) {
    return kbps && *kbps >= 0 && *kbps <= InputProtocol::kMaxReportedKbps;
}

// A rate of a bandwidth report: a whole number of kbit/s within bounds, or
// none. Only a member of another JSON type is an error.
std::optional<int> reportedKbps(const Json& object, std::string_view key) {
    // The negated comparison also rejects NaN; 1500 gives 1500, while 1500.5, -1 or a rate above
    // the maximum give none.
    const auto value = json_members::number(object, key);
    if (!value || !(*value >= 0) || *value > InputProtocol::kMaxReportedKbps ||
        std::trunc(*value) != *value) {
        return std::nullopt;
    }
    return int(*value);
}

// Missing or unusable members fall back to button 0 at coordinate (0, 0).
MouseButtonMessage readButton(const Json& object, bool down) {
    MouseButtonMessage m;
    m.down = down;
    m.button = json_members::intOr(object, "b", 0);
    m.display = displayMember(object);
    m.x = json_members::numberOr(object, "x", 0);
    m.y = json_members::numberOr(object, "y", 0);
    return m;
}

}  // namespace

// NaN becomes 0, infinities clamp to 0 or 1, and the result keeps five decimals: 0.123456 gives
// 0.12346, 1.7 gives 1.0.
double InputProtocol::roundCoord(double value) {
    if (std::isnan(value)) return 0.0;
    const double clamped = std::clamp(value, 0.0, 1.0);
    // std::round rounds halves away from zero.
    return std::round(clamped * 100000.0) / 100000.0;
}

std::string InputProtocol::encodeMouseMove(int displayIndex, std::int64_t sequence, double x,
                                           double y) {
    Json json = message("mm");
    json["x"] = roundCoord(x);
    json["y"] = roundCoord(y);
    json["d"] = displayIndex;
    // Only mouse moves carry a sequence, which lets the reader spot moves that arrive out of
    // order.
    json["q"] = sequence;
    return compact(json);
}

std::string InputProtocol::encodeMouseDown(int button, int displayIndex, double x, double y) {
    return encodeButton("md", button, displayIndex, x, y);
}

std::string InputProtocol::encodeMouseUp(int button, int displayIndex, double x, double y) {
    return encodeButton("mu", button, displayIndex, x, y);
}

std::string InputProtocol::encodeMouseScroll(double dx, double dy) {
    Json json = message("ms");
    // Scroll deltas are not clamped or rounded; only NaN and infinities become 0.
    json["dx"] = finiteOrZero(dx);
    json["dy"] = finiteOrZero(dy);
    return compact(json);
}

std::string InputProtocol::encodeKeyEvent(const KeyEventArgs& event) {
    Json json = message("ke");
    json["k"] = event.key;
    // Members at their defaults are left out; the reader uses the same defaults (0 for "h", "" for
    // "ch", false for the flags), so the round trip is unchanged.
    if (event.code != 0) json["h"] = event.code;
    if (event.character && !event.character->empty()) json["ch"] = *event.character;
    json["dn"] = event.down;
    if (event.shift) json["s"] = true;
    if (event.ctrl) json["c"] = true;
    if (event.alt) json["a"] = true;
    if (event.meta) json["m"] = true;
    return compact(json);
}

std::string InputProtocol::encodeTypeText(std::string_view text) {
    Json json = message("tt");
    json["text"] = text;
    return compact(json);
}

std::string InputProtocol::encodeClipboard(std::string_view text) {
    Json json = message("cb");
    json["text"] = text;
    return compact(json);
}

std::string InputProtocol::encodeQualityMode(std::string_view presetName) {
    Json json = message("qm");
    json["mode"] = presetName;
    return compact(json);
}

std::string InputProtocol::encodeCursorOption(bool show) {
    Json json = message("cur");
    json["show"] = show;
    return compact(json);
}

std::string InputProtocol::encodeAudioMute(bool mute) {
    Json json = message("am");
    json["mute"] = mute;
    return compact(json);
}

std::string InputProtocol::encodeSwitchMonitor(int index) {
    Json json = message("sm");
    json["index"] = index;
    return compact(json);
}

std::string InputProtocol::encodeResolutionAdapt(bool enable, int width, int height) {
    Json json = message("ra");
    json["en"] = enable;
    // Size is sent only when enabled and positive; the reader fills in 1280 by 720 for a missing
    // size, so enabling with width 0 arrives as width 1280.
    if (enable && width > 0) json["w"] = width;
    if (enable && height > 0) json["h"] = height;
    return compact(json);
}

std::string InputProtocol::encodeMonitorList(const std::vector<RemoteMonitorInfo>& monitors,
                                             int activeIndex) {
    Json list = Json::array();
    for (const auto& monitor : monitors) list.push_back(monitor.toJson());
    Json json = message("ml");
    json["monitors"] = std::move(list);
    json["active"] = activeIndex;
    return compact(json);
}

std::string InputProtocol::encodeHostPermissions(bool control, bool fileTransfer) {
    Json json = message("hp");
    json["ctl"] = control;
    json["ft"] = fileTransfer;
    // The platform is always written as "windows"; the reader keeps a platform only when it is
    // non-empty text.
    json["plat"] = "windows";
    return compact(json);
}

std::string InputProtocol::encodeBandwidthReport(const BandwidthReportMessage& report) {
    Json json = message("bw");
    // Each rate appears only when reportable, while "lim" is always written.
    if (reportableKbps(report.estimateKbps)) json["est"] = *report.estimateKbps;
    if (reportableKbps(report.targetKbps)) json["tgt"] = *report.targetKbps;
    if (reportableKbps(report.sentKbps)) json["sent"] = *report.sentKbps;
    json["lim"] = report.networkLimited;
    return compact(json);
}

std::string InputProtocol::encodeFileMeta(std::string_view name, std::string_view digest,
                                          std::int64_t size, std::string_view id) {
    Json json = message("fm");
    json["id"] = id;
    json["name"] = name;
    json["size"] = size;
    json["sha"] = digest;
    return compact(json);
}

std::string InputProtocol::encodeFileChunk(std::string_view data, std::int64_t sequence,
                                           std::string_view id) {
    Json json = message("fc");
    json["id"] = id;
    json["seq"] = sequence;
    json["data"] = data;
    return compact(json);
}

std::optional<Json> InputProtocol::tryDecode(std::string_view text) {
    // Size and nesting are checked before parsing, so oversized or deeply nested text never
    // reaches the parser. Without exceptions, a parse error gives a discarded value, which is not
    // an object and ends up as nullopt.
    if (text.size() > kMaxMessageBytes || !jsonNestingWithin(text, kMaxNesting))
        return std::nullopt;
    Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

std::optional<HostInputMessage> InputProtocol::readHostInput(const Json& object) {
    // A missing or non-text "t" rejects the whole message.
    const auto type = json_members::textIfText(object, "t");
    if (!type) return std::nullopt;
    if (*type == "mm") {
        MouseMoveMessage m;
        m.sequence = sequenceMember(object);
        m.display = displayMember(object);
        m.x = json_members::numberOr(object, "x", 0);
        m.y = json_members::numberOr(object, "y", 0);
        return m;
    }
    if (*type == "md") return readButton(object, true);
    if (*type == "mu") return readButton(object, false);
    if (*type == "ms") {
        return MouseScrollMessage{json_members::numberOr(object, "dx", 0),
                                  json_members::numberOr(object, "dy", 0)};
    }
    if (*type == "ke") {
        KeyEventMessage m;
        m.key = json_members::textOr(object, "k", "");
        m.down = json_members::isTrue(object, "dn");
        m.hid = json_members::int64Or(object, "h", 0);
        // A non-text "ch" becomes an empty string.
        m.character = json_members::textIfText(object, "ch").value_or("");
        m.shift = json_members::isTrue(object, "s");
        m.ctrl = json_members::isTrue(object, "c");
        m.alt = json_members::isTrue(object, "a");
        m.meta = json_members::isTrue(object, "m");
        return m;
    }
    if (*type == "tt") return TypeTextMessage{json_members::textOr(object, "text", "")};
    // Control types such as "cb" or "bw" also give nullopt here.
    return std::nullopt;
}

std::optional<ControlMessage> InputProtocol::readControlMessage(const Json& object) {
    const auto type = json_members::textIfText(object, "t");
    if (!type) return std::nullopt;
    const std::string& t = *type;
    if (t == "cb") return ClipboardMessage{json_members::textOr(object, "text", "")};
    if (t == "ml") {
        MonitorListMessage m;
        const auto list = object.find("monitors");
        if (list != object.end() && list->is_array()) {
            for (const auto& entry : *list) {
                // Entries that are not objects are skipped and do not stop the list.
                if (entry.is_object()) m.monitors.push_back(RemoteMonitorInfo::fromJson(entry));
            }
        }
        m.active = json_members::intOr(object, "active", 0);
        return m;
    }
    if (t == "hp") {
        HostPermissionsMessage m;
        m.control = json_members::isTrue(object, "ctl");
        m.fileTransfer = json_members::isTrue(object, "ft");
        auto platform = json_members::textIfText(object, "plat");
        if (platform && !platform->empty()) m.platform = std::move(platform);
        return m;
    }
    if (t == "sm") return SwitchMonitorMessage{json_members::intOr(object, "index", 0)};
    if (t == "qm") {
        // A missing or non-text mode reaches qualityPresetFromText as an empty string.
        return QualityModeMessage{
            qualityPresetFromText(json_members::textIfText(object, "mode").value_or(""))};
    }
    if (t == "cur") return CursorOptionMessage{json_members::isTrue(object, "show")};
    if (t == "am") return AudioMuteMessage{json_members::isTrue(object, "mute")};
    if (t == "ra") {
        ResolutionAdaptMessage m;
        m.enable = json_members::isTrue(object, "en");
        if (m.enable) {
            m.width = json_members::intOr(object, "w", 1280);
            m.height = json_members::intOr(object, "h", 720);
        }
        return m;
    }
    if (t == "bw") {
        BandwidthReportMessage m;
        m.estimateKbps = reportedKbps(object, "est");
        m.targetKbps = reportedKbps(object, "tgt");
        m.sentKbps = reportedKbps(object, "sent");
        m.networkLimited = json_members::isTrue(object, "lim");
        return m;
    }
    if (t == "ping") return PingMessage{};
    if (t == "pong") return PongMessage{};
    // The file transfer types keep their type text and the whole object unparsed.
    if (t == "fm" || t == "fa" || t == "fc" || t == "fd" || t == "fx") {
        return FileTransferMessage{t, object};
    }
    return std::nullopt;
}

}  // namespace pellory
