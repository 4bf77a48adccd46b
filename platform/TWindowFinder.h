// Finding a top-level X11 window by its exact title and bringing it forward.
#pragma once

#include <string>
#include <string_view>

struct _XDisplay;  // Xlib's Display

namespace fetchwell {

// One connection to an X display. Without a display nothing is ever found. X errors (a
// window vanishing mid-walk, a focus request for an unmapped window) are ignored. Use from
// one thread at a time.
class TWindowFinder {
 public:
  using TWindowId = unsigned long;  // an X11 Window

  // displayName null means $DISPLAY.
  explicit TWindowFinder(const char* displayName = nullptr);
  ~TWindowFinder();
  TWindowFinder(const TWindowFinder&) = delete;
  TWindowFinder& operator=(const TWindowFinder&) = delete;

  bool HasDisplay() const { return display_ != nullptr; }

  // The first window, from the root a few levels down (window managers put clients inside
  // frames), whose _NET_WM_NAME or else WM_NAME is exactly title; 0 when there is none.
  TWindowId Find(std::string_view title);

  // Maps and raises the window, gives it the input focus and asks the window manager to
  // activate it.
  void BringForward(TWindowId window);

 private:
  TWindowId Search(TWindowId window, std::string_view title, int depthLeft);
  bool HasTitle(TWindowId window, std::string_view title);

  ::_XDisplay* display_ = nullptr;
};

// Finds the window titled title on $DISPLAY and brings it forward; false when there is none.
bool BringWindowForward(std::string_view title);

}  // namespace fetchwell
