// Starting the downloaded installer, or bringing its window forward when it already runs.
// The window supplies the hooks; everything else is decided here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/TInstallerCheck.h"

namespace fetchwell {

inline constexpr std::string_view InstallerCheckingText = "Checking the installer...";
inline constexpr std::string_view InstallerDamagedText =
    "The downloaded installer is damaged and was not started.\r\n"
    "Click \"Restart Download\" to download it again.";

struct TLaunchHooks {
  // Enables the "Restart Download" link.
  std::function<void()> EnableReDownload;
  // Finds the window titled title and brings it forward; false when there is none.
  std::function<bool(std::string_view title)> BringForward;
  // Runs check to its end while the window stays responsive (a helper thread and a nested
  // event loop), with statusText shown meanwhile; returns check's verdict.
  std::function<TInstallerVerdict(const std::string& statusText,
                                  const std::function<TInstallerVerdict()>& check)>
      RunCheck;
  // A plain message box.
  std::function<void(const std::string& text)> ShowMessage;
  // Starts the program at path, provided the path still leads to the verified file; false
  // when it could not be started or the file is no longer the one verified.
  std::function<bool(const std::string& path, const TFileIdentity& verified)> Start;
  // Set by the window to stop a check under way (for example when it closes).
  const std::atomic<bool>* Cancel = nullptr;
};

enum class TLaunchOutcome {
  NoInstaller,     // no file at the path: nothing happened
  BroughtForward,  // its window was open already
  Started,
  StartFailed,  // verified, but the system would not start it
  Rejected,     // the check failed: not started, the user was told
  Cancelled,    // the check was cancelled
};

// folderText + "/" + TargetFileName (a folder ending in "/" gives "//", which is harmless).
std::string InstallerPathIn(const std::string& folderText);

// The real hooks for the parts that need no window: X11 window finder and process start.
// EnableReDownload, RunCheck and ShowMessage stay for the window to fill in.
TLaunchHooks SystemLaunchHooks();

// LaunchInstaller (enableReDownload true) and btnInstallClick (false): the installer in
// folderText is found, its window brought forward, or else it is verified with check, made
// executable for its owner and started. A file that fails the check is never started; the
// user gets InstallerDamagedText and the "Restart Download" link.
TLaunchOutcome LaunchInstallerIn(const std::string& folderText, TInstallerCheck& check,
                                 const TLaunchHooks& hooks, bool enableReDownload);

}  // namespace fetchwell
