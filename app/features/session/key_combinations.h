#pragma once

#include <QString>
#include <QVariantList>

#include <optional>

#include "features/session/remote_keyboard.h"

namespace pellory {

// A shortcut tap: the key and the modifiers held around it.
struct ShortcutTap {
    RemoteKey key;
    ModifierSet modifiers;
    bool operator==(const ShortcutTap&) const = default;
};

// The tap behind a shortcut action of the keys, clipboard and bottom-bar
// menus ("copy", "cad", "fn:5", …), adapted to the remote's system; none for
// actions that are not a plain tap ("sticky:…", "text", "sync_clip",
// "paste_local") and for unknown ones.
std::optional<ShortcutTap> shortcutForAction(const QString& action, bool remoteIsMac);

// The primary shortcut modifier: meta (Command) on a macOS remote, else Ctrl.
RemoteModifier primaryShortcutModifier(bool remoteIsMac);
QString primaryModifierLabel(bool remoteIsMac);  // "⌘" or "Ctrl+"

// Menu entries for the view, each a map with "kind" ("item", "divider",
// "chips", "fkeys", "sticky"), "label", "hint", "action" and for chips a
// list "chips" of {label, action}.
QVariantList keysMenuEntries(bool remoteIsMac, ModifierSet sticky);
QVariantList clipboardMenuEntries(bool remoteIsMac);

// The badge of the keys menu: the sticky modifiers' labels joined by "+".
QString stickyBadge(ModifierSet sticky);

}  // namespace pellory
