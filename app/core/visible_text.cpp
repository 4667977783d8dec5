#include "core/visible_text.h"

#include <QList>

namespace pellory {
namespace {

// What starts a new line in a text item: these become a space in a name.
bool isBreakOrTab(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

QString visibleName(const QString& text) {
    // A lone surrogate comes out of toUcs4() as U+FFFD.
    const QList<uint> decoded = text.toUcs4();
    std::u32string kept;
    kept.reserve(static_cast<std::size_t>(decoded.size()));
    for (const uint code : decoded) {
        const auto c = static_cast<char32_t>(code);
        if (isBreakOrTab(c)) {
            kept.push_back(U' ');
        } else if (!isControl(c) && !isHiddenFormat(c) && !isZeroWidthJoiner(c)) {
            kept.push_back(c);
        }
    }
    return QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size()));
}

}  // namespace pellory
