// The converter in a real X server: it starts, its main window maps with the right client area,
// and it closes cleanly when the window is asked to close. Skipped where Xvfb cannot run.
#include "cli/ChildProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <memory>

// The test programs' race suppressions (tests/common/SanitizerDefaults.cpp).
extern "C" const char* __tsan_default_suppressions();

namespace {

// A top-level window of the client whose class name is AName and that is viewable, or 0.
Window FindMapped(Display* ADisplay, const char* AName) {
  Window root = DefaultRootWindow(ADisplay), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(ADisplay, root, &root, &parent, &children, &count))
    return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(ADisplay, children[i], &hint))
      continue;
    XWindowAttributes attributes{};
    if (qstrcmp(hint.res_name, AName) == 0 &&
        XGetWindowAttributes(ADisplay, children[i], &attributes) &&
        attributes.map_state == IsViewable)
      found = children[i];
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  if (children)
    XFree(children);
  return found;
}

} // namespace

class XvfbSmokeTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TChildProcess> FServer;
  QString FDisplay;

private slots:
  void initTestCase() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
      QSKIP("Xvfb is not installed");
    // The first display number that is free.
    int n = 90 + QCoreApplication::applicationPid() % 50;
    while (n < 200 && (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                       QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))))
      ++n;
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
    FServer = std::make_unique<TChildProcess>(
        xvfb.toStdString(), std::vector<std::string>{":" + std::to_string(n), "-screen", "0",
                                                     "1280x1024x24", "-nolisten", "tcp"});
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000 && !QFileInfo::exists(socket))
      QThread::msleep(50);
    if (!QFileInfo::exists(socket))
      QSKIP("Xvfb cannot run here");
    FDisplay = QStringLiteral(":%1").arg(n);
  }

  void cleanupTestCase() {
    if (FServer) {
      FServer->Signal(SIGTERM);
      FServer->Finish(10);
      FServer.reset();
    }
  }

  void MainWindowMapsAndClosesCleanly() {
    Display* display = nullptr;
    QElapsedTimer timer;
    timer.start();
    while (!(display = XOpenDisplay(qPrintable(FDisplay))) && timer.elapsed() < 10000)
      QThread::msleep(50);
    QVERIFY(display);

    ::setenv("DISPLAY", qPrintable(FDisplay), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // A sanitizer build of the program gets the suppressions of the test programs.
    const QString suppressions = QDir::temp().filePath(
        QStringLiteral("ffconverter_smoke_%1.supp").arg(QCoreApplication::applicationPid()));
    {
      QFile file(suppressions);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(__tsan_default_suppressions());
    }
    const QByteArray tsan = qgetenv("TSAN_OPTIONS");
    qputenv("TSAN_OPTIONS", tsan + " suppressions=" + suppressions.toLocal8Bit());
    // Its settings and kept list go to a folder of the test, not the user's.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    ::setenv("XDG_CONFIG_HOME", qPrintable(home.filePath(QStringLiteral("config"))), 1);
    ::setenv("XDG_DATA_HOME", qPrintable(home.filePath(QStringLiteral("data"))), 1);
    TChildProcess app(FFCONVERTER_PROGRAM, {});

    Window window = 0;
    timer.restart();
    while (!(window = FindMapped(display, "ffconverter")) && timer.elapsed() < 30000)
      QThread::msleep(100);
    if (!window)
      QFAIL(app.Finish(5).Err.c_str());

    const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    if (!xwininfo.isEmpty()) {
      const TChildResult info = RunChild(
          xwininfo.toStdString(),
          {"-display", FDisplay.toStdString(), "-id", std::to_string(window)}, std::string(), 20);
      const QString text = QString::fromStdString(info.Out);
      QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Width:\\s+813\\b"))),
               qPrintable(text));
      QVERIFY2(text.contains(QRegularExpression(QStringLiteral("Height:\\s+624\\b"))),
               qPrintable(text));
    } else {
      XWindowAttributes attributes{};
      QVERIFY(XGetWindowAttributes(display, window, &attributes));
      QCOMPARE(attributes.width, 813);
      QCOMPARE(attributes.height, 624);
    }

    // What a window manager sends when the user clicks the close button.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    const TChildResult result = app.Finish(30);
    XCloseDisplay(display);
    QFile::remove(suppressions);
    QVERIFY2(!result.TimedOut, "the program did not close");
    QVERIFY2(result.ExitCode == 0, result.Err.c_str());
    QVERIFY2(result.Err.find("Sanitizer") == std::string::npos &&
                 result.Err.find("runtime error") == std::string::npos,
             result.Err.c_str());
    // It kept its (empty) list where the user's data goes.
    QVERIFY(QFileInfo::exists(
        home.filePath(QStringLiteral("data/ffcomponents/ffconverter/tasks.json"))));
  }
};

QTEST_GUILESS_MAIN(XvfbSmokeTest)
#include "XvfbSmokeTest.moc"
