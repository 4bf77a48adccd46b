// The publisher's page under the top of the window. When it cannot be loaded (no answer, or
// an HTTP error status) the view shows a small page of our own, naming the program and what it
// fetches, instead of the web engine's error page.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

#ifdef FETCHWELL_WITH_WEBENGINE
#include <QWebEngineLoadingInfo>
#include <QWebEngineView>
#endif

namespace fetchwell {

// The fallback page: title, the file being fetched with its size, and why the publisher's
// page is missing. Every text is HTML-escaped.
QString FallbackPageHtml(const QString& title, const QString& fileName, const QString& size,
                         const QString& why);

#ifdef FETCHWELL_WITH_WEBENGINE
class TPageView : public QWebEngineView {
  Q_OBJECT

 public:
  // Asks for url's status at once and loads it when it answers without an error status;
  // otherwise, or when the load fails, shows fallbackHtml(why).
  TPageView(const QUrl& url, std::function<QString(const QString& why)> fallbackHtml,
            QWidget* parent = nullptr);

  // The publisher's page this view shows, or tried to.
  const QUrl& PageAddress() const { return url_; }
  // True once the fallback page replaced a failed load.
  bool ShowsFallback() const { return showsFallback_; }

 signals:
  void FallbackShown();

 private:
  void CheckThenLoad();
  void OnLoading(const QWebEngineLoadingInfo& info);
  void ShowFallback(const QString& why);

  const QUrl url_;
  const std::function<QString(const QString& why)> fallbackHtml_;
  bool showsFallback_ = false;
};
#endif

}  // namespace fetchwell
