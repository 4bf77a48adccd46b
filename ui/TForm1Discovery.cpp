// Start-up search for the target folder, the finished look and the Browse action.
// Small first forms: the full search over the record and the drives, and the folder chooser,
// replace them.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "engine/uConsts.h"
#include "ui/uMain.h"

namespace fetchwell {

void TForm1::LocateTarget(uint8_t mode) {
  if (mode != 0) {
    ShowFinished();
    return;
  }
  const std::optional<std::string> folder = LoadRecord();
  if (folder && !folder->empty() && seams_.DirectoryExists(*folder)) {
    LabeledEdit1->setText(QString::fromStdString(*folder));
  }
  SetUnlockedLook();
}

void TForm1::ShowFinished() {
  state_.DownloadState = dsFinished;
  btnStart->setText("Install");
  LabeledEdit1->setEnabled(false);
  btnLoad->setEnabled(false);
  ProgressBar11->setValue(ProgressBar11->maximum());
  lbPercent->setText("100%");
  lbSize->setText(SizeOfTotal(TargetFileSize));
  btnStart->setEnabled(true);
  LaunchInstaller();
}

void TForm1::btnLoadClick() {}

}  // namespace fetchwell
