// The desktop program: one copy at a time, the main window, the Qt event loop.
#include <QApplication>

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

}  // namespace

int main(int argc, char** argv) {
  using namespace fetchwell;
  // Held for the life of the process; the kernel releases the lock at exit.
  static TSingleInstance instance(TSingleInstance::DefaultLockPath());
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
  return app.exec();
}
