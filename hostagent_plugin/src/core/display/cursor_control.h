#pragma once

#include "display/display_backend.h"
#include "display/state_files.h"

namespace remote_input {

// Hides the system cursors for a session and puts them back, with a flag
// file (and, where the system needs one, a watchdog process) so that a
// crash never leaves the machine without a cursor.
class CursorControl {
public:
    CursorControl(CursorBackend& backend, const StateFiles& files)
        : backend_(backend), files_(files) {}

    void setCursorVisible(bool visible);
    // While hiding is requested, re-applies it (after display changes).
    void reapplyIfHidden();
    // At registration: a flag left by a crash means the cursors may still
    // be blank.
    void recoverAtStart();

    bool hiddenRequested() const { return hiddenRequested_; }
    bool applied() const { return applied_; }

private:
    void hide();
    void show();

    CursorBackend& backend_;
    const StateFiles& files_;
    bool hiddenRequested_ = false;
    bool applied_ = false;
};

}  // namespace remote_input
