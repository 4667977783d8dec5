/*
 * Starts the system's accessibility bus launcher with the test's display and session bus, asks the
 * session bus's org.a11y.Bus service for the accessibility bus address (retrying for up to 10 s),
 * and opens a named connection to that address. nodes() then walks the AT-SPI tree depth first
 * from the registry's root, making blocking D-Bus calls on that connection for each node's name,
 * role, state and text, and find() filters that list. Each instance uses its own connection name,
 * so several can exist at once. The destructor drops the connection and stops the launcher.
 */
#include "accessibility_tree.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <atomic>

namespace pellory::test {
namespace {

// Used both as the interface of the node's own calls and as the interface argument to
// Properties.Get.
constexpr auto kAccessible = "org.a11y.atspi.Accessible";
constexpr int kCallTimeoutMs = 3000;
// A state bit of org.a11y.atspi.Accessible.GetState (ATSPI_STATE_SHOWING).
constexpr int kStateShowing = 25;

// Only a normal reply yields arguments; an error reply (such as an interface the node lacks) and a
// timeout both become nullopt, so callers leave that field at its default.
std::optional<QList<QVariant>> call(QDBusConnection& bus, const QString& service,
                                    const QString& path, const char* interface, const char* method,
                                    const QList<QVariant>& args = {}) {
    auto message = QDBusMessage::createMethodCall(service, path, QLatin1String(interface),
                                                  QLatin1String(method));
    message.setArguments(args);
    const QDBusMessage reply = bus.call(message, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply.arguments();
}

}  // namespace

AccessibilityBus::AccessibilityBus(const QString& display, const QString& sessionBus) {
    // QDBusConnection shares connections by name, so each instance needs its own: the static
    // atomic counter gives a11y-0, a11y-1, and so on, even across threads.
    static std::atomic<int> counter{0};
    connectionName_ = QStringLiteral("a11y-%1").arg(counter++);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
    launcher_.setProcessEnvironment(env);
    launcher_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher_.setStandardOutputFile(QProcess::nullDevice());
    launcher_.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                    {QStringLiteral("--launch-immediately")});
    if (!launcher_.waitForStarted(5000)) {
        error_ = QStringLiteral("at-spi-bus-launcher did not start: ") + launcher_.errorString();
        return;
    }
    // A separate "-session" name keeps this short-lived connection apart from the accessibility
    // one opened below under connectionName_.
    QDBusConnection session =
        QDBusConnection::connectToBus(sessionBus, connectionName_ + QStringLiteral("-session"));
    QElapsedTimer timer;
    timer.start();
    QString address;
    // Polls until the launcher has registered on the session bus: a failed call sleeps 50 ms and
    // tries again, while an empty address tries again at once.
    while (address.isEmpty() && timer.elapsed() < 10000) {
        if (auto reply = call(session, QStringLiteral("org.a11y.Bus"),
                              QStringLiteral("/org/a11y/bus"), "org.a11y.Bus", "GetAddress")) {
            address = reply->value(0).toString();
        } else {
            QThread::msleep(50);
        }
    }
    // Only the address was needed, so the session connection is dropped whether or not one was
    // found.
    QDBusConnection::disconnectFromBus(connectionName_ + QStringLiteral("-session"));
    if (address.isEmpty()) {
        error_ = QStringLiteral("no accessibility bus address on the session bus");
        return;
    }
    // connected_ is set only here, so ok() stays false after any earlier failure, and error_ says
    // which step failed.
    connected_ = QDBusConnection::connectToBus(address, connectionName_).isConnected();
    if (!connected_) error_ = QStringLiteral("could not connect to ") + address;
}

// Disconnects before stopping the launcher; if it ignores terminate for 5 s it is killed. A
// launcher that never started is NotRunning and is left alone.
AccessibilityBus::~AccessibilityBus() {
    QDBusConnection::disconnectFromBus(connectionName_);
    if (launcher_.state() == QProcess::NotRunning) return;
    launcher_.terminate();
    if (!launcher_.waitForFinished(5000)) {
        launcher_.kill();
        launcher_.waitForFinished(5000);
    }
}

// Re-reads the whole tree on each call; the registry root itself, at depth 0, is not in the
// result.
std::vector<AccessibilityBus::Node> AccessibilityBus::nodes() {
    std::vector<Node> out;
    if (!connected_) return out;
    walk(QStringLiteral("org.a11y.atspi.Registry"),
         QStringLiteral("/org/a11y/atspi/accessible/root"), QString(), 0, out);
    return out;
}

// Walks the whole tree on each call and returns the first match in depth-first order, so a
// program's earlier node wins.
std::optional<AccessibilityBus::Node> AccessibilityBus::find(const QString& prefix) {
    for (const Node& node : nodes()) {
        if (node.showing && node.name.startsWith(prefix)) return node;
    }
    return std::nullopt;
}

void AccessibilityBus::walk(const QString& service, const QString& path, const QString& application,
                            int depth, std::vector<Node>& out) {
    // The cap bounds recursion even if a tree refers back to its own nodes.
    if (depth > 60) return;
    // Picks up the connection opened in the constructor by its name.
    QDBusConnection bus(connectionName_);
    Node node;
    if (auto name = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                         {QString::fromLatin1(kAccessible), QStringLiteral("Name")})) {
        // Properties.Get wraps the value in a D-Bus variant, which must be unwrapped before
        // reading the string.
        node.name = name->value(0).value<QDBusVariant>().variant().toString();
    }
    if (auto role = call(bus, service, path, kAccessible, "GetRoleName")) {
        node.role = role->value(0).toString();
    }
    if (auto state = call(bus, service, path, kAccessible, "GetState")) {
        // Two 32-bit words of state bits.
        const QVariant reply = state->value(0);
        QList<uint> bits;
        // The state may come back still marshalled or already as a list, so both forms are read.
        if (reply.canConvert<QDBusArgument>()) {
            reply.value<QDBusArgument>() >> bits;
        } else {
            bits = reply.value<QList<uint>>();
        }
        // Bit 25 lies in the first 32-bit word. If GetState fails or returns no words, the node
        // stays not showing.
        node.showing = !bits.isEmpty() && (bits[0] & (1u << kStateShowing)) != 0;
    }
    // Offsets 0 to -1 ask for the whole text; a node without the Text interface keeps an empty
    // text.
    if (auto text = call(bus, service, path, "org.a11y.atspi.Text", "GetText", {0, -1})) {
        node.text = text->value(0).toString();
    }
    // The children of the registry's root are the programs.
    node.application = depth == 1 ? node.name : application;
    // Only depth 1 and deeper are recorded; at depth 1 the node's own name became its application
    // above.
    if (depth > 0) out.push_back(node);
    auto children = call(bus, service, path, kAccessible, "GetChildren");
    if (!children) return;
    const QDBusArgument list = children->value(0).value<QDBusArgument>();
    // Child references are all read out of the argument before any recursion starts.
    std::vector<std::pair<QString, QString>> refs;
    list.beginArray();
    while (!list.atEnd()) {
        QString childService;
        QDBusObjectPath childPath;
        list.beginStructure();
        // Each child is a (bus name, object path) pair, and the bus name may differ from the
        // parent's, so the walk follows it onto that program's connection.
        list >> childService >> childPath;
        list.endStructure();
        refs.emplace_back(childService, childPath.path());
    }
    list.endArray();
    for (const auto& [childService, childPath] : refs) {
        walk(childService, childPath, node.application, depth + 1, out);
    }
}

}  // namespace pellory::test
