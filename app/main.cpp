// The desktop program: one copy at a time, the main window, the Qt event loop.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <memory>

#include "engine/uConsts.h"
#include "engine/uMutiThdsDownload.h"
#include "platform/TSingleInstance.h"
#include "ui/TDialogs.h"
#include "ui/uFolder.h"
#include "ui/uMain.h"

namespace {

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Ctrl-C and SIGTERM reach the window through this pipe, so the stop runs on the GUI thread
// and keeps the blocks written in the last second.
int g_signalPipe[2] = {-1, -1};

extern "C" void ForwardStopSignal(int signal) {
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
}

void ForwardStopSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = &ForwardStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fetchwell;
  // Held for the life of the process; the kernel releases the lock at exit.
  static TSingleInstance instance(TSingleInstance::DefaultLockPath(SingleInstanceLockName));
  // The embedded page's web engine shares OpenGL contexts with the widgets.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (!instance.IsFirst()) {
    TQtDialogs().Information(Text(AppTitle),
                             "Another instance of this program is already running!");
    return 0;
  }
  TForm1Seams seams = DefaultSeams();
  seams.DownloadFactory = [](std::shared_ptr<TMessageSink> sink, const std::string& partialPath) {
    return NewDownloadManager(std::move(sink), partialPath);
  };
  TForm1 form1(std::move(seams));
  TForm2 form2(form1.FolderHost(), &form1);
  form1.Form2 = &form2;
  form1.show();
  ForwardStopSignals();
  std::unique_ptr<QSocketNotifier> stopSignals;
  if (g_signalPipe[0] >= 0) {
    stopSignals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(stopSignals.get(), &QSocketNotifier::activated, [&form1] {
      unsigned char signal = 0;
      if (::read(g_signalPipe[0], &signal, 1) == 1) form1.StopBySignal(signal);
    });
  }
  return app.exec();
}
