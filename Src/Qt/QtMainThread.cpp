#include "QtMainThread.h"

#include "Platform/MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <memory>
#include <mutex>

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
// Guards GPump against a wake-up that posts to it while the main thread uninstalls it.
std::mutex GPumpLock;

} // namespace

void InstallQtMainThreadPump() {
  SetMainThread();
  auto owned = std::make_unique<TSyncPump>();
  TSyncPump* pump = owned.get();
  {
    std::lock_guard lock(GPumpLock);
    GPump = std::move(owned);
  }
  // Workers may still hold a copy of the hook after it is replaced: it posts only while the pump
  // exists.
  SetWakeMainThreadHook([] {
    std::lock_guard lock(GPumpLock);
    if (GPump && !GPump->Posted.exchange(true))
      QCoreApplication::postEvent(GPump.get(), new QEvent(SynchronizeEvent));
  });
  SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
  // Calls that were queued before the pump existed.
  pump->Posted.store(true);
  QCoreApplication::postEvent(pump, new QEvent(SynchronizeEvent));
}

void UninstallQtMainThreadPump() {
  SetWakeMainThreadHook(nullptr);
  SetProcessMessagesHook(nullptr);
  std::unique_ptr<TSyncPump> pump;
  {
    std::lock_guard lock(GPumpLock);
    pump = std::move(GPump);
  }
}
