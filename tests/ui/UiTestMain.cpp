// GoogleTest with a QApplication for the window tests. Listing the tests (at build time, for
// ctest's discovery) needs no display, so no application is made for it.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The tests' own environment (ctest can pass only one variable through test discovery):
  // windows offscreen, the web engine without its sandbox (the tests run as root), and UTC
  // for the clock texts. The program itself never sets any of these.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QT_LOGGING_RULES", "qt.webenginecontext.info=false", 0);
  ::setenv("TZ", "UTC", 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
