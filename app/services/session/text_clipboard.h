#pragma once

#include <QString>

namespace pellory {

// Plain-text access to the system clipboard: the host puts the client's
// clipboard text there, the client reads its own to push it to the host.
class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    virtual QString text() const = 0;
    virtual void setText(const QString& text) = 0;
};

// The application's clipboard (QGuiApplication::clipboard()).
TextClipboard& applicationClipboard();

}  // namespace pellory
