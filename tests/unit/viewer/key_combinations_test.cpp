/*
 * Tests how viewer action names become remote key taps, and how the menus built from those taps
 * look, for a Mac remote and for any other remote. The describe helper turns an optional tap into
 * one string such as "shift+meta+z", so each expectation is a single text comparison. The first
 * test runs a table of actions through shortcutForAction for both systems. The second test reads
 * the QVariantMap fields of the entries that keysMenuEntries, stickyBadge and clipboardMenuEntries
 * produce.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include "features/session/key_combinations.h"

namespace pellory {
namespace {

using M = RemoteModifier;

// Modifiers are written in the order of kRemoteModifiers, not the order they were set, so the
// table's strings follow that order ("ctrl+shift+escape" puts ctrl before shift). A missing tap
// reads "none".
std::string describe(const std::optional<ShortcutTap>& tap) {
    if (!tap) return "none";
    std::string text;
    for (auto m : kRemoteModifiers) {
        if (tap->modifiers.has(m)) text += modifierName(m).toStdString() + "+";
    }
    return text + tap->key.name.toStdString();
}

// Each row gives the expected tap for a non-Mac remote, then for a Mac remote. The "none" rows
// show that no tap comes from function numbers past 12, a non-numeric fn suffix, sticky or text
// actions, or an unknown name.
TEST(SpecialKeys, EachActionTapsTheShortcutOfTheRemoteSystem) {
    struct Case {
        const char* action;
        const char* other;
        const char* mac;
    };
    const Case cases[] = {
        {"copy", "ctrl+c", "meta+c"},
        {"cut", "ctrl+x", "meta+x"},
        {"paste", "ctrl+v", "meta+v"},
        {"select_all", "ctrl+a", "meta+a"},
        {"undo", "ctrl+z", "meta+z"},
        {"find", "ctrl+f", "meta+f"},
        {"save", "ctrl+s", "meta+s"},
        {"redo", "ctrl+y", "shift+meta+z"},
        {"taskmgr", "ctrl+shift+escape", "alt+meta+escape"},
        {"cad", "ctrl+alt+delete", "ctrl+alt+delete"},
        {"lock", "meta+l", "ctrl+meta+q"},
        {"win", "metaleft", "metaleft"},
        {"alttab", "alt+tab", "meta+tab"},
        {"taskview", "meta+tab", "ctrl+arrowup"},
        {"desktop", "meta+d", "f11"},
        {"run", "meta+r", "meta+space"},
        {"explorer", "meta+e", "meta+e"},
        {"snip", "shift+meta+s", "shift+meta+4"},
        {"close_win", "alt+f4", "meta+q"},
        {"refresh", "f5", "meta+r"},
        {"ctrlesc", "ctrl+escape", "ctrl+escape"},
        {"prtsc", "printscreen", "printscreen"},
        {"esc", "escape", "escape"},
        {"fn:1", "f1", "f1"},
        {"fn:12", "f12", "f12"},
        {"fn:13", "none", "none"},
        {"fn:x", "none", "none"},
        {"sticky:ctrl", "none", "none"},
        {"text", "none", "none"},
        {"paste_local", "none", "none"},
        {"rm -rf", "none", "none"},
    };
    // Streaming the action name makes a failing row name itself.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(shortcutForAction(c.action, false)), c.other) << c.action;
        EXPECT_EQ(describe(shortcutForAction(c.action, true)), c.mac) << c.action;
    }
    // The codes travel with the keys.
    EXPECT_EQ(shortcutForAction("snip", true)->key.code, 0x70021);
    // The codes are checked separately because describe prints only key names.
    EXPECT_EQ(shortcutForAction("cad", false)->key.code, 0x7004C);
}

TEST(SpecialKeys, MenusFollowTheRemoteSystemAndTheStickySet) {
    // Collects each entry's "action" field in menu order.
    const auto actions = [](const QVariantList& entries) {
        QStringList list;
        for (const auto& e : entries) list << e.toMap().value("action").toString();
        return list;
    };
    // Explorer has a tap on both systems in the table above, yet it is listed only in the non-Mac
    // menu.
    EXPECT_TRUE(actions(keysMenuEntries(false, {})).contains("explorer"));
    EXPECT_FALSE(actions(keysMenuEntries(true, {})).contains("explorer"));
    const auto withSticky = keysMenuEntries(false, {M::alt});
    // With only alt sticky, exactly one sticky entry may be checked, and it must be sticky:alt.
    int ticked = 0;
    for (const auto& e : withSticky) {
        const auto m = e.toMap();
        if (m.value("kind") == "sticky" && m.value("checked").toBool()) {
            ++ticked;
            EXPECT_EQ(m.value("action"), "sticky:alt");
        }
    }
    EXPECT_EQ(ticked, 1);
    // The badge has its own name order: shift and ctrl given in that order still read
    // "Ctrl+Shift". An empty set gives an empty string.
    EXPECT_EQ(stickyBadge({M::shift, M::ctrl}), "Ctrl+Shift");
    EXPECT_EQ(stickyBadge({}), "");

    // The fixed indexes pin the clipboard menu's order. Hints use Mac symbols on a Mac remote and
    // spelled-out names otherwise. Entry 8's hint matches the redo tap in the table.
    const auto clip = clipboardMenuEntries(true);
    EXPECT_EQ(clip.at(0).toMap().value("hint"), "⌘C");
    EXPECT_EQ(clip.at(3).toMap().value("hint"), "Sync+⌘V");
    EXPECT_EQ(clip.at(8).toMap().value("hint"), "⇧⌘Z");
    EXPECT_EQ(clipboardMenuEntries(false).at(8).toMap().value("hint"), "Ctrl+Y");
}

}  // namespace
}  // namespace pellory
