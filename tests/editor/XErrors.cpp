// Kept apart from JUCE's headers: Xlib's macros clash with them.
#ifndef _WIN32
 #include <X11/Xlib.h>
#endif

namespace editortest
{
// Xvfb runs no window manager, so window-manager atoms are missing and
// JUCE's use of them fails when it puts a window on the desktop; Xlib's
// default handler would end the process on such an error. Windows has no
// such errors to ignore.
void ignoreXErrors()
{
#ifndef _WIN32
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
#endif
}
} // namespace editortest
