// The engine's posts reach the window as queued calls on the GUI thread, and never reach a
// window that is gone.
#include "ui/TWindowSink.h"

#include <QObject>
#include <thread>

#include "engine/uConsts.h"
#include "tests/ui/TUiFixture.h"
#include "ui/TPageView.h"

#ifdef FETCHWELL_WITH_WEBENGINE
#include <QWebEngineView>
#endif

namespace fetchwell::test {
namespace {

std::string Detail(int64_t index) {
  std::string text = "d";
  text += std::to_string(index);
  return text;
}

TEST(TWindowSinkTest, PostsFromManyThreadsArriveInOrderOnTheGuiThread) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 1000;
  QObject receiver;
  const std::thread::id guiThread = std::this_thread::get_id();
  std::vector<std::vector<int64_t>> seen(kThreads);
  bool allOnGuiThread = true;
  auto sink = std::make_shared<TWindowSink>(
      &receiver, [&](uint32_t message, int64_t wParam, const std::string& detail) {
        allOnGuiThread = allOnGuiThread && std::this_thread::get_id() == guiThread;
        seen[message].push_back(wParam);
        EXPECT_EQ(detail, Detail(wParam));
      });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([sink, t] {
      for (int i = 0; i < kPosts; ++i)
        sink->Post(t, i, Detail(i));
    });
  }
  for (std::thread& poster : posters)
    poster.join();
  ASSERT_TRUE(WaitForEvents([&] {
    for (const auto& each : seen) {
      if (each.size() < kPosts) return false;
    }
    return true;
  }));
  EXPECT_TRUE(allOnGuiThread);
  for (const auto& each : seen) {
    for (int i = 0; i < kPosts; ++i)
      EXPECT_EQ(each[i], i);
  }
}

TEST(TWindowSinkTest, DestroyedReceiverIsNeverCalled) {
  auto receiver = std::make_unique<QObject>();
  int calls = 0;
  auto sink = std::make_shared<TWindowSink>(
      receiver.get(), [&](uint32_t, int64_t, const std::string&) { ++calls; });
  sink->Post(WM_SETSTATUS, 1);  // still queued when the receiver goes
  sink->Detach();
  receiver.reset();
  sink->Post(WM_SETSTATUS, 1);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 0);
}

using TForm1SinkTest = TForm1Test;

TEST_F(TForm1SinkTest, EngineOutlivingTheWindowPostsIntoNothing) {
  StartDownload();
  auto sink = factory_.Sinks.back();
  WriteAll(InstallerPath(), kInstallerBytes);
  sink->Post(WM_DOWNLOADFINISH, 0);  // queued, never delivered
  form_.reset();
  std::thread([sink] { sink->Post(WM_DOWNLOADFINISH, 0); }).join();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  // A finish handled by the gone window would have ended the engine, sent the report and
  // started the installer.
  EXPECT_EQ(Engine().Terminates, 0);
  EXPECT_TRUE(reportUrls_.empty());
  EXPECT_TRUE(startedPaths_.empty());
}

#ifdef FETCHWELL_WITH_WEBENGINE
TEST_F(TForm1SinkTest, PageIsAWebViewNavigatingToTheBuildsPage) {
  seams_.MakePageView = DefaultSeams().MakePageView;
  auto* view = qobject_cast<TPageView*>(Form().WebBrowser1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->PageAddress().toString().toStdString(), std::string(PageUrl()));
  // It shows the page, or our own page when nobody serves it here.
  ASSERT_TRUE(WaitForEvents([view] { return !view->url().isEmpty(); }));
  EXPECT_TRUE(view->url() == view->PageAddress() || view->ShowsFallback())
      << view->url().toString().toStdString();
  EXPECT_EQ(view->geometry(), QRect(8, 8, 550, 200));
  EXPECT_EQ(view->contextMenuPolicy(), Qt::NoContextMenu);
}
#endif

}  // namespace
}  // namespace fetchwell::test
