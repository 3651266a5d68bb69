// Hosts and JUCE's own applications ignore X errors; a test program must say so itself, or Xlib
// ends it at the first harmless one (a window property asked of a display that has no window
// manager, as under xvfb-run). Kept apart: Xlib's macros clash with GoogleTest's names.

#include <X11/Xlib.h>

namespace PMTest
{
void ignoreXErrors()
{
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}
} // namespace PMTest
