// The one channel from the engine to its front end (window or terminal).
#pragma once

#include <cstdint>
#include <string>

namespace fetchwell {

// Message numbers keep the window-message values the engine has always posted.
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_DOWNLOADFINISH = WM_USER + 102;  // wParam 0: file complete and named
inline constexpr uint32_t WM_SETSTATUS = WM_USER + 103;  // wParam 1: workers ready, 0: no mirror
inline constexpr uint32_t WM_ADJUSTURL = WM_USER + 104;  // wParam 0: no missing block left
// The partial file could not be used; detail names the file and the reason.
inline constexpr uint32_t WM_DOWNLOADERROR = WM_USER + 105;

// wParam values of WM_DOWNLOADERROR.
enum TDownloadError : int64_t {
  deOpenPartial = 1,  // opening, creating or validating the partial file failed
  deFinish = 2,       // cutting or renaming the completed file failed
  deStore = 3,        // a block could not be written, again and again
  deFileGone = 4,     // the partial file was removed or replaced under the download
};

// Implementations are thread-safe and never block: engine threads post from anywhere, and the
// sink must outlive every engine thread (hold it by shared_ptr).
class TMessageSink {
 public:
  virtual ~TMessageSink() = default;
  virtual void Post(uint32_t message, int64_t wParam, const std::string& detail) = 0;
  void Post(uint32_t message, int64_t wParam) { Post(message, wParam, std::string()); }
};

}  // namespace fetchwell
