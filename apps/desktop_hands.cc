/*
 * Drives a desktop program from outside by sending synthetic mouse and keyboard input to an X
 * server. Find searches the window tree by title and returns a window's id, size and position on
 * the root window; Focus takes that result, while Click and Drag take root coordinates. Type and
 * Press name no window, so the keys go wherever the input focus is, and Focus normally comes
 * first. All share one display connection, and if it could not be opened, they do nothing and Find
 * returns no result.
 */
#include "desktop_hands_test.h"

// After every other include: Xlib's macros (None, Status, True) would clash.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qm::servetest {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

std::string titleOf(Display* d, ::Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False), netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so up to 4096 bytes are read. A property of another type
  // yields no items, which leads to the older WM_NAME below.
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

void keyTap(Display* d, KeySym sym, bool control) {
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), code = XKeysymToKeycode(d, sym);
  // Zero means that the keyboard map has no key for this symbol; the tap is dropped.
  if (code == 0) return;
  // Control goes down first and comes up last, so that both events of the key fall within it.
  if (control) XTestFakeKeyEvent(d, ctrl, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (control) XTestFakeKeyEvent(d, ctrl, False, 0);
  XSync(d, False);
}

// A window the program closes while it is being looked at answers BadWindow;
// Xlib's default handler would end the test process and orphan the program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

DesktopHands::DesktopHands(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // The handler applies to the whole process, not just this connection.
  XSetErrorHandler(ignoreXError);
}

DesktopHands::~DesktopHands() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<DesktopHands::Found> DesktopHands::Find(std::string_view title) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  const ::Window root = DefaultRootWindow(d);
  std::optional<Found> hit;
  std::function<void(::Window, int)> walk = [&](::Window w, int depth) {
    // The root is depth 0. Going deeper than its children matters because window managers often
    // put a program's window inside a frame of their own.
    if (hit || depth > 3) return;
    XWindowAttributes a{};
    if (w != root && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable &&
        titleOf(d, w).find(title) != std::string::npos) {
      int x = 0, y = 0;
      ::Window child = 0;
      // The attributes give a position relative to the parent, so the window's own corner is
      // translated to the root.
      XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
      hit = Found{static_cast<uint64_t>(w), x, y, a.width, a.height};
      return;
    }
    ::Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &kids, &n)) return;
    for (unsigned int i = 0; i < n; ++i) walk(kids[i], depth + 1);
    if (kids) XFree(kids);
  };
  walk(root, 0);
  return hit;
}

void DesktopHands::Focus(const Found& w) {
  if (!display_) return;
  XSetInputFocus(dpy(display_), static_cast<::Window>(w.id), RevertToPointerRoot, CurrentTime);
  XSync(dpy(display_), False);
}

void DesktopHands::Click(int x, int y) {
  if (!display_) return;
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
}

void DesktopHands::Drag(int x, int y, int dx, int dy) {
  if (!display_) return;
  Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XSync(d, False);
  // The press reaches the page, whose answer starts the move, before the pointer goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  constexpr int kSteps = 20;
  for (int i = 1; i <= kSteps; ++i) {
    // Multiplying before dividing makes the last step land exactly: for dx 50 the first offset is
    // 2 and the twentieth 50.
    XTestFakeMotionEvent(d, -1, x + dx * i / kSteps, y + dy * i / kSteps, 0);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
}

void DesktopHands::Type(std::string_view text) {
  if (!display_) return;
  // Latin-1 keysyms are the characters' own codes.
  for (char c : text) keyTap(dpy(display_), static_cast<KeySym>(static_cast<unsigned char>(c)), false);
}

// Here key is an X key name such as Return, not text to type.
void DesktopHands::Press(const char* key, bool control) {
  if (!display_) return;
  keyTap(dpy(display_), XStringToKeysym(key), control);
}

}  // namespace qm::servetest
