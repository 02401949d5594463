#pragma once

namespace orvik::testing
{

// A bare X server has no window manager, so the atoms a desktop interns
// (WM_PROTOCOLS and the EWMH names) do not exist; the framework, which
// installs no X error handler outside an application, then sets a property
// named by atom 0 and Xlib's default handler ends the program. This client
// interns them as a desktop would and stays connected while it lives, so
// the server keeps them. Apart from the framework's headers, whose names
// Xlib's macros would break.
class DesktopAtoms
{
public:
    DesktopAtoms();
    ~DesktopAtoms();
    DesktopAtoms (const DesktopAtoms&) = delete;
    DesktopAtoms& operator= (const DesktopAtoms&) = delete;

    bool connected() const noexcept { return display != nullptr; }

private:
    void* display = nullptr;
};

} // namespace orvik::testing
