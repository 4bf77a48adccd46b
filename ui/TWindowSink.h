// The engine's sink on the window side: a post from any thread becomes one queued call on the
// GUI thread. The engine holds the sink by shared_ptr, so the sink outlives the window; the
// window detaches it when it goes, and later posts are dropped.
#pragma once

#include <QObject>
#include <functional>
#include <mutex>

#include "platform/TMessageSink.h"

namespace fetchwell {

class TWindowSink final : public TMessageSink {
 public:
  using THandler = std::function<void(uint32_t message, int64_t wParam, const std::string&)>;

  // handler runs on receiver's thread, and only while receiver is alive.
  TWindowSink(QObject* receiver, THandler handler);

  using TMessageSink::Post;
  void Post(uint32_t message, int64_t wParam, const std::string& detail) override;
  // Called by the receiver before it is destroyed; waits for a post under way.
  void Detach();

 private:
  std::mutex mutex_;   // guards receiver_ against a Detach during a Post
  QObject* receiver_;  // null once detached
  const THandler handler_;
};

}  // namespace fetchwell
