// The main window: the download's controls, its state machine, the progress display and the
// download record.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/TDownloadControl.h"
#include "shell/TInstallerCheck.h"
#include "ui/TForm1Seams.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

namespace fetchwell {

class TForm2;
class TLinkLabel;
class TWindowSink;
struct TFolderHost;

enum TDownloadState : uint8_t {
  dsIdle = 0,
  dsConnecting = 1,
  dsPaused = 2,
  dsDownloading = 3,
  dsFinished = 4,
};

// Where the download stands; read and written on the GUI thread only.
struct TMainState {
  TDownloadState DownloadState = dsIdle;
  bool AutoStartDone = false;  // the start-up search has run since start or restart
  uint8_t TickPhase = 0;       // 1..3 under Timer1, 1..6 under Timer2's animation
  std::shared_ptr<TDownloadControl> DownloadManager;  // the latest one; never freed by us
  int64_t ReceivedBytes = 0;
  int32_t ElapsedSeconds = 0;  // seconds of active downloading over all runs
  int32_t RunCount = 1;        // runs of the current download
  std::string StartStamp;      // local time of the first run, "yyyymmddhhnnss"
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(TForm1Seams seams, QWidget* parent = nullptr);
  ~TForm1() override;

  TMainState& State() { return state_; }
  const TForm1Seams& Seams() const { return seams_; }

  // Handlers. A "click" from code calls the handler directly, whatever the button's state.
  void btnStartClick();
  void btnLoadClick();
  void Button1Click();
  void lblReDownloadClick();
  void btnInstallClick();
  void Timer1Timer();
  void Timer2Timer();
  // Returns only when the close is cancelled (or when the injected exit returns).
  void FormClose();
  // Ctrl-C or SIGTERM: like a confirmed "Exit", ending with 128 + signal.
  void StopBySignal(int signal);

  // The engine's messages.
  void SetStatus(int64_t wParam);
  void DownLoadFinish();
  void AdjustUrl();
  void DownloadError(const std::string& detail);

  // Start-up search, finished look, completion report and installer launch.
  void LocateTarget(uint8_t mode);
  void ShowFinished();
  void SendCompletionReport();
  void LaunchInstaller();

  void ShowProgress();
  // Writes one key of the record; a failed write is told to the user once and then ignored.
  void SaveRecordValue(const std::string& key, const std::string& value);
  void DeleteRecord();

  QString FormatSize(int64_t bytes) const;
  // The edit's folder without blanks and control characters at its ends.
  std::string TargetFolder() const;
  // Puts a folder into the "Save to" edit. The bytes are kept as they are (a folder name need
  // not be valid UTF-8) and the edit shows them converted.
  void SetFolderText(const std::string& folderBytes);
  // The folder in the edit: the kept bytes while the shown text is unchanged, else the text
  // as the user typed it, in UTF-8.
  std::string FolderText() const;

  // Controls under their designer names.
  QWidget* WebBrowser1 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* lbSize = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* lbSpeeds = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* lbTime = nullptr;
  QProgressBar* ProgressBar11 = nullptr;
  QLabel* lbPercent = nullptr;
  QLabel* lbinfo = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* lbFileName = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* LabeledEdit1 = nullptr;
  QToolButton* btnLoad = nullptr;
  TLinkLabel* lblReDownload = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* Button1 = nullptr;
  QComboBox* DriveComboBox1 = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* Timer2 = nullptr;

  // The folder chooser that the Browse action shows; set by the program entry, not owned.
  TForm2* Form2 = nullptr;
  // What the folder chooser needs from this window.
  TFolderHost FolderHost();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void PlaceControls();
  void WireEvents();
  void FormCreate();

  void StartBranch();
  void ContinueDownload();
  void PauseDownload();
  // Writes the record, makes the written blocks durable and ends the process with code.
  void EndProcess(int code);
  bool StartManager(const std::string& partialPath);
  void HandleEngineMessage(uint64_t generation, uint32_t message, int64_t wParam,
                           const std::string& detail);
  void ReturnToIdle();
  void ShowStatusPanel(bool visible);
  void SetLockedLook();
  void SetUnlockedLook();
  void ShowStartLook();
  void ShowFinishedTexts();
  void Inform(const QString& title, const QString& text);
  std::string NowStamp() const;
  QString SizeOfTotal(int64_t bytes) const;

  TForm1Seams seams_;
  TMainState state_;
  uint64_t generation_ = 0;  // of the latest manager; messages of older ones are dropped
  std::vector<std::shared_ptr<TWindowSink>> sinks_;
  bool recordFailureTold_ = false;
  std::string folderBytes_;  // the folder last put into the edit, byte for byte
  QString folderShown_;      // and what the edit showed for it

  // Starts, or brings forward, the installer in the edit's folder after checking it.
  void LaunchFromFolder(bool enableReDownload);
  // One per window, so a file is verified once per run.
  std::unique_ptr<TInstallerCheck> installerCheck_;
  bool launching_ = false;  // a launch (with its check) is under way
};

}  // namespace fetchwell
