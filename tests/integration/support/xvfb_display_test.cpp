/*
 * Checks that XvfbDisplay starts an X server of the asked size that a client can open by the name
 * it reports, and that destroying the object stops that server.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "xvfb_display.h"

TEST(XvfbDisplay, StartsAPrivateServerOfTheAskedSizeAndStopsIt) {
    pellory::test::XvfbDisplay::Options options;
    options.width = 800;
    options.height = 600;
    std::string name;
    {
        pellory::test::XvfbDisplay xvfb(options);
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        // The name is copied out so that the server can still be looked up after the scope ends.
        name = xvfb.name();
        Display* dpy = XOpenDisplay(name.c_str());
        ASSERT_NE(dpy, nullptr);
        EXPECT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), 800);
        EXPECT_EQ(DisplayHeight(dpy, DefaultScreen(dpy)), 600);
        XCloseDisplay(dpy);
    }
    // A null display means nothing answers at that name any more.
    EXPECT_EQ(XOpenDisplay(name.c_str()), nullptr) << "server still running after destruction";
}
