// Completion report and installer launch. Both wait on slow work (a network answer, reading
// 705 MB back); that work runs on a helper thread while the window keeps handling its events
// in a nested loop, so it never looks frozen. Callers check DownloadState again afterwards.
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <exception>
#include <thread>

#include "engine/uConsts.h"
#include "platform/TTimeZone.h"
#include "shell/TCompletionReport.h"
#include "shell/TInstallerLaunch.h"
#include "ui/TLinkLabel.h"
#include "ui/uMain.h"

namespace fetchwell {
namespace {

// Runs work on a helper thread and handles this thread's events until it has returned.
// An exception of work is passed on to the caller.
template <typename TWork>
auto RunWhileHandlingEvents(TWork work) -> decltype(work()) {
  using TResult = decltype(work());
  QEventLoop loop;
  std::exception_ptr failure;
  TResult result{};
  std::thread helper([&] {
    try {
      result = work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued, so a quit that comes before exec() starts is still seen by it.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void TForm1::SendCompletionReport() {
  try {
    if (!seams_.SendReport) return;
    const TReportValues values{state_.StartStamp, GetTimeZoneBias(), state_.RunCount,
                               state_.ElapsedSeconds};
    const std::string url = BuildReportUrl(seams_.ReportHost, values);
    const auto send = seams_.SendReport;
    const auto timeout = seams_.ReportTimeout;
    RunWhileHandlingEvents([&send, &url, timeout] { return send(url, timeout); });
  } catch (...) {
    // The report is a courtesy to the publisher; nothing depends on it.
  }
}

void TForm1::LaunchInstaller() {
  LaunchFromFolder(true);
}

void TForm1::btnInstallClick() {
  LaunchFromFolder(false);
}

void TForm1::LaunchFromFolder(bool enableReDownload) {
  // A second Install while the file is being checked would only check it twice.
  if (launching_) return;
  launching_ = true;
  if (!installerCheck_) installerCheck_ = std::make_unique<TInstallerCheck>(seams_.InstallerTarget);

  TLaunchHooks hooks = seams_.LaunchHooks;
  hooks.EnableReDownload = [this] { lblReDownload->setEnabled(true); };
  hooks.ShowMessage = [this](const std::string& text) {
    Inform(FromUtf8(AppTitle), QString::fromStdString(text));
  };
  hooks.RunCheck = [this](const std::string& statusText,
                          const std::function<TInstallerVerdict()>& check) {
    lbinfo->setText(QString::fromStdString(statusText));
    ShowStatusPanel(true);
    TInstallerVerdict verdict = TInstallerVerdict::Unreadable;
    try {
      verdict = RunWhileHandlingEvents(check);
    } catch (...) {
      // An unexpected failure of the check counts as a file that could not be read.
    }
    ShowStatusPanel(false);
    return verdict;
  };
  try {
    LaunchInstallerIn(FolderText(), *installerCheck_, hooks, enableReDownload);
  } catch (...) {
    // A failed start is not reported; the user can press Install again.
  }
  launching_ = false;
}

}  // namespace fetchwell
