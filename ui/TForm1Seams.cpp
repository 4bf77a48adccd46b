/*
 * Builds the collaborators the main window uses outside tests: Qt message boxes, the platform file
 * and disk functions, a window finder, an immediate exit, the clock, the locale's decimal
 * separator, the record file in the user's cache folder and the embedded page. The page is a
 * checked web view with a fallback when built with the web engine, otherwise a boxed label showing
 * the page address. DownloadFactory stays empty here.
 */
#include "ui/TForm1Seams.h"

#include <unistd.h>

#include <QLabel>
#include <QLocale>
#include <QUrl>

#include "engine/uConsts.h"
#include "platform/TFileSystem.h"
#include "platform/TIniFile.h"
#include "platform/TWindowFinder.h"
#include "shell/TCompletionReport.h"
#include "shell/TFinishRecovery.h"

#include "engine/uFormat.h"
#include "ui/TPageView.h"

namespace fetchwell {
namespace {

QWidget* MakeDefaultPageView(QWidget* parent) {
#ifdef FETCHWELL_WITH_WEBENGINE
  // Read once and captured by value, so a fallback built later formats the size with the separator
  // the view started with.
  const QString decimalSeparator = QLocale::system().decimalPoint();
  auto* view = new TPageView(
      QUrl(QString::fromUtf8(PageUrl().data(), static_cast<int>(PageUrl().size()))),
      [decimalSeparator](const QString& why) {
        // Runs only when the view gives up on the publisher's page, with the reason it found.
        return FallbackPageHtml(
            QString::fromUtf8(AppTitle.data(), static_cast<int>(AppTitle.size())),
            QString::fromUtf8(TargetFileName.data(), static_cast<int>(TargetFileName.size())),
            QString::fromStdString(FormatSize(TargetFileSize, decimalSeparator.toStdString())),
            why);
      },
      parent);
  view->setContextMenuPolicy(Qt::NoContextMenu);  // the page gets no context menu
  return view;
#else
  auto* placeholder = new QLabel(parent);
  placeholder->setAlignment(Qt::AlignCenter);
  placeholder->setFrameShape(QFrame::Box);
  placeholder->setText(QString::fromUtf8(PageUrl().data(), static_cast<int>(PageUrl().size())));
  return placeholder;
#endif
}

}  // namespace

std::string DefaultRecordPath() {
  // The cache folder, a slash, the program title and ".tmp".
  return UserCacheFolder() + "/" + std::string(AppTitle) + ".tmp";
}

TForm1Seams DefaultSeams() {
  TForm1Seams seams;
  seams.Dialogs = std::make_shared<TQtDialogs>();
  seams.ForceFolders = ForceFolders;
  seams.GetDiskFree = GetDiskFree;
  seams.FileExists = FileExists;
  seams.DirectoryExists = DirectoryExists;
  seams.RemoveFile = [](const std::string& path) {
    // Counts as removed when unlink succeeds or when no regular file is left at path afterwards,
    // so a path that never existed also reports true.
    return ::unlink(path.c_str()) == 0 || !FileExists(path);
  };
  seams.WindowExists = [](const std::string& title) {
    TWindowFinder finder;
    // Any nonzero result from Find counts as an open window.
    return finder.Find(title) != 0;
  };
  // _exit ends the process without running exit handlers or static destructors.
  seams.ExitProcess = [](int code) { ::_exit(code); };
  seams.Now = [] { return std::time(nullptr); };
  seams.MakePageView = MakeDefaultPageView;
  seams.RecordPath = DefaultRecordPath();
  seams.DecimalSeparator = QLocale::system().decimalPoint();
  seams.DriveList = SystemDriveList;
  seams.SendReport = SendCompletionReport;
  seams.ReportHost = std::string(ReportHost());
  seams.ReportTimeout = ReportTimeout;
  seams.LaunchHooks = SystemLaunchHooks();
  seams.InstallerTarget = TTarget::BuiltIn();
  seams.RecoverFinish = [](const std::string& installerPath) {
    // Checked against the same built-in target as InstallerTarget.
    RecoverInterruptedFinish(installerPath, TTarget::BuiltIn());
  };
  return seams;
}

}  // namespace fetchwell
