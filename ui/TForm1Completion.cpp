// Completion report and installer launch. Small first forms: the report is not sent yet and
// the installer is not started; only the restart link is offered.
#include "ui/TLinkLabel.h"
#include "ui/uMain.h"

namespace fetchwell {

void TForm1::SendCompletionReport() {}

void TForm1::LaunchInstaller() {
  if (!seams_.FileExists(InstallerPath())) return;
  lblReDownload->setEnabled(true);
}

void TForm1::btnInstallClick() {}

}  // namespace fetchwell
