#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace pellory::test {

// Collects every Qt log message (qDebug/qWarning/...) while it exists and
// restores the previous handler afterwards. Not thread-safe: for messages
// written on the test's own thread.
class LogCapture {
public:
    LogCapture() {
        previous_ = qInstallMessageHandler(&LogCapture::handle);
        current() = this;
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages that contain `text`.
    QStringList matching(const QString& text) const { return lines.filter(text); }

    QStringList lines;

private:
    static LogCapture*& current() {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (current()) current()->lines << message;
    }
    QtMessageHandler previous_ = nullptr;
};

}  // namespace pellory::test
