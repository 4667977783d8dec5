#pragma once

#include <QObject>

namespace pellory {

// Tells when the machine wakes up from suspend: logind's PrepareForSleep
// signal on the system bus with false ("the sleep is over"). Only the
// signal of the bus name's real owner counts; any client of the system bus
// can send a signal of that shape. Without a system bus nothing happens.
class ResumeWatcher : public QObject {
    Q_OBJECT
public:
    explicit ResumeWatcher(QObject* parent = nullptr);

    // False when the system bus could not be reached.
    bool watching() const { return watching_; }

signals:
    void resumed();

private slots:
    void onPrepareForSleep(bool start);

private:
    bool watching_ = false;
};

}  // namespace pellory
