// Cost of one pointer move: end to end (RemoteInput.mouseMove -> channel ->
// plug-in -> XTest), the plug-in's part alone (argument decoding and
// injection without the channel), and a bare XTest move as the baseline.
// The three run interleaved in rounds on one private Xvfb; medians of the
// per-round averages are printed with the channel's share.
// Qt before Xlib: Xlib defines macros (Status, Bool) that break Qt headers.
#include <QCoreApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "embedding/embedding_host.h"
#include "embedding_qt/qt_messenger.h"
#include "host_agent_plugin.h"
#include "host_services.h"
#include "remote_input/remote_input.h"
#include "xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double microsPerCall(int calls, F&& f) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

QCoro::Task<> moveLoop(int calls) {
    for (int i = 0; i < calls; ++i) {
        co_await pellory::RemoteInput::mouseMove(0, (i % 1000) / 1000.0, 0.5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    pellory::test::XvfbDisplay::Options options;
    options.width = 1920;
    options.height = 1080;
    pellory::test::XvfbDisplay xvfb(options);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication app(argc, argv);

    remote_input::HostServices services(remote_input::makePlatformBackends());
    pellory::embedding::EmbeddingHost host;
    remote_input::RegisterHostAgentPlugin(host.registrarForPlugin("HostAgentPluginCApi"), services);
    pellory::embedding::QtMessenger messenger(host.appMessenger());
    pellory::RemoteInput::setMessenger(&messenger);

    Display* raw = XOpenDisplay(xvfb.name().c_str());
    std::vector<double> endToEnd, plugin, xtest;
    for (int r = 0; r < rounds; ++r) {
        xtest.push_back(microsPerCall(calls, [raw](int i) {
            XTestFakeMotionEvent(raw, -1, i % 1000, 540, CurrentTime);
            XFlush(raw);
        }));
        plugin.push_back(microsPerCall(calls, [&services](int i) {
            services.input().mouseMove((i % 1000) / 1000.0, 0.5, 0);
        }));
        auto start = Clock::now();
        auto task = moveLoop(calls);
        while (!task.isReady()) QCoreApplication::processEvents();
        endToEnd.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                           calls);
        XSync(raw, False);
    }
    XCloseDisplay(raw);
    pellory::RemoteInput::setMessenger(nullptr);

    double e = median(endToEnd), p = median(plugin), x = median(xtest);
    std::printf("pointer move, %d rounds x %d calls, median of round averages\n", rounds, calls);
    std::printf("  bare XTest move + flush (baseline): %7.2f us\n", x);
    std::printf("  plug-in part (injector + XTest):    %7.2f us  (%.2fx baseline)\n", p, p / x);
    std::printf("  end to end (RemoteInput.mouseMove): %7.2f us  (%.2fx baseline)\n", e, e / x);
    std::printf("  channel share (end to end - plug-in): %5.2f us  (goal <= 20 us)\n", e - p);
    return 0;
}
