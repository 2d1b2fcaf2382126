// The converter's windows on a screen of a given size (FF_TEST_SCREEN, "1024x728" when unset: a
// 1024x768 screen less its task bar; CTest also runs it at 1920x1080). Every window and dialog
// fits the screen's available area in both languages, the settings dialog keeps its buttons and
// output folder in sight and shows its whole self where the screen holds it, and the preview
// windows keep off the main window's tool bar, beside the main window where there is room.
#include "app/AppTestSupport.h"

#include "OptionFrm.h"
#include "OptionWidgets.h"
#include "PreviewWindows.h"
#include "Previewer.h"
#include "ProcessSetup.h"
#include "QtMainThread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>
#include <QtTest>

namespace {

QSize ScreenSize() {
  const QList<QByteArray> parts = qgetenv("FF_TEST_SCREEN").split('x');
  if (parts.size() == 2 && parts[0].toInt() > 0 && parts[1].toInt() > 0)
    return QSize(parts[0].toInt(), parts[1].toInt());
  return QSize(1024, 728);
}

// Room beside a main window of 813 px and more.
bool WideScreen() {
  return ScreenSize().width() >= 1600;
}

// Qt's offscreen platform takes its screens from a file.
QString ConfigureScreen(QSize ASize) {
  const QString path = QDir::temp().filePath(
      QStringLiteral("window_fit_tests_%1.json").arg(QCoreApplication::applicationPid()));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    qFatal("cannot write %s", qPrintable(path));
  file.write(QStringLiteral("{\"screens\": [{\"name\": \"trial\", \"x\": 0, \"y\": 0, "
                            "\"width\": %1, \"height\": %2}]}")
                 .arg(ASize.width())
                 .arg(ASize.height())
                 .toUtf8());
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
  return path;
}

void UseLanguage(const QString& ALanguage) {
  for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  QVERIFY(InstallTranslation(*qApp, ALanguage));
}

// Whether the whole widget shows: shown, and cut by none of the widgets it lies in.
bool InSight(const QWidget* AWidget) {
  if (!AWidget->isVisible())
    return false;
  QRect seen = AWidget->rect();
  for (const QWidget* w = AWidget; !w->isWindow(); w = w->parentWidget())
    seen = seen.translated(w->pos()).intersected(w->parentWidget()->rect());
  return seen.size() == AWidget->size();
}

QList<QWidget*> PreviewWindows() {
  QList<QWidget*> shown;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->objectName() == QStringLiteral("frmPreview") && window->isVisible())
      shown << window;
  return shown;
}

} // namespace

class WindowFitTest : public QObject {
  Q_OBJECT

  QString FSource;

private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    InstallQtMainThreadPump();
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(),
             QRect(QPoint(0, 0), ScreenSize()));
    TMediaSpec spec;
    spec.Width = 1280;
    spec.Height = 720;
    FSource = MakeSource(TestFolder(QStringLiteral("fit")) + "/source.mkv", spec);
  }

  void cleanupTestCase() {
    UseLanguage(QStringLiteral("zh"));
    UninstallQtMainThreadPump();
  }

  void init() {
    QSettings().clear();
    QFile::remove(TfrmConverter::SavedListPath());
  }

  void WindowsFitTheScreen_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("Chinese") << QStringLiteral("zh");
    QTest::newRow("English") << QStringLiteral("en");
  }

  void WindowsFitTheScreen() {
    QFETCH(QString, language);
    UseLanguage(language);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    TTestWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY2(area.contains(w.frameGeometry()), qPrintable(language));

    TVAVavuvur decoder;
    QVERIFY(decoder.LoadAVLib(std::string()));
    QVERIFY(decoder.LoadFile(FSource.toStdString()));
    TfrmOption d(&w);
    d.SetDecoder(&decoder);
    d.SetRemainingCount(2); // the widest row of the bottom
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QVERIFY2(area.contains(d.frameGeometry()), qPrintable(language));
    // The buttons and the output folder without scrolling.
    const QList<QWidget*> bottom = {d.btnOk,      d.btnCancel,    d.btnOutPath,
                                    d.edtOutPath, d.chkOverwrite, d.chkApplyToRest};
    for (const QWidget* control : bottom)
      QVERIFY2(InSight(control),
               qPrintable(control->objectName() + control->metaObject()->className()));
    if (WideScreen()) {
      // The whole dialog, as on any screen that holds it: nothing to scroll.
      QCOMPARE(d.size(), d.sizeHint());
      QVERIFY(!d.scrBody->horizontalScrollBar()->isVisible());
      QVERIFY(!d.scrBody->verticalScrollBar()->isVisible());
      QVERIFY(InSight(d.btnsFormats->button(5)));
    }
    // Every other control is there to scroll to: the last format of the first row, the last of
    // the settings and the clip's controls.
    const QList<QWidget*> others = {d.btnsFormats->button(5), d.btnHue, d.chkSmartCut,
                                    d.grpAVFileInfo};
    for (QWidget* control : others) {
      d.scrBody->ensureWidgetVisible(control, 0, 0);
      QVERIFY2(InSight(control), qPrintable(control->metaObject()->className()));
    }

    // The picture at its own size: 1280x720 scrolls in a window of the small screen.
    TActualSizeWindow actual(QImage(1280, 720, QImage::Format_RGB32), QStringLiteral("1280x720"),
                             &d);
    actual.show();
    QVERIFY(QTest::qWaitForWindowExposed(&actual));
    QVERIFY(area.contains(actual.frameGeometry()));
    QCOMPARE(actual.View()->widget()->size(), QSize(1280, 720));
    if (WideScreen())
      QCOMPARE(actual.size(), QSize(1280, 720));
    actual.close();
    d.hide();
    decoder.CloseFile();
  }

  void PreviewWindowsKeepOffTheToolBar_data() {
    QTest::addColumn<bool>("maximised");
    QTest::newRow("main window centred") << false;
    QTest::newRow("main window maximised") << true;
  }

  // Two preview windows made through the engine's maker, as two tasks' first frames make them.
  void PreviewWindowsKeepOffTheToolBar() {
    QFETCH(bool, maximised);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    TTestWindow w;
    if (maximised)
      w.showMaximized();
    else
      w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(WaitFor([&] { return !maximised || w.frameGeometry() == area; }));
    TBitmap picture;
    picture.SetSize(1280, 720);
    {
      TPreviewer first, second;
      QVERIFY(first.PaintFrame(&picture, 1, 0));
      QVERIFY(second.PaintFrame(&picture, 1, 0));
      const QList<QWidget*> previews = PreviewWindows();
      QCOMPARE(previews.size(), 2);
      const QRect toolBar(w.Panel1->mapToGlobal(QPoint(0, 0)), w.Panel1->size());
      QVERIFY(w.btnExit->parentWidget() == w.Panel1 && w.btnAdd->parentWidget() == w.Panel1);
      for (const QWidget* preview : previews) {
        const QRect frame = preview->frameGeometry();
        QVERIFY2(area.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                      .arg(frame.x())
                                                      .arg(frame.y())
                                                      .arg(frame.width())
                                                      .arg(frame.height())));
        QVERIFY(!frame.intersects(toolBar));
        if (WideScreen() && !maximised)
          QVERIFY(!frame.intersects(w.frameGeometry()));
      }
      QVERIFY(previews[0]->frameGeometry().topLeft() != previews[1]->frameGeometry().topLeft());
    }
    // The engine's side frees them.
    QVERIFY(PreviewWindows().isEmpty());
  }
};

int main(int argc, char* argv[]) {
  const QString screens = ConfigureScreen(ScreenSize());
  QApplication app(argc, argv);
  WindowFitTest test;
  const int result = QTest::qExec(&test, argc, argv);
  QFile::remove(screens);
  return result;
}

#include "WindowFitTest.moc"
