// Kept apart from JUCE's headers: Xlib's macros clash with them.
#include <X11/Xlib.h>

namespace editortest
{
// Xvfb runs no window manager, so window-manager atoms are missing and
// JUCE's use of them fails when it puts a window on the desktop; Xlib's
// default handler would end the process on such an error.
void ignoreXErrors()
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}
} // namespace editortest
