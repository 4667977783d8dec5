#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/wire/quality_preset.h"
#include "services/wire/remote_monitor_info.h"

namespace pellory {

// Arguments of a key event as the viewer produces them.
struct KeyEventArgs {
    std::string key;                       // host key-table name, e.g. "a", "enter"
    std::int64_t code = 0;                 // HID usage, page in the upper 16 bits; 0 = unknown
    std::optional<std::string> character;  // the character the key produces
    bool down = false;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
};

// Input messages as the host reads them ("mm", "md"/"mu", "ms", "ke", "tt").
struct MouseMoveMessage {
    std::optional<int> display;  // absent: the host's active monitor
    double x = 0;
    double y = 0;
    std::optional<double> sequence;  // "q", only when it is a number
};
struct MouseButtonMessage {
    bool down = false;
    int button = 0;
    std::optional<int> display;
    double x = 0;
    double y = 0;
};
struct MouseScrollMessage {
    double dx = 0;
    double dy = 0;
};
struct KeyEventMessage {
    std::string key;
    bool down = false;
    std::int64_t hid = 0;
    std::string character;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
};
struct TypeTextMessage {
    std::string text;
};
using HostInputMessage = std::variant<MouseMoveMessage, MouseButtonMessage, MouseScrollMessage,
                                      KeyEventMessage, TypeTextMessage>;

// Control messages as their receiver reads them.
struct ClipboardMessage {
    std::string text;
};
struct MonitorListMessage {
    std::vector<RemoteMonitorInfo> monitors;
    int active = 0;
};
struct HostPermissionsMessage {
    bool control = false;
    bool fileTransfer = false;
    std::optional<std::string> platform;  // only a non-empty text
};
struct SwitchMonitorMessage {
    int index = 0;
};
struct QualityModeMessage {
    QualityPreset preset = QualityPreset::balanced;
};
struct CursorOptionMessage {
    bool show = false;
};
struct AudioMuteMessage {
    bool mute = false;
};
struct ResolutionAdaptMessage {
    bool enable = false;
    int width = 1280;  // read only when enabled
    int height = 720;
};
// "bw": the host's view of the video's network path, about once a second, so
// that the viewer can tell a picture softened by the network from one
// softened by the preset. A figure the host could not measure is absent.
struct BandwidthReportMessage {
    std::optional<int> estimateKbps;  // the sender's estimate of what the path carries
    std::optional<int> targetKbps;    // the rate the encoder is held to
    std::optional<int> sentKbps;      // what the video actually sent since the last report
    bool networkLimited = false;      // the estimate holds the rate below the preset's maximum
    bool operator==(const BandwidthReportMessage&) const = default;
};
struct PingMessage {};
struct PongMessage {};
// "fm", "fa", "fc", "fd", "fx": the file-transfer service reads the object.
struct FileTransferMessage {
    std::string type;
    nlohmann::ordered_json body;
};
using ControlMessage =
    std::variant<ClipboardMessage, MonitorListMessage, HostPermissionsMessage, SwitchMonitorMessage,
                 QualityModeMessage, CursorOptionMessage, AudioMuteMessage, ResolutionAdaptMessage,
                 BandwidthReportMessage, PingMessage, PongMessage, FileTransferMessage>;

// The text messages of the input, events and control channels. Encoders are
// pure and return compact JSON with members in a fixed order; coordinates
// are clamped to 0..1 and rounded to 5 decimals.
class InputProtocol {
public:
    InputProtocol() = delete;

    // Largest text and deepest nesting tryDecode accepts. Real messages are
    // at most a few levels deep and below the data channel's 64 KiB limit.
    static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
    static constexpr int kMaxNesting = 32;

    // Longest text one "tt" message carries, in UTF-16 units: the viewer
    // sends a longer paste in pieces of this size and the host refuses a
    // longer message (typing it could not be interrupted soon enough).
    static constexpr int kMaxTypedTextUnits = 4000;

    // Largest rate a bandwidth report carries (100 Gbit/s): a figure above
    // it, below zero or not whole reads as not measured.
    static constexpr int kMaxReportedKbps = 100'000'000;

    static constexpr std::string_view kPing = R"({"t":"ping"})";
    static constexpr std::string_view kPong = R"({"t":"pong"})";

    static double roundCoord(double value);

    static std::string encodeMouseMove(int displayIndex, std::int64_t sequence, double x, double y);
    static std::string encodeMouseDown(int button, int displayIndex, double x, double y);
    static std::string encodeMouseUp(int button, int displayIndex, double x, double y);
    static std::string encodeMouseScroll(double dx, double dy);
    static std::string encodeKeyEvent(const KeyEventArgs& event);
    static std::string encodeTypeText(std::string_view text);
    static std::string encodeClipboard(std::string_view text);
    static std::string encodeQualityMode(std::string_view presetName);
    static std::string encodeCursorOption(bool show);
    static std::string encodeAudioMute(bool mute);
    static std::string encodeSwitchMonitor(int index);
    static std::string encodeResolutionAdapt(bool enable, int width = 0, int height = 0);
    static std::string encodeMonitorList(const std::vector<RemoteMonitorInfo>& monitors,
                                         int activeIndex);
    static std::string encodeHostPermissions(bool control, bool fileTransfer);
    // Figures outside 0..kMaxReportedKbps are left out.
    static std::string encodeBandwidthReport(const BandwidthReportMessage& report);
    static std::string encodeFileMeta(std::string_view name, std::string_view digest,
                                      std::int64_t size, std::string_view id);
    static std::string encodeFileChunk(std::string_view data, std::int64_t sequence,
                                       std::string_view id);

    // The decoded object, or none for malformed JSON, any value that is not
    // an object, text above kMaxMessageBytes or nesting above kMaxNesting.
    static std::optional<nlohmann::ordered_json> tryDecode(std::string_view text);

    // The host's reading of a decoded input message. None when "t" is not an
    // input type; throws ProtocolError when a member has the wrong type.
    static std::optional<HostInputMessage> readHostInput(const nlohmann::ordered_json& message);

    // Either side's reading of a decoded control message. None when "t" is
    // unknown; throws ProtocolError when a member has the wrong type.
    static std::optional<ControlMessage> readControlMessage(const nlohmann::ordered_json& message);
};

}  // namespace pellory
