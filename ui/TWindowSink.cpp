#include "ui/TWindowSink.h"

namespace fetchwell {

TWindowSink::TWindowSink(QObject* receiver, THandler handler)
    : receiver_(receiver), handler_(std::move(handler)) {}

void TWindowSink::Post(uint32_t message, int64_t wParam, const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_ == nullptr) return;
  // A queued call bound to receiver: Qt drops it if receiver is destroyed before delivery.
  QMetaObject::invokeMethod(
      receiver_,
      [handler = handler_, message, wParam, detail] { handler(message, wParam, detail); },
      Qt::QueuedConnection);
}

void TWindowSink::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace fetchwell
