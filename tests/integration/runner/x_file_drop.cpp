/*
 * Acts as the sending side of an XDND drag so a test can drop files on a window. dropFiles opens
 * the display, builds a text/uri-list from the paths and hands it to a DropSource. run()
 * negotiates the version from the target's XdndAware, takes XdndSelection, sends Enter and
 * Position, and then loops over X events. It sends Drop on an accepting Status, answers selection
 * requests with the list, and returns an empty string on Finished. Any refusal or timeout returns
 * a message instead.
 */
#include "x_file_drop.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

// After Qt: Xlib defines macros (Status, Bool) that break Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <memory>

namespace pellory::test {
namespace {

// The version this source speaks; a target that speaks an older one gets
// that one.
constexpr long kXdndVersion = 5;

struct DisplayCloser {
    void operator()(Display* dpy) const { XCloseDisplay(dpy); }
};

class DropSource {
public:
    DropSource(Display* dpy, ::Window target, QByteArray uriList)
        : dpy_(dpy), target_(target), uriList_(std::move(uriList)) {
        aware_ = atom("XdndAware");
        enter_ = atom("XdndEnter");
        position_ = atom("XdndPosition");
        status_ = atom("XdndStatus");
        leave_ = atom("XdndLeave");
        drop_ = atom("XdndDrop");
        finished_ = atom("XdndFinished");
        selection_ = atom("XdndSelection");
        copy_ = atom("XdndActionCopy");
        uriType_ = atom("text/uri-list");
        targets_ = atom("TARGETS");
        // Never mapped: the 1x1 window only names this source in the first field of each message
        // and owns XdndSelection, so it needs no place on screen.
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    }
    ~DropSource() { XDestroyWindow(dpy_, window_); }

    std::string run(int rootX, int rootY, std::chrono::milliseconds limit) {
        const long version = targetVersion();
        if (version < 0) return "the window takes no drops (no XdndAware)";
        // The target fetches the list by converting XdndSelection, and answer() serves those
        // requests only while this window owns it.
        XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
        if (XGetSelectionOwner(dpy_, selection_) != window_) return "could not own XdndSelection";
        // Enter carries the version in the top byte of its second field; version 5 gives 5<<24 =
        // 0x05000000. With bit 0 of that field clear, the target takes the types from the next
        // three fields, here only text/uri-list.
        send(enter_, version << 24, long(uriType_), None, None);
        // Root coordinates pack x into the high 16 bits and y into the low 16; x 300 and y 200
        // give 300<<16 | 200 = 19661000. Masking y keeps a negative value from spilling into x.
        send(position_, 0, (long(rootX) << 16) | (rootY & 0xffff), CurrentTime, long(copy_));

        bool dropped = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == SelectionRequest) {
                    answer(ev.xselectionrequest);
                } else if (ev.type == ClientMessage && ev.xclient.message_type == status_ &&
                           !dropped) {
                    // Bit 0 of the Status's second field says the target would accept; without it
                    // the drag is cancelled with a Leave.
                    if (!(ev.xclient.data.l[1] & 1)) {
                        send(leave_, 0, 0, 0, 0);
                        return "the window refused the drag";
                    }
                    send(drop_, 0, CurrentTime, 0, 0);
                    // Once this is set, further Status messages are ignored, so only one Drop is
                    // sent.
                    dropped = true;
                } else if (ev.type == ClientMessage && ev.xclient.message_type == finished_) {
                    // Version 5 says whether the drop was performed.
                    if (version >= 5 && !(ev.xclient.data.l[1] & 1))
                        return "the drop was not taken";
                    return {};
                }
            }
            // Waits on the X connection's socket for at most 50 ms, so the loop sleeps between
            // events but still rechecks the deadline.
            pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&pfd, 1, 50);
        }
        return dropped ? "no XdndFinished after the drop" : "no XdndStatus for the drag";
    }

private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    // Reads one 32-bit item of the target's XdndAware property and returns -1 when it is missing
    // or unreadable. Xlib returns format-32 data as an array of long, hence the cast. A target
    // that advertises 4 gets version 4; one that advertises 7 gets 5.
    long targetVersion() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, target_, aware_, 0, 1, False, XA_ATOM, &type, &format, &count,
                               &after, &data) != Success ||
            !data || count < 1) {
            if (data) XFree(data);
            return -1;
        }
        const long version = *reinterpret_cast<long*>(data);
        XFree(data);
        return std::min(version, kXdndVersion);
    }

    void send(Atom type, long l1, long l2, long l3, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.display = dpy_;
        ev.xclient.window = target_;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(window_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[3] = l3;
        ev.xclient.data.l[4] = l4;
        XSendEvent(dpy_, target_, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    // The target reads the file list from the selection once the drop came.
    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = dpy_;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // A request without a property gets the data stored under the target atom. A reply left
        // with property None tells the requestor the conversion was refused, which is what any
        // other selection or target gets.
        const Atom property = request.property != None ? request.property : request.target;
        if (request.selection == selection_ && request.target == uriType_) {
            XChangeProperty(dpy_, request.requestor, property, uriType_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uriList_.constData()),
                            int(uriList_.size()));
            reply.property = property;
        } else if (request.selection == selection_ && request.target == targets_) {
            // TARGETS lists the conversions this owner offers: TARGETS itself and text/uri-list.
            const Atom offered[] = {targets_, uriType_};
            XChangeProperty(dpy_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.property = property;
        }
        XSendEvent(dpy_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(dpy_);
    }

    Display* dpy_;
    ::Window target_;
    QByteArray uriList_;
    ::Window window_ = 0;
    Atom aware_, enter_, position_, status_, leave_, drop_, finished_, selection_, copy_, uriType_,
        targets_;
};

}  // namespace

std::string dropFiles(const std::string& display, unsigned long target, int rootX, int rootY,
                      const std::vector<std::string>& paths, std::chrono::milliseconds limit) {
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(display.c_str()));
    if (!dpy) return "cannot open display " + display;
    QByteArray uriList;
    for (const auto& path : paths) {
        uriList += QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded() + "\r\n";
    }
    // Declared after dpy, source is destroyed first, so its XDestroyWindow runs while the display
    // is still open.
    DropSource source(dpy.get(), target, uriList);
    return source.run(rootX, rootY, limit);
}

}  // namespace pellory::test
