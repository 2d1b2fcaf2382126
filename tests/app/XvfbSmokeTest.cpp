// The converter in a real X server: it starts, its main window maps with the right client area,
// and it closes cleanly when the window is asked to close. Skipped where Xvfb cannot run.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

  QProcess FServer;
  QString FDisplay;

private slots:
  void initTestCase() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
      QSKIP("Xvfb is not installed");
    // The first display number whose socket is free.
    for (int n = 90 + QCoreApplication::applicationPid() % 50; n < 200 && FDisplay.isEmpty(); ++n) {
      if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
          QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
        continue;
      FServer.start(xvfb, {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), "0",
                           QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
      if (!FServer.waitForStarted(5000))
        QSKIP("Xvfb cannot start");
      QElapsedTimer timer;
      timer.start();
      while (timer.elapsed() < 10000 && FServer.state() == QProcess::Running &&
             !QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
        QThread::msleep(50);
      if (FServer.state() == QProcess::Running)
        FDisplay = QStringLiteral(":%1").arg(n);
    }
    if (FDisplay.isEmpty())
      QSKIP("Xvfb cannot run here");
  }

  void cleanupTestCase() {
    if (FServer.state() == QProcess::Running) {
      FServer.terminate();
      FServer.waitForFinished(5000);
    }
  }

  void MainWindowMapsAndClosesCleanly() {
    Display* display = nullptr;
    QElapsedTimer timer;
    timer.start();
    while (!(display = XOpenDisplay(qPrintable(FDisplay))) && timer.elapsed() < 10000)
      QThread::msleep(50);
    QVERIFY(display);

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), FDisplay);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(FFCONVERTER_PROGRAM), {});
    QVERIFY(app.waitForStarted(10000));

    Window window = 0;
    timer.restart();
    while (!(window = FindMapped(display, "ffconverter")) && timer.elapsed() < 30000 &&
           app.state() == QProcess::Running)
      QThread::msleep(100);
    QVERIFY2(window, app.readAllStandardError().constData());

    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-display"), FDisplay,
                                            QStringLiteral("-id"), QString::number(window)});
    if (info.waitForFinished(10000) && info.exitCode() == 0) {
      const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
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
    QVERIFY(app.waitForFinished(20000));
    const QByteArray errors = app.readAllStandardError();
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QVERIFY2(app.exitCode() == 0, errors.constData());
    QVERIFY2(!errors.contains("Sanitizer") && !errors.contains("runtime error"),
             errors.constData());
    XCloseDisplay(display);
  }
};

QTEST_GUILESS_MAIN(XvfbSmokeTest)
#include "XvfbSmokeTest.moc"
