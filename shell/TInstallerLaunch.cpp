/*
 * Takes the installer in a folder from the existence check through the window lookup, verification
 * and start, calling the window's hooks where they are set. A missing BringForward skips the
 * lookup. A missing RunCheck runs the check on the calling thread, and a missing Start counts as
 * StartFailed.
 */
#include "shell/TInstallerLaunch.h"

#include "platform/TFileSystem.h"
#include "platform/TProcess.h"
#include "platform/TWindowFinder.h"

namespace fetchwell {

std::string InstallerPathIn(const std::string& folderText) {
  return folderText + "/" + std::string(TargetFileName);
}

TLaunchHooks SystemLaunchHooks() {
  TLaunchHooks hooks;
  hooks.BringForward = [](std::string_view title) { return BringWindowForward(title); };
  hooks.Start = [](const std::string& path, const TFileIdentity& verified) {
    return StartDetachedProcess(path, nullptr, &verified);
  };
  return hooks;
}

TLaunchOutcome LaunchInstallerIn(const std::string& folderText, TInstallerCheck& check,
                                 const TLaunchHooks& hooks, bool enableReDownload) {
  const std::string path = InstallerPathIn(folderText);
  if (!FileExists(path)) return TLaunchOutcome::NoInstaller;
  // This runs before the lookup, so the link is enabled even when the installer's window is only
  // brought forward.
  if (enableReDownload && hooks.EnableReDownload) hooks.EnableReDownload();
  if (hooks.BringForward && hooks.BringForward(InstallerWindowTitle)) {
    return TLaunchOutcome::BroughtForward;
  }

  TFileIdentity verified;
  // verified is captured by reference and filled by Verify on whichever thread RunCheck uses, then
  // passed to Start below.
  const auto verify = [&] { return check.Verify(path, hooks.Cancel, &verified); };
  const TInstallerVerdict verdict =
      hooks.RunCheck ? hooks.RunCheck(std::string(InstallerCheckingText), verify) : verify();
  if (verdict == TInstallerVerdict::Cancelled) return TLaunchOutcome::Cancelled;
  if (verdict != TInstallerVerdict::Verified) {
    if (hooks.EnableReDownload) hooks.EnableReDownload();
    if (hooks.ShowMessage) hooks.ShowMessage(std::string(InstallerDamagedText));
    return TLaunchOutcome::Rejected;
  }
  // Changing the mode leaves the identity (inode, size, modification time) as it was.
  if (!MakeOwnerExecutable(path) || !hooks.Start || !hooks.Start(path, verified)) {
    return TLaunchOutcome::StartFailed;
  }
  return TLaunchOutcome::Started;
}

}  // namespace fetchwell
