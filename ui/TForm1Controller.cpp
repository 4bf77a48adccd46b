// The download state machine: the action button, the engine's messages, the start-up timer
// with the "Connecting" animation, the restart link and the close handler.
//
// Three places let other events run inside a handler (the progress refresh, the start of a
// download and the blocking completion report); each handler checks DownloadState again
// after such a nested loop, and after every modal box, before it goes on.
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "engine/uConsts.h"
#include "shell/TInstallerLaunch.h"
#include "shell/TTargetLocator.h"
#include "ui/TLinkLabel.h"
#include "ui/TWindowSink.h"
#include "ui/uMain.h"

namespace fetchwell {
namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "Connecting" and a six-character tail of (phase - 1) dots padded with blanks.
QString ConnectingCaption(uint8_t phase) {
  const int dots = phase - 1;
  return "Connecting" + QString(dots, '.') + QString(6 - dots, ' ');
}

bool IsBusy(TDownloadState state) {
  return state == dsConnecting || state == dsDownloading || state == dsPaused;
}

}  // namespace

std::string TForm1::TargetFolder() const {
  // Blanks and control characters are single bytes below 0x21 in UTF-8 and in any other
  // bytes a name may hold, so trimming bytes trims what the user sees.
  const std::string folder = FolderText();
  size_t first = 0;
  size_t last = folder.size();
  while (first < last && static_cast<unsigned char>(folder[first]) <= ' ')
    ++first;
  while (last > first && static_cast<unsigned char>(folder[last - 1]) <= ' ')
    --last;
  return folder.substr(first, last - first);
}

void TForm1::SetFolderText(const std::string& folderBytes) {
  folderBytes_ = folderBytes;
  folderShown_ = FromUtf8(folderBytes);
  LabeledEdit1->setText(folderShown_);
}

std::string TForm1::FolderText() const {
  const QString text = LabeledEdit1->text();
  if (text == folderShown_) return folderBytes_;
  return text.toUtf8().toStdString();
}

std::string TForm1::NowStamp() const {
  return LocalTimeStamp(seams_.Now ? seams_.Now() : 0);
}

void TForm1::Inform(const QString& title, const QString& text) {
  if (seams_.Dialogs) seams_.Dialogs->Information(title, text);
}

void TForm1::btnStartClick() {
  switch (state_.DownloadState) {
    case dsIdle:
    case dsConnecting:
      StartBranch();
      break;
    case dsPaused:
      ContinueDownload();
      break;
    case dsDownloading:
      PauseDownload();
      break;
    case dsFinished:
      LaunchInstaller();
      break;
  }
}

void TForm1::StartBranch() {
  state_.TickPhase = 1;
  const std::string folder = TargetFolder();
  if (!seams_.DirectoryExists(folder)) {
    seams_.ForceFolders(folder);
    if (!seams_.DirectoryExists(folder)) {
      Inform(FromUtf8(AppTitle), "The directory does not exist.");
      return;
    }
  }
  const std::string target = folder + "/" + std::string(TargetFileName);
  if (seams_.FileExists(target)) {
    LocateTarget(2);
    return;
  }
  const std::string partial = target + std::string(PartialSuffix);
  if (!seams_.FileExists(partial) && seams_.GetDiskFree(partial) < TargetFileSize) {
    Inform(FromUtf8(AppTitle), "Not enough space in target disc.");
    return;
  }
  lbinfo->setText("Connecting");
  const TDownloadState before = state_.DownloadState;
  QCoreApplication::processEvents();           // lets pending painting through
  if (state_.DownloadState != before) return;  // another start or a close got in first
  if (StartManager(partial)) {
    state_.DownloadState = dsConnecting;
    SetLockedLook();
    ShowStatusPanel(true);
    Timer2->start();
  } else {
    // The state keeps its value; no message, as an error of the manager's creation.
    SetUnlockedLook();
    ShowStatusPanel(false);
    Timer2->stop();
  }
}

bool TForm1::StartManager(const std::string& partialPath) {
  if (!seams_.DownloadFactory) return false;
  const uint64_t generation = generation_ + 1;
  auto sink = std::make_shared<TWindowSink>(
      this, [this, generation](uint32_t message, int64_t wParam, const std::string& detail) {
        HandleEngineMessage(generation, message, wParam, detail);
      });
  try {
    auto manager = seams_.DownloadFactory(sink, partialPath);
    if (!manager) return false;
    sinks_.push_back(sink);
    generation_ = generation;
    // The attempt this one replaces ends for good: a probe still running must not open the
    // partial file behind the new one's back (the new one waits for the file to be free).
    if (state_.DownloadManager) state_.DownloadManager->Terminate();
    state_.DownloadManager = std::move(manager);
    return true;
  } catch (...) {
    sink->Detach();
    return false;
  }
}

void TForm1::HandleEngineMessage(uint64_t generation, uint32_t message, int64_t wParam,
                                 const std::string& detail) {
  // A manager replaced by a newer start is left alone and no longer steers the window.
  if (generation != generation_) return;
  switch (message) {
    case WM_SETSTATUS:
      SetStatus(wParam);
      break;
    case WM_DOWNLOADFINISH:
      DownLoadFinish();
      break;
    case WM_ADJUSTURL:
      AdjustUrl();
      break;
    case WM_DOWNLOADERROR:
      DownloadError(detail);
      break;
    default:
      break;
  }
}

void TForm1::ContinueDownload() {
  state_.TickPhase = 1;
  state_.DownloadManager->ResumeAll();
  btnStart->setText("Pause");
  Timer1->start();
  state_.DownloadState = dsDownloading;
}

void TForm1::PauseDownload() {
  state_.DownloadManager->PauseAll();
  btnStart->setText("Continue");
  Timer1->stop();
  lbSpeeds->setText("0 K/S");
  state_.DownloadState = dsPaused;
}

void TForm1::ReturnToIdle() {
  const bool hadWorkers = state_.DownloadState == dsDownloading || state_.DownloadState == dsPaused;
  state_.DownloadState = dsIdle;
  Timer1->stop();
  Timer2->stop();
  if (hadWorkers) btnStart->setText("Download");
  SetUnlockedLook();
}

void TForm1::SetStatus(int64_t wParam) {
  if (wParam != 1) {
    if (!IsBusy(state_.DownloadState)) return;
    ReturnToIdle();
    lbinfo->setText("Connection failed!");
    ShowStatusPanel(true);
    return;
  }
  if (state_.DownloadState != dsConnecting) return;
  state_.ReceivedBytes = state_.DownloadManager->GetReceived();
  ShowProgress();
  if (state_.DownloadState != dsConnecting) return;  // changed while events ran
  Timer2->stop();
  Timer1->start();
  state_.TickPhase = 1;
  btnStart->setEnabled(true);
  ShowStatusPanel(false);
  btnStart->setText("Pause");
  state_.DownloadState = dsDownloading;

  SaveRecordValue("path", TargetFolder());
  if (QString::fromStdString(state_.StartStamp).trimmed().isEmpty()) {
    state_.StartStamp = NowStamp();
  }
  if (state_.ReceivedBytes == 0) {
    state_.RunCount = 1;
    state_.ElapsedSeconds = 0;
    state_.StartStamp = NowStamp();
  } else {
    ++state_.RunCount;
  }
  SaveRecordValue("start", state_.StartStamp);
  SaveRecordValue("times", std::to_string(state_.RunCount));
  if (state_.DownloadState != dsDownloading) return;  // a record box may have run events
  state_.DownloadManager->ResumeAll();  // the workers start only after the record is written
}

void TForm1::ShowFinishedTexts() {
  lbSize->setText(SizeOfTotal(TargetFileSize));
  ProgressBar11->setValue(ProgressBar11->maximum());
  lbPercent->setText("100% ");
  setWindowTitle("100% " + FromUtf8(AppTitle));
  lbSpeeds->setText("0 KB/S");
  lbTime->setText("0:00:00");
}

void TForm1::DownLoadFinish() {
  if (!IsBusy(state_.DownloadState)) return;
  Timer1->stop();
  Timer2->stop();
  ShowStatusPanel(false);
  state_.DownloadManager->Terminate();
  btnStart->setText("Install");
  btnStart->setEnabled(true);
  state_.DownloadState = dsFinished;
  ShowFinishedTexts();
  try {
    SendCompletionReport();
  } catch (...) {
    // The report is a courtesy to the publisher; the installer is launched all the same.
  }
  if (state_.DownloadState != dsFinished) return;
  btnStartClick();
}

void TForm1::AdjustUrl() {
  if (state_.DownloadManager) state_.DownloadManager->BalanceWorkers();
}

void TForm1::DownloadError(const std::string& detail) {
  if (!IsBusy(state_.DownloadState)) return;
  ReturnToIdle();
  ShowStatusPanel(false);
  state_.DownloadManager->Terminate();
  Inform(FromUtf8(AppTitle), QString::fromStdString(detail));
}

void TForm1::Timer2Timer() {
  if (!state_.AutoStartDone) {
    state_.AutoStartDone = true;
    Timer2->stop();
    LocateTarget(0);
    return;
  }
  if (state_.DownloadState != dsConnecting) {
    Timer2->stop();
    return;
  }
  state_.TickPhase = state_.TickPhase % 6 + 1;
  lbinfo->setText(ConnectingCaption(state_.TickPhase));
}

void TForm1::ShowStartLook() {
  state_.DownloadState = dsIdle;
  btnStart->setText("DownLoad");
  state_.AutoStartDone = false;
  setWindowTitle(FromUtf8(AppTitle));
  lbSize->setText("0 KB/ " + FormatSize(TargetFileSize));
  ProgressBar11->setValue(0);
  lbPercent->setText("0.0 %");
  lbinfo->clear();
}

void TForm1::lblReDownloadClick() {
  if (state_.DownloadState != dsFinished) return;
  const bool confirmed = seams_.Dialogs->AskYesNo(
      "Restart Download", "The installation program already exists, do you want to overwirte it?",
      true);
  if (!confirmed || state_.DownloadState != dsFinished) return;
  const std::string installer = InstallerPathIn(FolderText());
  // A running program's file can be deleted on Linux, so an open installer window counts as
  // "cannot be deleted": the file stays and the user is asked to close the installer.
  const bool running = seams_.WindowExists(std::string(InstallerWindowTitle));
  const bool removed = !running && seams_.RemoveFile(installer);
  if (!removed && seams_.FileExists(installer)) {
    Inform("Restart Download", "The installation program is running, please exit first.");
    if (state_.DownloadState == dsFinished) btnStartClick();
    return;
  }
  ShowStartLook();
  DeleteRecord();
  Timer2->start();  // its next tick runs the start-up search again
  lblReDownload->setEnabled(false);
}

void TForm1::FormClose() {
  if (state_.DownloadState == dsDownloading || state_.DownloadState == dsConnecting) {
    if (!seams_.Dialogs->AskOkCancel("Confirm Exit", "Download is running, exit anyway?")) {
      return;
    }
    // A connection attempt is simply abandoned: starting it again just before the exit
    // would only open a second manager on the same file.
    if (state_.DownloadState == dsDownloading) PauseDownload();
  }
  EndProcess(0);
}

void TForm1::StopBySignal(int signal) {
  if (state_.DownloadState == dsDownloading) PauseDownload();
  EndProcess(128 + signal);
}

void TForm1::EndProcess(int code) {
  SaveRecordValue("seconds", std::to_string(state_.ElapsedSeconds));
  SaveRecordValue("start", state_.StartStamp);
  // The blocks written in the last second are synced and marked stored before the end.
  if (state_.DownloadManager && IsBusy(state_.DownloadState)) {
    state_.DownloadManager->FlushStored();
  }
  seams_.ExitProcess(code);
}

}  // namespace fetchwell
