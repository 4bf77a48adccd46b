/*
 * Walks the X window tree from the root to find a window with an exactly matching title, then
 * maps, raises and focuses it and asks the window manager to activate it. Find and BringForward
 * each keep a TIgnoreXErrors alive while they run, so errors from windows that vanish mid-walk are
 * dropped. Search checks every child at one level before descending into any of them, and HasTitle
 * prefers the UTF-8 name over the legacy one. BringWindowForward opens its own display connection
 * for one lookup, and that connection closes when the finder goes out of scope.
 */
#include "platform/TWindowFinder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fetchwell {

namespace {

// Clients are at most a frame or two below the root.
constexpr int SearchDepth = 3;

int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

// Installs the ignoring handler for the life of the object and puts the previous one back,
// after the queued requests have been answered, so other X users in the process keep theirs.
class TIgnoreXErrors {
 public:
  explicit TIgnoreXErrors(Display* display)
      : display_(display), previous_(XSetErrorHandler(IgnoreXError)) {}
  ~TIgnoreXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  TIgnoreXErrors(const TIgnoreXErrors&) = delete;
  TIgnoreXErrors& operator=(const TIgnoreXErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler previous_;
};

bool ReadUtf8Name(Display* display, Window window, std::string& name) {
  const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, bytesAfter = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so 1024 asks for at most 4096 bytes and a longer title
  // is cut there. With format 8, count comes back in bytes.
  const int status = XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8String,
                                        &actualType, &actualFormat, &count, &bytesAfter, &data);
  // Success alone does not show that the property exists with the requested type, so the type and
  // format are checked as well. Data is freed whenever Xlib returned some.
  const bool found =
      status == Success && data != nullptr && actualType == utf8String && actualFormat == 8;
  if (found) name.assign(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  return found;
}

bool ReadWmName(Display* display, Window window, std::string& name) {
  char* text = nullptr;
  // XFetchName returns 0 when the window has no WM_NAME.
  if (XFetchName(display, window, &text) == 0 || text == nullptr) return false;
  name = text;
  XFree(text);
  return true;
}

}  // namespace

TWindowFinder::TWindowFinder(const char* displayName) : display_(XOpenDisplay(displayName)) {}

TWindowFinder::~TWindowFinder() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

TWindowFinder::TWindowId TWindowFinder::Find(std::string_view title) {
  if (display_ == nullptr) return 0;
  TIgnoreXErrors ignore(display_);
  return Search(DefaultRootWindow(display_), title, SearchDepth);
}

TWindowFinder::TWindowId TWindowFinder::Search(TWindowId window, std::string_view title,
                                               int depthLeft) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // A window destroyed since it was listed makes XQueryTree fail, and that branch then counts as
  // having no match.
  if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return 0;
  TWindowId found = 0;
  // Every child at this level is checked before any subtree is searched, so a matching window
  // nearer the root wins.
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    if (HasTitle(children[i], title)) found = children[i];
  }
  // With SearchDepth 3, Find checks the root's children, their children and one level below that.
  // Once depthLeft reaches 1 there is no further descent.
  for (unsigned int i = 0; i < count && found == 0 && depthLeft > 1; ++i) {
    found = Search(children[i], title, depthLeft - 1);
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool TWindowFinder::HasTitle(TWindowId window, std::string_view title) {
  std::string name;
  // When _NET_WM_NAME is present its value alone decides, even if WM_NAME would match.
  if (ReadUtf8Name(display_, window, name)) return name == title;
  return ReadWmName(display_, window, name) && name == title;
}

void TWindowFinder::BringForward(TWindowId window) {
  if (display_ == nullptr || window == 0) return;
  TIgnoreXErrors ignore(display_);
  XMapRaised(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);

  XEvent activate{};
  activate.xclient.type = ClientMessage;
  activate.xclient.window = window;
  activate.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  activate.xclient.format = 32;
  activate.xclient.data.l[0] = 1;  // a request from an application
  activate.xclient.data.l[1] = CurrentTime;
  // The message is sent to the root with the substructure masks, which is where a window manager
  // following the extended hints listens for it.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &activate);
  // Nothing here waits for a reply, so XFlush sends the requests out; the guard's XSync then runs
  // before the previous handler returns.
  XFlush(display_);
}

bool BringWindowForward(std::string_view title) {
  // Default construction opens $DISPLAY. With no display Find returns 0, so this returns false.
  TWindowFinder finder;
  const TWindowFinder::TWindowId window = finder.Find(title);
  if (window == 0) return false;
  finder.BringForward(window);
  return true;
}

}  // namespace fetchwell
