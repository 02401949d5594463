/*
 * Opens its own connection to the X server, interns a fixed list of window manager atom names
 * through it, and closes it on destruction.
 */
#include "tests/editor/DesktopAtoms.h"

#include <X11/Xlib.h>

namespace orvik::testing
{

DesktopAtoms::DesktopAtoms() : display (XOpenDisplay (nullptr))
{
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                            "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL",
                            "_NET_WM_WINDOW_TYPE_COMBO", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS",
                            "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE" };
    // Without a reachable server the display is null: nothing is interned and connected() returns
    // false.
    if (auto* x = static_cast<Display*> (display))
    {
        // False for only_if_exists makes the server create a missing atom.
        for (const auto* name : names)
            XInternAtom (x, name, False);
        XSync (x, False);
    }
}

DesktopAtoms::~DesktopAtoms()
{
    if (display != nullptr)
        XCloseDisplay (static_cast<Display*> (display));
}

} // namespace orvik::testing
