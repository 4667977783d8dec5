#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>
#include <vector>

namespace pellory::test {

// What the programs on a display show to assistive technology, read the way
// a screen reader reads it: an accessibility bus beside the test's session
// bus (the system's own bus launcher), and the AT-SPI tree of every program
// registered there. A program joins when it runs with the same session bus
// and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
class AccessibilityBus {
public:
    // `display`: the X display; `sessionBus`: the session bus address.
    AccessibilityBus(const QString& display, const QString& sessionBus);
    ~AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool ok() const { return connected_; }
    const QString& error() const { return error_; }

    struct Node {
        QString application;  // the name of the program the node belongs to
        QString role;         // "label", "push button", "text", ...
        QString name;
        QString text;  // the text shown, for nodes with text
        bool showing = false;
    };
    // Every node of every registered program, depth first.
    std::vector<Node> nodes();
    // The first showing node whose name starts with `prefix`.
    std::optional<Node> find(const QString& prefix);

private:
    void walk(const QString& service, const QString& path, const QString& application, int depth,
              std::vector<Node>& out);

    QProcess launcher_;
    QString connectionName_;
    bool connected_ = false;
    QString error_;
};

}  // namespace pellory::test
