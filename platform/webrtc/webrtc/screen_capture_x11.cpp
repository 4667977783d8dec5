/*
 * Turns the X server's RandR monitors into capturable screen sources and, on request, builds a
 * stream whose single video track captures one monitor's rectangle through ximagesrc. monitors()
 * opens a short-lived X connection on each call and closes it on return. getSources() and
 * getDisplayMedia() both enumerate through it, so an id listed by one is matched by the other.
 * getDisplayMedia() checks the constraints, picks a Monitor and hands it to X11ScreenTrack
 * together with the cursor choice, the frame rate and the service options. The track keeps only
 * the display name and geometry, and builds a new GStreamer source bin each time createSource() is
 * called.
 */
#include "webrtc/screen_capture_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// X.h's backing-store constant would shadow CursorMode::Always.
#undef Always

#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <memory>

#include "webrtc/capture_track.h"
#include "webrtc/damage_gate.h"
#include "webrtc/gst/gst_handles.h"

Q_DECLARE_LOGGING_CATEGORY(lcWebRtc)

namespace pellory::webrtc {
namespace {

// Used when the constraints give no frame rate; like a requested rate, it is still clamped to
// 1..120.
constexpr double kDefaultFrameRate = 30;

// Deleter for the unique_ptr that holds each short-lived X connection, so the display is closed on
// every return path.
struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};

// A live video track for one monitor. It holds no X or GStreamer resources of its own:
// createSource() builds the capture elements from the stored display name, geometry, cursor choice
// and rate.
class X11ScreenTrack : public CaptureTrack {
public:
    X11ScreenTrack(QString display, ScreenCaptureX11::Monitor monitor, bool cursor, double fps,
                   ScreenCaptureX11::Options options)
        : id_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
          display_(std::move(display)),
          monitor_(std::move(monitor)),
          cursor_(cursor),
          fps_(fps),
          options_(options) {}

    QString id() const override { return id_; }
    MediaKind kind() const override { return MediaKind::Video; }
    QString label() const override { return monitor_.source.name; }
    bool enabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    ReadyState readyState() const override { return state_; }
    // Idempotent: ended() is emitted only on the first call, and the state never goes back to
    // Live.
    void stop() override {
        if (state_ == ReadyState::Ended) return;
        state_ = ReadyState::Ended;
        emit ended();
    }

    // Builds a bin in which ximagesrc feeds a capsfilter, exposed through a ghost pad named "src".
    // Each call makes new elements.
    GstElement* createSource() const override {
        gst::ensureGstInitialized();
        GstElement* bin = gst_bin_new(nullptr);
        // ximagesrc's end coordinates are inclusive, hence the -1 below: a 1920-pixel-wide monitor
        // at x=1920 is grabbed from startx 1920 to endx 3839.
        GstElement* src = gst::makeElement("ximagesrc");
        // ximagesrc's own damage tracking costs more than it saves on a
        // changing desktop; the gate below only decides whether to grab.
        g_object_set(src, "use-damage", FALSE, "show-pointer", gboolean(cursor_), "startx",
                     guint(monitor_.x), "starty", guint(monitor_.y), "endx",
                     guint(monitor_.x + monitor_.width - 1), "endy",
                     guint(monitor_.y + monitor_.height - 1), nullptr);
        // Only a non-empty name is passed, so an empty one leaves ximagesrc's own default display
        // in place.
        if (!display_.isEmpty())
            g_object_set(src, "display-name", display_.toUtf8().constData(), nullptr);
        GstElement* filter = gst::makeElement("capsfilter");
        // The framerate is written in thousandths so that fractional rates survive: 30 fps gives
        // 30000/1000, and 29.97 gives 29970/1000.
        const int num = std::max(1, int(fps_ * 1000));
        gst::CapsPtr caps(gst_caps_from_string(
            QStringLiteral("video/x-raw,framerate=%1/1000").arg(num).toUtf8().constData()));
        g_object_set(filter, "caps", caps.get(), nullptr);
        gst_bin_add_many(GST_BIN(bin), src, filter, nullptr);
        gst_element_link(src, filter);
        // With the gate on, DamageGate watches the same screen area on ximagesrc's output pad. If
        // it cannot attach, capture goes on ungated and every frame is grabbed.
        if (options_.grabOnlyOnChange) {
            DamageGate::Options gate;
            gate.display = display_.toUtf8();
            gate.area = QRect(monitor_.x, monitor_.y, monitor_.width, monitor_.height);
            gate.cursor = cursor_;
            gate.frameRate = fps_;
            gate.refreshInterval = options_.stillRefreshInterval;
            GstPad* srcPad = gst_element_get_static_pad(src, "src");
            if (!DamageGate::attach(srcPad, gate))
                qCWarning(lcWebRtc) << "screen changes cannot be watched; every frame is captured";
            gst_object_unref(srcPad);
        }
        // The ghost pad targets the filter's src pad, so the extra reference taken by
        // gst_element_get_static_pad is dropped right after.
        GstPad* pad = gst_element_get_static_pad(filter, "src");
        gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
        gst_object_unref(pad);
        return bin;
    }
    QSize captureSize() const override { return {monitor_.width, monitor_.height}; }
    double frameRate() const override { return fps_; }

private:
    QString id_;
    QString display_;
    ScreenCaptureX11::Monitor monitor_;
    bool cursor_;
    double fps_;
    ScreenCaptureX11::Options options_;
    bool enabled_ = true;
    ReadyState state_ = ReadyState::Live;
};

}  // namespace

ScreenCaptureX11::ScreenCaptureX11(QString displayName, Options options)
    : displayName_(std::move(displayName)), options_(options) {}

// Opens the display and asks RandR for its active monitors (the True argument). Each monitor with
// a positive size becomes a Monitor. If RandR is missing or reports none, the whole default screen
// becomes the only source, so the result is never empty.
std::vector<ScreenCaptureX11::Monitor> ScreenCaptureX11::monitors() const {
    const QByteArray name = displayName_.toUtf8();
    std::unique_ptr<Display, DisplayCloser> display(
        XOpenDisplay(name.isEmpty() ? nullptr : name.constData()));
    if (!display) {
        throw WebRtcError(QStringLiteral("NotReadableError"),
                          QStringLiteral("cannot open the X display"));
    }
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    std::vector<Monitor> out;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(d, &eventBase, &errorBase)) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count);
        for (int i = 0; i < count; ++i) {
            Monitor m;
            // A monitor's name is an X atom, e.g. HDMI-1 gives the id "x11:HDMI-1". Without a
            // name, the monitor's position in RandR's list stands in the id, as in "x11:0", and
            // the display name stays empty.
            char* atom = info[i].name ? XGetAtomName(d, info[i].name) : nullptr;
            const QString atomName = atom ? QString::fromUtf8(atom) : QString();
            if (atom) XFree(atom);
            m.source.id =
                QStringLiteral("x11:%1").arg(atomName.isEmpty() ? QString::number(i) : atomName);
            m.source.name = atomName;
            m.x = info[i].x;
            m.y = info[i].y;
            m.width = info[i].width;
            m.height = info[i].height;
            m.primary = info[i].primary;
            // Zero-sized entries are skipped, so index-based ids can have gaps.
            if (m.width > 0 && m.height > 0) out.push_back(m);
        }
        // The stable_partition below keeps RandR's order both among the primaries and among the
        // other monitors; only primaries move to the front.
        if (info) XRRFreeMonitors(info);
        // The primary monitor first, as users expect "Monitor 1" to be it.
        std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
    }
    // Reached when RandR is absent, reports nothing, or reports only zero-sized monitors. The
    // fallback has origin 0,0 and the id "x11:screen", the same id getDisplayMedia uses for the
    // whole screen.
    if (out.empty()) {
        Monitor whole;
        whole.source = {QStringLiteral("x11:screen"), QStringLiteral("Screen")};
        whole.width = DisplayWidth(d, DefaultScreen(d));
        whole.height = DisplayHeight(d, DefaultScreen(d));
        out.push_back(whole);
    }
    return out;
}

// Runs monitors() synchronously inside the coroutine, so a NotReadableError it throws reaches
// whoever awaits the task.
QCoro::Task<std::vector<ScreenSource>> ScreenCaptureX11::getSources() {
    std::vector<ScreenSource> sources;
    for (const auto& m : monitors()) sources.push_back(m.source);
    co_return sources;
}

// The checks run in a fixed order. Audio comes first, so {video: false, audio: true} fails with
// NotSupportedError rather than TypeError. Video presence comes next, then reaching the X server,
// because monitors() runs before a source is chosen.
QCoro::Task<StreamPtr> ScreenCaptureX11::getDisplayMedia(DisplayMediaConstraints constraints) {
    // Desktop audio is not part of the display stream on this platform.
    if (constraints.audio) {
        throw WebRtcError(QStringLiteral("NotSupportedError"),
                          QStringLiteral("screen capture offers no audio"));
    }
    if (!constraints.video)
        throw WebRtcError(QStringLiteral("TypeError"), QStringLiteral("video is required"));
    const auto all = monitors();
    std::optional<Monitor> chosen;
    // An exact id must equal a listed source id. When ids repeat, the last match wins; with no
    // match, OverconstrainedError names the requested id.
    if (constraints.video->deviceIdExact) {
        for (const auto& m : all) {
            if (m.source.id == *constraints.video->deviceIdExact) chosen = m;
        }
        if (!chosen) {
            throw WebRtcError(
                QStringLiteral("OverconstrainedError"),
                QStringLiteral("no screen source %1").arg(*constraints.video->deviceIdExact));
        }
    } else {
        // No source named: the whole X screen.
        const QByteArray name = displayName_.toUtf8();
        // Whole screen: the default screen's full size at origin 0,0, covering every monitor on
        // that X screen.
        std::unique_ptr<Display, DisplayCloser> display(
            XOpenDisplay(name.isEmpty() ? nullptr : name.constData()));
        if (!display)
            throw WebRtcError(QStringLiteral("NotReadableError"),
                              QStringLiteral("cannot open the X display"));
        Monitor whole;
        whole.source = {QStringLiteral("x11:screen"), QStringLiteral("Screen")};
        whole.width = DisplayWidth(display.get(), DefaultScreen(display.get()));
        whole.height = DisplayHeight(display.get(), DefaultScreen(display.get()));
        chosen = whole;
    }
    // Requested rates are clamped, not rejected: 0.5 becomes 1 and 240 becomes 120.
    const double fps =
        std::clamp(constraints.video->frameRate.value_or(kDefaultFrameRate), 1.0, 120.0);
    // Only an explicit "never" hides the pointer; an absent cursor member counts as "always".
    const bool cursor =
        constraints.video->cursor.value_or(CursorMode::Always) == CursorMode::Always;
    // The track and the stream each get a fresh random id. The track inherits the service's
    // display name and options.
    auto track = std::make_shared<X11ScreenTrack>(displayName_, *chosen, cursor, fps, options_);
    auto stream = createLocalMediaStream(QUuid::createUuid().toString(QUuid::WithoutBraces));
    stream->addTrack(track);
    co_return stream;
}

}  // namespace pellory::webrtc
