// The page view: the publisher's page when it loads, our own small page when it cannot be
// loaded (no answer, or an HTTP error status). Offscreen, against test servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <string>

#include "tests/support/TTestMirror.h"
#include "tests/ui/TUiFixture.h"
#include "ui/TPageView.h"

namespace fetchwell::test {
namespace {

TEST(FallbackPage, NamesTheProgramTheFileAndWhyWithEveryTextEscaped) {
  const QString html =
      FallbackPageHtml("EF_3.0.0 Downloader", "a<b>.exe", "704.82 MB", "HTTP 404 & more");
  EXPECT_TRUE(html.contains("<title>EF_3.0.0 Downloader</title>"));
  EXPECT_TRUE(html.contains("<h1>EF_3.0.0 Downloader</h1>"));
  EXPECT_TRUE(html.contains("a&lt;b&gt;.exe")) << html.toStdString();
  EXPECT_TRUE(html.contains("(704.82 MB)"));
  EXPECT_TRUE(html.contains("HTTP 404 &amp; more"));
  EXPECT_FALSE(html.contains("a<b>"));
}

#ifdef FETCHWELL_WITH_WEBENGINE

// The page's text as the web engine renders it.
QString PlainText(TPageView& view) {
  QString text;
  bool done = false;
  view.page()->toPlainText([&](const QString& result) {
    text = result;
    done = true;
  });
  WaitForEvents([&] { return done; });
  return text;
}

struct TPageCase {
  const char* Name;
  TMirrorFaults Faults;
  bool Refused;     // nobody listens on the port
  bool Fallback;    // our own page is expected
  const char* Why;  // in the fallback page
};

void PrintTo(const TPageCase& value, std::ostream* out) {
  *out << value.Name;
}

class PageView : public ::testing::TestWithParam<TPageCase> {};

TEST_P(PageView, ShowsThePublishersPageOrOurOwn) {
  const TPageCase& c = GetParam();
  TMirrorOptions options;
  // The recorder answers 200 "OK" as text to any path; a plain mirror answers its one path
  // only, so the page's path gets 404 there.
  options.Recorder = !c.Faults.NotFound;
  options.Faults = c.Faults;
  TTestMirror server(options);
  server.Start();
  const std::string url = server.Url("/downloader/");
  if (c.Refused) server.Stop();

  TPageView view(QUrl(QString::fromStdString(url)), [](const QString& why) {
    return FallbackPageHtml("Title", "file.exe", "1 MB", why);
  });
  view.resize(550, 200);
  view.show();
  bool loaded = false;
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
  ASSERT_TRUE(WaitForEvents([&] { return loaded; }, std::chrono::seconds(60)));
  if (c.Fallback) {
    ASSERT_TRUE(WaitForEvents([&] { return view.ShowsFallback(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(WaitForEvents([&] { return PlainText(view).contains("file.exe"); },
                              std::chrono::seconds(60)));
    const QString text = PlainText(view);
    EXPECT_TRUE(text.contains("Title")) << text.toStdString();
    EXPECT_TRUE(text.contains("Downloading file.exe (1 MB).")) << text.toStdString();
    EXPECT_TRUE(text.contains(c.Why)) << text.toStdString();
  } else {
    EXPECT_FALSE(view.ShowsFallback());
    EXPECT_EQ(PlainText(view).trimmed(), "OK");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageView,
    ::testing::Values(TPageCase{"Answered", {}, false, false, ""},
                      TPageCase{"NobodyListens", {}, true, true, "refused"},
                      TPageCase{"NotFound", {.NotFound = true}, false, true, "HTTP 404"}),
    [](const auto& info) { return std::string(info.param.Name); });

#endif

}  // namespace
}  // namespace fetchwell::test
