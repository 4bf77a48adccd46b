// Start-up search for the target folder, the finished look and the Browse action. The
// decision itself is the locator's; the window only carries it out.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>

#include "engine/uConsts.h"
#include "shell/TTargetLocator.h"
#include "ui/uFolder.h"
#include "ui/uMain.h"

namespace fetchwell {
namespace {

QStringList ToQStringList(const std::vector<std::string>& items) {
  QStringList list;
  for (const std::string& item : items)
    list.append(QString::fromStdString(item));
  return list;
}

}  // namespace

void TForm1::LocateTarget(uint8_t mode) {
  TLocateInput input;
  if (mode == 0) {
    // The hidden drive list is refreshed at every search, so a newly mounted disk counts.
    if (seams_.DriveList) input.Drives = seams_.DriveList();
    DriveComboBox1->clear();
    DriveComboBox1->addItems(ToQStringList(input.Drives));
  }
  input.Mode = mode;
  input.RecordPath = seams_.RecordPath;
  input.EditText = FolderText();
  input.NowStamp = NowStamp();
  input.DiskFree = seams_.GetDiskFree;
  input.FileExists = seams_.FileExists;
  input.DirectoryExists = seams_.DirectoryExists;
  input.RecoverFinish = seams_.RecoverFinish;
  const TLocateDecision decision = fetchwell::LocateTarget(input);

  if (decision.Stats) {
    state_.ElapsedSeconds = decision.Stats->ElapsedSeconds;
    state_.RunCount = decision.Stats->RunCount;
    state_.StartStamp = decision.Stats->StartStamp;
  }
  SetFolderText(decision.EditText);

  switch (decision.Action) {
    case TLocateAction::ShowFinished:
      ShowFinished();
      return;
    case TLocateAction::ResumeDownload:
      btnStartClick();
      return;
    case TLocateAction::AskSaveTo: {
      const TDownloadState before = state_.DownloadState;
      const bool yes = seams_.Dialogs->AskYesNo(
          "Save to", QString::fromStdString(SaveToQuestion(decision.EditText)), true);
      if (state_.DownloadState != before) return;  // something else ran while it was open
      if (yes) {
        btnStartClick();
        return;
      }
      break;
    }
    case TLocateAction::OpenChooser:
      break;
  }
  SetUnlockedLook();
  btnLoadClick();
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

void TForm1::btnLoadClick() {
  if (Form2 != nullptr) Form2->exec();  // the chooser hands its folder over itself
}

TFolderHost TForm1::FolderHost() {
  TFolderHost host;
  host.SetTargetFolder = [this](const std::string& folder) { SetFolderText(folder); };
  host.RunDownloadAction = [this] { btnStartClick(); };
  host.FormatSize = [this](int64_t bytes) { return FormatSize(bytes); };
  host.DiskFree = seams_.GetDiskFree;
  host.Dialogs = seams_.Dialogs.get();
  return host;
}

}  // namespace fetchwell
