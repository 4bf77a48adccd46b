// Fakes and a fixture for driving the real main window: a fake engine that counts what the
// window asks of it, scripted dialogs that record every box, and a sandbox folder.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/TDownloadControl.h"
#include "tests/support/TSandbox.h"
#include "tests/support/WaitFor.h"
#include "ui/TDialogs.h"
#include "ui/TLinkLabel.h"
#include "ui/uMain.h"

namespace fetchwell::test {

// Runs the event loop until condition holds; the timeout only ends a hang.
template <typename Condition>
bool WaitForEvents(Condition condition,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
  return WaitFor(condition, timeout, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
}

class TFakeEngine : public TDownloadControl {
 public:
  int64_t GetReceived() override {
    if (OnGetReceived) OnGetReceived();
    return Received;
  }
  int64_t SampleRates() override {
    ++Samples;
    return Rate;
  }
  void PauseAll() override { ++Pauses; }
  void ResumeAll() override {
    ++Resumes;
    if (OnResume) OnResume();
  }
  void BalanceWorkers() override { ++Balances; }
  void Terminate() override { ++Terminates; }

  int64_t Received = 0;
  int64_t Rate = 0;
  int Samples = 0;
  int Pauses = 0;
  int Resumes = 0;
  int Balances = 0;
  int Terminates = 0;
  std::function<void()> OnResume;
  std::function<void()> OnGetReceived;
};

// Every manager the window asked for, with the sink it was given.
struct TFakeFactory {
  std::vector<std::string> PartialPaths;
  std::vector<std::shared_ptr<TMessageSink>> Sinks;
  std::vector<std::shared_ptr<TFakeEngine>> Engines;
  bool Throws = false;

  TDownloadFactory Factory() {
    return [this](std::shared_ptr<TMessageSink> sink, const std::string& partialPath) {
      if (Throws) throw std::runtime_error("cannot start");
      PartialPaths.push_back(partialPath);
      Sinks.push_back(std::move(sink));
      Engines.push_back(std::make_shared<TFakeEngine>());
      return std::static_pointer_cast<TDownloadControl>(Engines.back());
    };
  }
};

struct TAsked {
  std::string Kind;  // "info", "yesno", "okcancel", "input"
  QString Title;
  QString Text;
  bool YesIsDefault = false;
};

// Answers Yes/No and OK/Cancel from a script (No/Cancel once it runs out).
class TScriptedDialogs : public TDialogs {
 public:
  void Information(const QString& title, const QString& text) override {
    Asked.push_back({"info", title, text});
    RunDuringBox();
  }
  bool AskYesNo(const QString& title, const QString& text, bool yesIsDefault) override {
    Asked.push_back({"yesno", title, text, yesIsDefault});
    RunDuringBox();
    return Next();
  }
  bool AskOkCancel(const QString& title, const QString& text) override {
    Asked.push_back({"okcancel", title, text});
    RunDuringBox();
    return Next();
  }
  std::optional<QString> InputText(const QString& title, const QString& prompt,
                                   const QString&) override {
    Asked.push_back({"input", title, prompt});
    RunDuringBox();
    return std::nullopt;
  }

  std::vector<TAsked> Asked;
  std::deque<bool> Answers;
  // Runs while a box is open, as events handled by the box's own loop would.
  std::function<void()> DuringBox;

 private:
  bool Next() {
    if (Answers.empty()) return false;
    const bool answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  void RunDuringBox() {
    if (!DuringBox) return;
    auto once = std::move(DuringBox);
    DuringBox = nullptr;
    once();
  }
};

// 2024-01-02 09:30:15 UTC; the tests run with TZ=UTC.
inline constexpr std::time_t kNow = 1704187815;
// What the tests write as a finished installer; the window verifies it against these bytes.
inline constexpr const char* kInstallerBytes = "#!/bin/sh\n";
inline constexpr const char* kNowStamp = "20240102093015";

class TForm1Test : public TSandbox {
 protected:
  void SetUp() override {
    seams_ = DefaultSeams();
    dialogs_ = std::make_shared<TScriptedDialogs>();
    seams_.Dialogs = dialogs_;
    seams_.DownloadFactory = factory_.Factory();
    seams_.ExitProcess = [this](int code) { exitCodes_.push_back(code); };
    seams_.Now = [] { return kNow; };
    seams_.GetDiskFree = [this](const std::string& path) {
      diskFreeAsked_.push_back(path);
      return diskFree_;
    };
    seams_.WindowExists = [this](const std::string& title) {
      return installerWindowOpen_ && title == "Setup - Emberfall Online";
    };
    seams_.MakePageView = [](QWidget* parent) { return new QLabel(parent); };
    seams_.RecordPath = Path("cache/EF_3.0.0 Downloader.tmp");
    seams_.DecimalSeparator = ".";
    // Nothing leaves the test: no drive is searched, the report and the launch are recorded,
    // and the installer that the tests write is the one that verifies.
    seams_.DriveList = [] { return std::vector<std::string>{"/"}; };
    seams_.SendReport = [this](const std::string& url, std::chrono::milliseconds) {
      reportUrls_.push_back(url);
      return true;
    };
    seams_.LaunchHooks.BringForward = [this](std::string_view title) {
      return installerWindowOpen_ && title == "Setup - Emberfall Online";
    };
    seams_.LaunchHooks.Start = [this](const std::string& path, const TFileIdentity&) {
      startedPaths_.push_back(path);
      return true;
    };
    seams_.InstallerTarget = TTarget::FromBytes("ef_setup_3.0.0.exe", kInstallerBytes, 65536);
  }

  void TearDown() override { form_.reset(); }

  TForm1& Form() {
    if (!form_) form_ = std::make_unique<TForm1>(seams_);
    return *form_;
  }
  TMainState& State() { return Form().State(); }

  // The first tick of the start-up timer: the start-up search enables the controls.
  void StartUp() { Form().Timer2Timer(); }

  void TypeFolderAndDownload(const std::string& folder) {
    Form().LabeledEdit1->setText(QString::fromStdString(folder));
    Form().btnStart->click();
  }

  // Posts through the latest manager's sink, from another thread as the engine does, and
  // lets the window handle it.
  void Post(uint32_t message, int64_t wParam, const std::string& detail = std::string()) {
    ASSERT_FALSE(factory_.Sinks.empty());
    auto sink = factory_.Sinks.back();
    std::thread([&] { sink->Post(message, wParam, detail); }).join();
    QCoreApplication::sendPostedEvents();
  }

  TFakeEngine& Engine() { return *factory_.Engines.back(); }

  // Connecting, then the workers ready with receivedBefore bytes already stored.
  void StartDownload(int64_t receivedBefore = 0) {
    StartUp();
    TypeFolderAndDownload(folder_);
    ASSERT_EQ(State().DownloadState, dsConnecting);
    Engine().Received = receivedBefore;
    Post(WM_SETSTATUS, 1);
    ASSERT_EQ(State().DownloadState, dsDownloading);
  }

  void Finish() { Post(WM_DOWNLOADFINISH, 0); }

  // The look for an installer found already there: Install offered, the folder fixed, the
  // bar full and the restart link on.
  void ExpectFinishedLook() {
    EXPECT_EQ(State().DownloadState, dsFinished);
    EXPECT_EQ(Form().btnStart->text(), "Install");
    EXPECT_TRUE(Form().btnStart->isEnabled());
    EXPECT_FALSE(Form().LabeledEdit1->isEnabled());
    EXPECT_FALSE(Form().btnLoad->isEnabled());
    EXPECT_EQ(Form().lbPercent->text(), "100%");
    EXPECT_EQ(Form().lbSize->text(), "704.82 MB/ 704.82 MB");
    EXPECT_EQ(Form().ProgressBar11->value(), 10000);
    EXPECT_TRUE(Form().lblReDownload->isEnabled());
  }

  std::string Record() const { return ReadAll(seams_.RecordPath); }
  std::string InstallerPath() const { return folder_ + "/ef_setup_3.0.0.exe"; }
  std::string PartialPath() const { return InstallerPath() + ".sl"; }

  const std::string folder_ = Path("games");
  TForm1Seams seams_;
  std::shared_ptr<TScriptedDialogs> dialogs_;
  TFakeFactory factory_;
  std::vector<int> exitCodes_;
  std::vector<std::string> diskFreeAsked_;
  int64_t diskFree_ = int64_t{1} << 40;
  bool installerWindowOpen_ = false;
  std::vector<std::string> reportUrls_;    // completion reports sent
  std::vector<std::string> startedPaths_;  // installers started
  std::unique_ptr<TForm1> form_;
};

}  // namespace fetchwell::test
