// Runs the window tests on the offscreen platform, in a fixed time zone three
// hours behind UTC, with error boxes recorded instead of shown. Built with
// VYR_GTK_THEME, they read that GTK theme as a desktop's, which GTK reads
// from an X server: one of the run's own.

#include <QAbstractItemModel>
#include <QFile>
#include "TListBox.h"
#include "LogBox.h"
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TApplication.h"
#ifdef VYR_GTK_THEME
#include "XvfbDesktop.h"
#include <cstdio>
#endif

QStringList ShownTopics(TfrmMain &Window)
{
  QStringList Lines;
  QAbstractItemModel *Model = Window.lbxTopic->model();
  for (int Row = 0; Row < Model->rowCount(); ++Row)
    Lines << Model->index(Row, 0).data().toString();
  return Lines;
}

QStringList LogLines(TfrmMain &Window)
{
  const QString Text = Window.memLog->Text();
  return Text.isEmpty() ? QStringList() : Text.split(QLatin1Char('\n'));
}

QByteArray FileBytes(const QString &Path)
{
  QFile File(Path);
  return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray();
}

int main(int argc, char **argv)
{
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#ifdef VYR_GTK_THEME
  const TXvfb Server;
  if (Server.Display().isEmpty()) {
    std::fputs("Xvfb did not start\n", stderr);
    return 1;
  }
  ::setenv("DISPLAY", Server.Display().toLocal8Bit().constData(), 1);
  ::setenv("QT_QPA_PLATFORMTHEME", "gtk3", 1);
  ::setenv("GTK_THEME", VYR_GTK_THEME, 1);
#else
  // The look without a desktop theme, whatever the developer's desktop.
  ::unsetenv("QT_QPA_PLATFORMTHEME");
#endif
  ::setenv("TZ", "<-03>3", 1);
  ::tzset();
  ::testing::InitGoogleTest(&argc, argv);
  TApplication App(argc, argv);
  return RUN_ALL_TESTS();
}
