#include "display/cursor_control.h"

namespace remote_input {

void CursorControl::setCursorVisible(bool visible) {
    if (visible) {
        show();
    } else {
        hide();
    }
}

void CursorControl::reapplyIfHidden() {
    if (hiddenRequested_) hide();
}

void CursorControl::hide() {
    hiddenRequested_ = true;
    if (auto flag = files_.cursorFlagFile()) StateFiles::writeDurably(*flag, "1");
    backend_.ensureWatchdog();
    int installed = backend_.installBlankCursors();
    if (installed > 0) {
        applied_ = true;
        backend_.nudgePointer();
    } else if (!applied_) {
        if (auto flag = files_.cursorFlagFile()) StateFiles::remove(*flag);
        backend_.stopWatchdog();
    }
}

void CursorControl::show() {
    hiddenRequested_ = false;
    if (!applied_) return;
    backend_.reloadSystemCursors();
    applied_ = false;
    if (auto flag = files_.cursorFlagFile()) StateFiles::remove(*flag);
    backend_.stopWatchdog();
    backend_.nudgePointer();
}

void CursorControl::recoverAtStart() {
    auto flag = files_.cursorFlagFile();
    if (!flag || !StateFiles::exists(*flag)) return;
    backend_.reloadSystemCursors();
    StateFiles::remove(*flag);
}

}  // namespace remote_input
