/*
 * Connects the session engine to native host work. HostServices is an abstract interface with
 * three kinds of members: coroutine calls that inject mouse, key and text input, show or hide the
 * cursor, change or restore a display's resolution, and start or stop audio capture; two setters
 * that register callbacks; and the playback calls it inherits from DesktopAudioOutput.
 * RemoteInputHostServices implements every member by returning the matching RemoteInput call
 * unchanged, so a caller awaits RemoteInput's own task.
 */
#pragma once

#include <QByteArray>

#include <functional>

#include <qcoro/qcorotask.h>

#include "remote_input/remote_input.h"
#include "services/audio/desktop_audio_output.h"

namespace pellory {

// What the session engine asks of the native host services: input
// injection, cursor, display mode and audio capture on the host, audio
// playback on the client. The program forwards to RemoteInput (method
// channel "remote_input"); engine tests put a recording fake here.
class HostServices : public DesktopAudioOutput {
public:
    using AudioPacketListener = std::function<void(const QByteArray& packet)>;
    using SystemResumeListener = std::function<void()>;

    virtual QCoro::Task<> mouseMove(int displayIndex, double x, double y) = 0;
    virtual QCoro::Task<> mouseDown(int button, int displayIndex, double x, double y) = 0;
    virtual QCoro::Task<> mouseUp(int button, int displayIndex, double x, double y) = 0;
    virtual QCoro::Task<> mouseScroll(double dx, double dy) = 0;
    virtual QCoro::Task<> keyEvent(RemoteKeyEventArgs args) = 0;
    virtual QCoro::Task<> typeText(QString text) = 0;
    virtual QCoro::Task<> releaseAll() = 0;
    virtual QCoro::Task<> setCursorVisible(bool visible) = 0;
    // Unlike the other injection calls, this one and startAudioCapture resolve to a bool that the
    // engine can check before going on.
    virtual QCoro::Task<bool> setDisplayResolution(int displayIndex, int width, int height) = 0;
    virtual QCoro::Task<> restoreDisplayResolution() = 0;
    virtual QCoro::Task<bool> startAudioCapture() = 0;
    virtual QCoro::Task<> stopAudioCapture() = 0;

    // These two are plain setters rather than tasks: they only register a callback, so they
    // complete at once and need no await.
    virtual void setAudioPacketListener(AudioPacketListener listener) = 0;
    virtual void setSystemResumeListener(SystemResumeListener listener) = 0;
};

// The program's host services: the plug-in behind the method channel.
class RemoteInputHostServices final : public HostServices {
public:
    // The short parameter names stand for the same display index, button, width and height as in
    // the base declarations.
    QCoro::Task<> mouseMove(int d, double x, double y) override { return RemoteInput::mouseMove(d, x, y); }
    QCoro::Task<> mouseDown(int b, int d, double x, double y) override {
        return RemoteInput::mouseDown(b, d, x, y);
    }
    QCoro::Task<> mouseUp(int b, int d, double x, double y) override {
        return RemoteInput::mouseUp(b, d, x, y);
    }
    QCoro::Task<> mouseScroll(double dx, double dy) override { return RemoteInput::mouseScroll(dx, dy); }
    // By-value arguments are moved into the forwarded call, so the key arguments and the text are
    // not copied again on the way through.
    QCoro::Task<> keyEvent(RemoteKeyEventArgs args) override { return RemoteInput::keyEvent(std::move(args)); }
    QCoro::Task<> typeText(QString text) override { return RemoteInput::typeText(std::move(text)); }
    QCoro::Task<> releaseAll() override { return RemoteInput::releaseAll(); }
    QCoro::Task<> setCursorVisible(bool visible) override { return RemoteInput::setCursorVisible(visible); }
    QCoro::Task<bool> setDisplayResolution(int d, int w, int h) override {
        return RemoteInput::setDisplayResolution(d, w, h);
    }
    QCoro::Task<> restoreDisplayResolution() override { return RemoteInput::restoreDisplayResolution(); }
    QCoro::Task<bool> startAudioCapture() override { return RemoteInput::startAudioCapture(); }
    QCoro::Task<> stopAudioCapture() override { return RemoteInput::stopAudioCapture(); }
    // feedAudioPcm and stopAudioPlayback override DesktopAudioOutput, the client-side playback
    // half that this class also implements.
    QCoro::Task<> feedAudioPcm(QByteArray pcm, int channels, int sampleRate) override {
        return RemoteInput::feedAudioPcm(std::move(pcm), channels, sampleRate);
    }
    QCoro::Task<> stopAudioPlayback() override { return RemoteInput::stopAudioPlayback(); }
    void setAudioPacketListener(AudioPacketListener listener) override {
        RemoteInput::setAudioPacketListener(std::move(listener));
    }
    void setSystemResumeListener(SystemResumeListener listener) override {
        RemoteInput::setSystemResumeListener(std::move(listener));
    }
};

}  // namespace pellory
