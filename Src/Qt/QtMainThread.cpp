#include "QtMainThread.h"

#include "Platform/MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <memory>

namespace {

const QEvent::Type SynchronizeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives in the main thread; runs the queued calls when its event arrives.
class TSyncPump : public QObject {
public:
  std::atomic<bool> Posted{false};

  bool event(QEvent* AEvent) override {
    if (AEvent->type() != SynchronizeEvent)
      return QObject::event(AEvent);
    // Cleared first: a call queued from now on posts a new event.
    Posted.store(false);
    CheckSynchronize();
    return true;
  }
};

std::unique_ptr<TSyncPump> GPump;

} // namespace

void InstallQtMainThreadPump() {
  SetMainThread();
  GPump = std::make_unique<TSyncPump>();
  TSyncPump* pump = GPump.get();
  SetWakeMainThreadHook([pump] {
    if (!pump->Posted.exchange(true))
      QCoreApplication::postEvent(pump, new QEvent(SynchronizeEvent));
  });
  SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
  // Calls that were queued before the pump existed.
  pump->Posted.store(true);
  QCoreApplication::postEvent(pump, new QEvent(SynchronizeEvent));
}

void UninstallQtMainThreadPump() {
  SetWakeMainThreadHook(nullptr);
  SetProcessMessagesHook(nullptr);
  GPump.reset();
}
