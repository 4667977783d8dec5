/*
 * Backs TextClipboard with Qt's application clipboard, through a single instance created on first
 * use.
 */
#include "services/session/text_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace pellory {

namespace {
class QtTextClipboard final : public TextClipboard {
public:
    QString text() const override {
        auto* clipboard = QGuiApplication::clipboard();
        // When Qt gives no clipboard, reading yields an empty text and writing does nothing.
        return clipboard ? clipboard->text() : QString();
    }
    void setText(const QString& text) override {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    }
};
}  // namespace

TextClipboard& applicationClipboard() {
    // Process-wide like the clipboard it stands for.
    static QtTextClipboard clipboard;
    return clipboard;
}

}  // namespace pellory
