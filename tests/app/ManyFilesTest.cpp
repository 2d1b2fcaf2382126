// The converter with a folder of 5,000 small files under the usual soft limit of 1024 open files:
// the rows come in while the window keeps serving its event loop, the batch converts every one of
// them, and no descriptor runs out and no empty output is left. Adding can be cancelled.
#include "app/AppTestSupport.h"

#include "ProcessSetup.h"
#include "QtMainThread.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <dirent.h>
#include <sys/resource.h>

namespace {

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir))
      ++count;
    closedir(dir);
  }
  return count - 2; // "." and ".."
}

// A folder of ACount copies of one tiny clip (five 64x48 pictures).
QString ManySources(const QString& AName, int ACount) {
  const QString folder = TestFolder(AName);
  TMediaSpec spec;
  spec.Width = 64;
  spec.Height = 48;
  spec.VideoFrames = 5;
  const QString sample =
      MakeSource(QDir(QString::fromStdString(TestMediaDir())).filePath("tiny.mkv"), spec);
  for (int i = 0; i < ACount; ++i)
    if (!QFile::copy(sample, QStringLiteral("%1/c%2.mkv").arg(folder).arg(i, 5, 10, QChar('0'))))
      qFatal("cannot copy the sample");
  return folder;
}

} // namespace

class ManyFilesTest : public QObject {
  Q_OBJECT

  rlimit FLimit{};

private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    InstallQtMainThreadPump();
    // What a desktop session usually starts with.
    QVERIFY(getrlimit(RLIMIT_NOFILE, &FLimit) == 0);
    rlimit usual = FLimit;
    usual.rlim_cur = std::min<rlim_t>(1024, FLimit.rlim_max);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &usual) == 0);
  }

  void cleanupTestCase() { UninstallQtMainThreadPump(); }

  void init() {
    QSettings().clear();
    QFile::remove(TfrmConverter::SavedListPath());
  }

  void FiveThousandFilesUnderTheUsualDescriptorLimit() {
    const int count = 5000;
    const QString folder = ManySources(QStringLiteral("many"), count);
    const QString out = TestFolder(QStringLiteral("many_out"));
    TTestWindow w;
    w.OutDir = out;
    w.ApplyToRest = true;
    w.OutputOptionString = "-c:v mpeg4 -q:v 10 -an -y";
    w.show();
    const int descriptors = OpenDescriptors();

    // The window keeps turning its event loop while the rows come in.
    int turns = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(10);
    w.AddFiles({folder});
    QVERIFY(w.Adding());
    QVERIFY(w.Rows() < count);
    QVERIFY(w.WaitAdded(1800000));
    ticker.stop();
    QVERIFY2(turns > 20, qPrintable(QString::number(turns)));
    QCOMPARE(w.Rows(), count);
    QCOMPARE(w.DialogCalls, 1);
    // No task and no open file for a row that waits.
    QCOMPARE(w.Encoder().TasksCount(), 0);
    QVERIFY2(OpenDescriptors() <= descriptors + 8,
             qPrintable(QStringLiteral("%1 -> %2").arg(descriptors).arg(OpenDescriptors())));

    w.edtTasksCount->setText(QStringLiteral("4"));
    w.btnStart->click();
    QVERIFY(w.WaitBatch(3600000));
    const QString log = w.LogText();
    QVERIFY2(!log.contains(QStringLiteral("Too many open files")), qPrintable(log.right(2000)));
    QStringList wrong;
    for (int i = 0; i < count; ++i)
      if (w.Cell(i, 8) != QStringLiteral("完成") || QFileInfo(w.OutFileList()[i]).size() <= 0)
        wrong << w.OutFileList()[i] + ": " + w.Cell(i, 8) + " " + w.Tip(i, 8);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.mid(0, 20).join('\n')));
    QVERIFY(w.Messages.empty());
    w.btnClear->click();
    QVERIFY2(OpenDescriptors() <= descriptors + 8,
             qPrintable(QStringLiteral("%1 -> %2").arg(descriptors).arg(OpenDescriptors())));
  }

  void AddingCanBeCancelled() {
    const QString folder = ManySources(QStringLiteral("cancel"), 400);
    TTestWindow w;
    w.ApplyToRest = true;
    w.OutDir = TestFolder(QStringLiteral("cancel_out"));
    w.AddFiles({folder});
    QVERIFY(w.Adding());
    QVERIFY(w.btnCancelAdd->isVisible() || !w.isVisible());
    QVERIFY(!w.btnAdd->isEnabled() && !w.btnStart->isEnabled());
    QVERIFY(WaitFor([&] { return w.Rows() >= 5; }));
    w.btnCancelAdd->click();
    QVERIFY(!w.Adding());
    const int rows = w.Rows();
    QVERIFY(rows >= 5 && rows < 400);
    QVERIFY(w.lblStatus->text().contains(QStringLiteral("取消")));
    QVERIFY(w.btnAdd->isEnabled() && w.btnStart->isEnabled());
    QTest::qWait(100);
    QCOMPARE(w.Rows(), rows);
  }

  // Last: it lifts the limit the others run under.
  void TheProgramRaisesItsSoftLimitToTheHardOne() {
    rlimit now{};
    QCOMPARE(static_cast<rlim_t>(RaiseOpenFileLimit()), FLimit.rlim_max);
    QVERIFY(getrlimit(RLIMIT_NOFILE, &now) == 0);
    QCOMPARE(now.rlim_cur, FLimit.rlim_max);
  }
};

QTEST_MAIN(ManyFilesTest)
#include "ManyFilesTest.moc"
