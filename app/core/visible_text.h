#pragma once

#include <QString>

#include "core/unicode_text.h"

namespace pellory {

// A peer's name or platform made fit to show: control, bidirectional and
// zero-width characters (the joiners too: in a name they only make two
// names that look alike differ) are removed; line and paragraph breaks and
// tabs become a space, so a name stays on its line. Markup is left as it is:
// screens show such text as plain text.
QString visibleName(const QString& text);

}  // namespace pellory
