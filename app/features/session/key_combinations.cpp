/*
 * Maps the named actions of the session's key menus to the key and modifiers sent to the remote
 * desk, and builds those menus as lists of maps for QML. Most shortcuts depend on the remote's
 * platform: for a mac remote, Meta takes the place of Ctrl or the Windows key. keysMenuEntries and
 * clipboardMenuEntries use the action names that shortcutForAction understands. They also use a
 * few it returns nothing for: text, paste_local, sync_clip and the sticky ones. stickyBadge gives
 * the label for the sticky modifiers currently held.
 */
#include "features/session/key_combinations.h"

#include <QVariantMap>

#include <utility>

namespace pellory {

namespace {

using M = RemoteModifier;

// Every menu row carries a kind field; a plain item holds a label, a hint text shown beside it and
// the action name.
QVariantMap item(const QString& label, const QString& hint, const QString& action) {
    return {{"kind", "item"}, {"label", label}, {"hint", hint}, {"action", action}};
}
QVariantMap divider() { return {{"kind", "divider"}}; }

}  // namespace

RemoteModifier primaryShortcutModifier(bool remoteIsMac) { return remoteIsMac ? M::meta : M::ctrl; }

// The Ctrl label carries its own plus sign so callers can append a letter directly, giving Ctrl+C
// but ⌘C.
QString primaryModifierLabel(bool remoteIsMac) {
    return remoteIsMac ? QStringLiteral("⌘") : QStringLiteral("Ctrl+");
}

std::optional<ShortcutTap> shortcutForAction(const QString& action, bool mac) {
    const ModifierSet primary{primaryShortcutModifier(mac)};
    const auto letter = [](const char* c) { return RemoteKey::letter(QString::fromLatin1(c)); };
    // fn:N gives function key N with no modifiers; fn:0, fn:13 or a non-number such as fn:x gives
    // nothing.
    if (action.startsWith(QLatin1String("fn:"))) {
        bool ok = false;
        const int n = action.mid(3).toInt(&ok);
        if (!ok || n < 1 || n > 12) return std::nullopt;
        return ShortcutTap{RemoteKey::function(n), {}};
    }
    // These seven actions are the primary modifier plus one letter: copy becomes Meta+C on a mac
    // remote and Ctrl+C elsewhere.
    static const std::pair<const char*, const char*> kPrimaryLetters[] = {
        {"copy", "c"}, {"cut", "x"},  {"paste", "v"}, {"select_all", "a"},
        {"undo", "z"}, {"find", "f"}, {"save", "s"}};
    for (const auto& [name, key] : kPrimaryLetters) {
        if (action == QLatin1String(name)) return ShortcutTap{letter(key), primary};
    }
    // Redo is not in the letter table because it differs in shape: Shift+Meta+Z on mac, Ctrl+Y
    // elsewhere.
    if (action == "redo") {
        return mac ? ShortcutTap{letter("z"), {M::meta, M::shift}}
                   : ShortcutTap{letter("y"), {M::ctrl}};
    }
    if (action == "taskmgr") {
        return mac ? ShortcutTap{RemoteKey::escape(), {M::meta, M::alt}}
                   : ShortcutTap{RemoteKey::escape(), {M::ctrl, M::shift}};
    }
    // cad sends Ctrl+Alt+Del whatever the remote's platform.
    if (action == "cad") return ShortcutTap{RemoteKey::del(), {M::ctrl, M::alt}};
    if (action == "lock") {
        return mac ? ShortcutTap{letter("q"), {M::ctrl, M::meta}}
                   : ShortcutTap{letter("l"), {M::meta}};
    }
    // win taps the Meta key alone, with no modifiers.
    if (action == "win") return ShortcutTap{RemoteKey::meta(), {}};
    if (action == "alttab") {
        return ShortcutTap{RemoteKey::tab(), {mac ? M::meta : M::alt}};
    }
    if (action == "taskview") {
        return mac ? ShortcutTap{RemoteKey::arrowUp(), {M::ctrl}}
                   : ShortcutTap{RemoteKey::tab(), {M::meta}};
    }
    if (action == "desktop") {
        return mac ? ShortcutTap{RemoteKey::function(11), {}} : ShortcutTap{letter("d"), {M::meta}};
    }
    if (action == "run") {
        return mac ? ShortcutTap{RemoteKey::space(), {M::meta}}
                   : ShortcutTap{letter("r"), {M::meta}};
    }
    if (action == "explorer") return ShortcutTap{letter("e"), {M::meta}};
    if (action == "snip") {
        return mac ? ShortcutTap{RemoteKey::digit4(), {M::meta, M::shift}}
                   : ShortcutTap{letter("s"), {M::meta, M::shift}};
    }
    if (action == "close_win") {
        return mac ? ShortcutTap{letter("q"), {M::meta}}
                   : ShortcutTap{RemoteKey::function(4), {M::alt}};
    }
    if (action == "refresh") {
        return mac ? ShortcutTap{letter("r"), {M::meta}} : ShortcutTap{RemoteKey::function(5), {}};
    }
    if (action == "ctrlesc") return ShortcutTap{RemoteKey::escape(), {M::ctrl}};
    if (action == "prtsc") return ShortcutTap{RemoteKey::printScreen(), {}};
    if (action == "esc") return ShortcutTap{RemoteKey::escape(), {}};
    // Any other name, including those the menus handle elsewhere such as text or sticky ones,
    // yields nothing.
    return std::nullopt;
}

// Builds the key menu from top to bottom: clipboard chips, system shortcuts, a row of F1 to F12
// chips, one sticky toggle per remote modifier, then Send text; File Explorer appears only for a
// non-mac remote.
QVariantList keysMenuEntries(bool mac, ModifierSet sticky) {
    QVariantList entries;
    QVariantList chips;
    static const std::pair<const char*, const char*> kChips[] = {{"Copy", "copy"},
                                                                 {"Cut", "cut"},
                                                                 {"Paste", "paste"},
                                                                 {"All", "select_all"},
                                                                 {"Undo", "undo"}};
    for (const auto& [label, action] : kChips) {
        chips.push_back(QVariantMap{{"label", label}, {"action", action}});
    }
    entries.push_back(QVariantMap{{"kind", "chips"}, {"chips", chips}});
    entries.push_back(divider());
    // Hint strings are display text only and must be kept in step by hand with the taps
    // shortcutForAction returns for the same action.
    entries.push_back(
        item(mac ? "Force Quit" : "Task Manager", mac ? "⌥⌘Esc" : "Ctrl+⇧+Esc", "taskmgr"));
    entries.push_back(item("Security Options", "Ctrl+Alt+Del", "cad"));
    entries.push_back(item("Lock Screen", mac ? "⌃⌘Q" : "Win+L", "lock"));
    entries.push_back(item("Switch App", mac ? "⌘Tab" : "Alt+Tab", "alttab"));
    entries.push_back(
        item(mac ? "Mission Control" : "Task View", mac ? "⌃↑" : "Win+Tab", "taskview"));
    entries.push_back(item("Show Desktop", mac ? "F11" : "Win+D", "desktop"));
    entries.push_back(
        item(mac ? "Spotlight Search" : "Run Dialog", mac ? "⌘Space" : "Win+R", "run"));
    if (!mac) entries.push_back(item("File Explorer", "Win+E", "explorer"));
    entries.push_back(item("Screenshot / Snip", mac ? "⇧⌘4" : "Win+⇧+S", "snip"));
    entries.push_back(item("Close Window", mac ? "⌘Q" : "Alt+F4", "close_win"));
    entries.push_back(item("Refresh", mac ? "⌘R" : "F5", "refresh"));
    entries.push_back(item("Start / Super Key", "Win/Cmd", "win"));
    entries.push_back(item("Print Screen", "PrtSc", "prtsc"));
    entries.push_back(item("Escape", "Esc", "esc"));
    entries.push_back(divider());
    QVariantList fkeys;
    for (int n = 1; n <= 12; ++n) {
        fkeys.push_back(QVariantMap{{"label", QStringLiteral("F%1").arg(n)},
                                    {"action", QStringLiteral("fn:%1").arg(n)}});
    }
    entries.push_back(QVariantMap{{"kind", "fkeys"}, {"chips", fkeys}});
    entries.push_back(divider());
    // One entry per modifier in kRemoteModifiers order; checked shows whether sticky currently
    // holds that modifier.
    for (auto m : kRemoteModifiers) {
        entries.push_back(QVariantMap{{"kind", "sticky"},
                                      {"label", QStringLiteral("Sticky %1").arg(modifierLabel(m))},
                                      {"action", QStringLiteral("sticky:%1").arg(modifierName(m))},
                                      {"checked", sticky.has(m)}});
    }
    entries.push_back(divider());
    entries.push_back(item("Send text…", "", "text"));
    return entries;
}

// Most hints are built from the primary label, giving Ctrl+C or ⌘C; Redo and the two sync entries
// carry their own text.
QVariantList clipboardMenuEntries(bool mac) {
    const QString p = primaryModifierLabel(mac);
    return {item("Copy", p + "C", "copy"),
            item("Cut", p + "X", "cut"),
            item("Paste", p + "V", "paste"),
            item("Sync & Paste Local Clipboard", "Sync+" + p + "V", "paste_local"),
            item("Push Local Clipboard Only", "Sync", "sync_clip"),
            divider(),
            item("Select All", p + "A", "select_all"),
            item("Undo", p + "Z", "undo"),
            item("Redo", mac ? "⇧⌘Z" : "Ctrl+Y", "redo"),
            item("Find", p + "F", "find"),
            item("Save", p + "S", "save")};
}

// Labels in kRemoteModifiers order joined by plus signs; with no sticky modifier held the result
// is an empty string.
QString stickyBadge(ModifierSet sticky) {
    QStringList labels;
    for (auto m : kRemoteModifiers) {
        if (sticky.has(m)) labels << modifierLabel(m);
    }
    return labels.join(QLatin1Char('+'));
}

}  // namespace pellory
