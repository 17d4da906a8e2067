#include "EventLoopWait.h"

#include <QEventLoop>
#include <QTimer>

bool WaitFor(const std::function<bool()> &aDone, int aTimeoutMs)
{
  if (aDone())
    return true;
  QEventLoop Loop;
  QTimer Poll;
  QObject::connect(&Poll, &QTimer::timeout, &Loop, [&] {
    if (aDone())
      Loop.quit();
  });
  QTimer::singleShot(aTimeoutMs, &Loop, &QEventLoop::quit);
  Poll.start(5);
  Loop.exec();
  return aDone();
}

void RunLoop(int aMs)
{
  QEventLoop Loop;
  QTimer::singleShot(aMs, &Loop, &QEventLoop::quit);
  Loop.exec();
}
