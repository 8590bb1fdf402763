// Work that may block for long (CUPS calls: a hung scheduler holds them for
// minutes) runs on a thread of its own, never on the launcher's thread; its
// result comes back to the event loop. A result nobody waits for any more
// (its context has gone) is dropped.
//
//   runInBackground<std::vector<std::string>>(this, [] { return listPrinters(); },
//                                             [this](std::vector<std::string> names) { ... });
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace background {

// How many background threads have not ended yet: the launcher's end does not
// wait for them (a hung CUPS call may never return).
std::atomic<int> &running();

}  // namespace background

template <typename T>
void runInBackground(QObject *context, std::function<T()> work, std::function<void(T)> done)
{
  QPointer<QObject> guard(context);
  QObject *relay = QCoreApplication::instance();
  ++background::running();
  std::thread([guard, relay, work = std::move(work), done = std::move(done)]() mutable {
    T result = work();
    // Back on the launcher's thread; the application outlives every context.
    QMetaObject::invokeMethod(
        relay,
        [guard, done = std::move(done), result = std::move(result)]() mutable {
          if (guard)
            done(std::move(result));
        },
        Qt::QueuedConnection);
    --background::running();
  }).detach();
}
