// Watched folders in the window: files put in become rows that start by themselves, join a batch
// under way, are converted once across restarts, and stop coming when the watch is stopped; the
// watches that would feed themselves their outputs are refused, and a folder that goes away ends
// its watch in words.
#include "app/AppTestSupport.h"

#include "Platform/FolderWatch.h"
#include "QtMainThread.h"
#include "SavedList.h"
#include "WatchFoldersDialog.h"
#include "WatchedFolders.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QtTest>

namespace {

constexpr auto Settle = std::chrono::milliseconds(200);

// MKV into AOut, the rest as the dialog starts.
TOptionChoices MkvInto(const QString& AOut) {
  TOptionChoices choices;
  choices.Format = 6;
  choices.OutPath = AOut.toStdString();
  return choices;
}

// Every file under AFolder, hidden ones included, by name relative to it.
QStringList FilesUnder(const QString& AFolder) {
  QStringList names;
  QDirIterator it(AFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext())
    names << QDir(AFolder).relativeFilePath(it.next());
  names.sort();
  return names;
}

int RowsIn(TTestWindow& AWindow, TTaskState AState) {
  int count = 0;
  for (const TTaskRow& row : AWindow.Tasks().Rows())
    count += row.State == AState;
  return count;
}

} // namespace

class WatchFoldersTest : public QObject {
  Q_OBJECT

  QString FSource;  // a clip to copy into the watched folders
  QString FLong;    // one that takes a while to convert
  QString FStaging; // where files are made before they are moved in

  // A copy of the clip moved into AFolder as AName (a rename: the watch sees it arrive whole).
  void MoveIn(const QString& AFolder, const QString& AName) {
    const QString temp = QDir(FStaging).filePath(AName);
    QFile::remove(temp);
    QVERIFY(QFile::copy(FSource, temp));
    QVERIFY(QFile::rename(temp, QDir(AFolder).filePath(AName)));
  }

private slots:
  void initTestCase() {
    QStandardPaths::setTestModeEnabled(true);
    InstallQtMainThreadPump();
    const QString sources = TestFolder(QStringLiteral("sources"));
    FSource = MakeSource(sources + "/clip.mkv", Clip(1));
    FLong = MakeSource(sources + "/long.mkv", Clip(8));
    FStaging = TestFolder(QStringLiteral("staging"));
  }

  void cleanupTestCase() { UninstallQtMainThreadPump(); }

  void init() {
    QSettings().clear();
    QFile::remove(TfrmConverter::SavedListPath());
  }

  void FilesBecomeRowsConvertedOnceAcrossRestarts() {
    const QString in = TestFolder(QStringLiteral("in"));
    const QString out = TestFolder(QStringLiteral("out"));
    MoveIn(in, QStringLiteral("first.mkv"));
    QDateTime firstWritten;
    {
      TTestWindow w;
      w.WatchFolder = in;
      w.WatchChoices = MkvInto(out);
      w.WatchedFolders().SetSettle(Settle);
      QSignalSpy ended(&w, &TfrmConverter::BatchEnded);
      w.AddWatch(false);
      // The settings dialog was shown on the file that is there; no box.
      QCOMPARE(w.DialogCalls, 1);
      QVERIFY(w.Messages.empty());
      QCOMPARE(w.btnWatch->text(), QStringLiteral("正在监视 1 个文件夹…"));
      // The file there at the start is taken up and its batch starts by itself.
      QVERIFY(WaitFor([&] { return w.Rows() == 1 && !w.Running() && ended.count() == 1; }));
      QCOMPARE(RowsIn(w, TTaskState::Finished), 1);
      MoveIn(in, QStringLiteral("second.mkv"));
      QVERIFY(WaitFor([&] { return RowsIn(w, TTaskState::Finished) == 2 && !w.Running(); }));
      QCOMPARE(w.Rows(), 2);
      QCOMPARE(w.Tasks().Row(1).OutputFile, QDir(out).filePath("second_(new).mkv"));
      firstWritten = QFileInfo(QDir(out).filePath("first_(new).mkv")).lastModified();
    }
    // Whole outputs under their names, no part file left beside them.
    QCOMPARE(FilesUnder(out), (QStringList{"first_(new).mkv", "second_(new).mkv"}));

    // The next run watches the folder again and converts nothing twice; a new file is converted.
    TTestWindow w;
    w.WatchedFolders().SetSettle(Settle);
    w.RestoreWatches();
    QCOMPARE(w.WatchedFolders().ActiveCount(), 1);
    const TWatchedFolders::TWatch& watch = w.WatchedFolders().Watches().front();
    QCOMPARE(watch.Settings.Folder, in);
    QCOMPARE(QString::fromStdString(watch.Settings.Choices.OutPath), out + "/");
    QVERIFY(WaitFor([&] { return watch.Skipped == 2; }));
    MoveIn(in, QStringLiteral("third.mkv"));
    QVERIFY(WaitFor([&] { return RowsIn(w, TTaskState::Finished) == 1 && !w.Running(); }));
    QCOMPARE(w.Rows(), 1);
    QCOMPARE(QFileInfo(QDir(out).filePath("first_(new).mkv")).lastModified(), firstWritten);
    QCOMPARE(FilesUnder(out),
             (QStringList{"first_(new).mkv", "second_(new).mkv", "third_(new).mkv"}));

    // Stopped in the list of watches: forgotten, and files put in stay where they are.
    TfrmWatchFolders dialog(w.WatchedFolders(), &w);
    QCOMPARE(dialog.tblWatches->rowCount(), 1);
    QVERIFY(dialog.tblWatches->item(0, 3)->text().startsWith(QStringLiteral("监视中")));
    QVERIFY(!dialog.btnStopWatch->isEnabled());
    dialog.tblWatches->selectRow(0);
    QVERIFY(dialog.btnStopWatch->isEnabled());
    dialog.btnStopWatch->click();
    QCOMPARE(dialog.tblWatches->rowCount(), 0);
    QCOMPARE(w.btnWatch->text(), QStringLiteral("监视文件夹…"));
    QSettings settings;
    QCOMPARE(settings.beginReadArray(QStringLiteral("watches")), 0);
    settings.endArray();
    MoveIn(in, QStringLiteral("fourth.mkv"));
    QTest::qWait(static_cast<int>(Settle.count()) * 5);
    QCOMPARE(w.Rows(), 1);
  }

  void FilesJoinABatchUnderWayAndMirrorSubFolders() {
    const QString in = TestFolder(QStringLiteral("in2"));
    const QString out = TestFolder(QStringLiteral("out2"));
    const QString manualOut = TestFolder(QStringLiteral("manual2"));
    TTestWindow w;
    w.OutDir = manualOut;
    w.AddThrough({FLong});
    QSignalSpy ended(&w, &TfrmConverter::BatchEnded);
    w.btnStartClick();
    QVERIFY(w.Running());
    w.btnPauseClick();

    // The folder is empty: the dialog is shown on a file the user picks, after saying so.
    w.WatchFolder = in;
    w.WatchChoices = MkvInto(out);
    w.Files = {FSource};
    w.WatchedFolders().SetSettle(Settle);
    w.AddWatch(true);
    QCOMPARE(w.Messages.size(), size_t(1));
    QVERIFY(w.Messages[0].second.contains(in));
    QCOMPARE(w.DialogCalls, 2);
    QCOMPARE(w.WatchedFolders().ActiveCount(), 1);

    // A sub-folder made after the start, and a file in it and one at the top.
    QVERIFY(QDir(in).mkdir(QStringLiteral("day1")));
    MoveIn(in + "/day1", QStringLiteral("a.mkv"));
    MoveIn(in, QStringLiteral("b.mkv"));
    QVERIFY(WaitFor([&] { return w.Rows() == 3; }));
    // They joined the paused batch, which counts them.
    QVERIFY(w.Running());
    QVERIFY(w.lblStatus->text().endsWith(QStringLiteral("0/3")));
    w.btnResumeClick();
    QVERIFY(w.WaitBatch(120000));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(RowsIn(w, TTaskState::Finished), 3);
    QCOMPARE(FilesUnder(out), (QStringList{"b_(new).mkv", "day1/a_(new).mkv"}));
    // Their outputs reach their names only when whole, also when taken up from the kept list.
    w.SaveList();
    w.FlushList();
    const std::vector<TTaskRow> kept = ReadSavedList(TfrmConverter::SavedListPath());
    QCOMPARE(kept.size(), size_t(3));
    QVERIFY(kept[0].Output.Staging == TOutputStaging::Direct);
    QVERIFY(kept[1].Output.Staging == TOutputStaging::StagedKeep);
    QVERIFY(kept[2].Output.Staging == TOutputStaging::StagedKeep);
  }

  // Without conversion threads the batch a watch starts runs inside the call that takes the files
  // up, the window serving its events meanwhile; files that come during it are converted too.
  void ABatchInTheWindowsThreadTakesUpFilesToo() {
    const QString in = TestFolder(QStringLiteral("in3"));
    const QString out = TestFolder(QStringLiteral("out3"));
    MoveIn(in, QStringLiteral("one.mkv"));
    TTestWindow w;
    w.chkThreadMode->setChecked(false);
    w.WatchFolder = in;
    w.WatchChoices = MkvInto(out);
    w.WatchedFolders().SetSettle(Settle);
    w.AddWatch(false);
    // The second file comes while the first batch runs (a timer's turn inside it).
    QTimer poll;
    poll.setInterval(20);
    bool moved = false;
    connect(&poll, &QTimer::timeout, &w, [&] {
      if (!moved && w.Running()) {
        moved = true;
        MoveIn(in, QStringLiteral("two.mkv"));
      }
    });
    poll.start();
    QVERIFY(WaitFor([&] { return RowsIn(w, TTaskState::Finished) == 2 && !w.Running(); }));
    QVERIFY(moved);
    QCOMPARE(FilesUnder(out), (QStringList{"one_(new).mkv", "two_(new).mkv"}));
  }

  // An unattended window: a failure box left open while later batches fail too does not get
  // another box on top of it; their failures come in one box once it is closed.
  void FailuresOfLaterBatchesWaitForTheOpenBox() {
    const QString in = TestFolder(QStringLiteral("in4"));
    const QString blocked = TestFolder(QStringLiteral("out4")) + "/file";
    {
      QFile file(blocked); // the output folder is a file: every task fails
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    TTestWindow w;
    w.WatchFolder = in;
    w.WatchChoices = MkvInto(blocked);
    w.WatchedFolders().SetSettle(Settle);
    int depth = 0, deepest = 0;
    QStringList boxes;
    // A modal box: an event loop of its own until the user closes it (AClose).
    auto modal = [&](const std::function<bool()>& AClose) {
      QEventLoop loop;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (AClose())
          loop.quit();
      });
      poll.start(10);
      loop.exec();
    };
    QElapsedTimer since;
    w.ShowMessage = [&](QMessageBox::Icon, const QString& AText) {
      boxes << AText;
      deepest = std::max(deepest, ++depth);
      if (boxes.size() > 1) {
        --depth;
        return;
      }
      // While the first box is open, a second file comes and its batch fails too.
      MoveIn(in, QStringLiteral("second.mkv"));
      since.invalidate();
      modal([&] {
        if (RowsIn(w, TTaskState::Failed) < 2 || w.Running())
          return false;
        if (!since.isValid())
          since.start();
        return since.elapsed() > 300; // its box had time to come
      });
      --depth;
    };
    MoveIn(in, QStringLiteral("first.mkv"));
    w.AddWatch(false);
    QVERIFY(WaitFor([&] { return boxes.size() == 2; }));
    QCOMPARE(deepest, 1);
    QVERIFY2(boxes[0].contains(QStringLiteral("first.mkv")), qPrintable(boxes[0]));
    QVERIFY2(boxes[1].contains(QStringLiteral("second.mkv")), qPrintable(boxes[1]));
  }

  // Watches whose outputs a watch would take up as new sources, and the same watch twice.
  void WatchesThatFeedThemselvesAreRefused() {
    const QString a = TestFolder(QStringLiteral("a"));
    const QString b = TestFolder(QStringLiteral("b"));
    const QString aSub = a + "/converted";
    QVERIFY(QDir().mkpath(aSub));
    TWatchedFolders watches(TfrmConverter::MediaExtensions());
    QString error;
    QVERIFY(watches.Add({b, false, MkvInto(aSub)}, error));

    struct TCase {
      const char* Name;
      TWatchSettings Settings;
      QString Expected; // part of the refusal; empty: accepted
    };
    const TCase cases[] = {
        {"beside the sources", {a, false, MkvInto(QString::fromLatin1(SameAsInput))}, "别的文件夹"},
        {"into the watched folder", {a, false, MkvInto(a)}, "之内"},
        {"into a sub-folder, watched too", {a, true, MkvInto(aSub)}, "之内"},
        {"into another watch's folder", {a, false, MkvInto(b)}, "之内"},
        {"the same again", {b, false, MkvInto(aSub)}, "已经在用同样的格式"},
        {"not a folder", {FSource, false, MkvInto(b)}, "不是文件夹"},
        {"into a sub-folder, not watched", {a, false, MkvInto(aSub + "/x")}, ""},
    };
    for (const TCase& c : cases) {
      const QString conflict = watches.Conflict(c.Settings);
      if (c.Expected.isEmpty())
        QVERIFY2(conflict.isEmpty(), c.Name);
      else
        QVERIFY2(conflict.contains(c.Expected),
                 qPrintable(QString::fromLatin1(c.Name) + ": " + conflict));
    }
    // A refused watch is neither started nor remembered.
    QVERIFY(!watches.Add({a, false, MkvInto(a)}, error));
    QVERIFY(error.contains(QStringLiteral("之内")));
    QCOMPARE(watches.Watches().size(), size_t(1));
  }

  void AFolderThatGoesAwayEndsItsWatchInWords() {
    const QString in = TestFolder(QStringLiteral("gone"));
    const QString out = TestFolder(QStringLiteral("gone_out"));
    MoveIn(in, QStringLiteral("x.mkv"));
    TTestWindow w;
    w.WatchFolder = in;
    w.WatchChoices = MkvInto(out);
    w.WatchedFolders().SetSettle(Settle);
    w.AddWatch(false);
    QVERIFY(WaitFor([&] { return w.Rows() == 1 && !w.Running(); }));
    QVERIFY(QDir(in).removeRecursively());
    QVERIFY(WaitFor([&] { return w.WatchedFolders().ActiveCount() == 0; }));
    const TWatchedFolders::TWatch& watch = w.WatchedFolders().Watches().front();
    QVERIFY2(watch.Reason.contains(in), qPrintable(watch.Reason));
    QCOMPARE(w.btnWatch->text(), QStringLiteral("监视文件夹…"));
    TfrmWatchFolders dialog(w.WatchedFolders(), &w);
    QVERIFY(dialog.tblWatches->item(0, 3)->text().startsWith(QStringLiteral("已结束：")));
  }

  // A remembered watch whose folder is gone is listed as ended, until it is stopped.
  void AWatchWhoseFolderIsGoneIsListedAsEnded() {
    const QString in = TestFolder(QStringLiteral("gone2"));
    {
      TWatchedFolders watches(TfrmConverter::MediaExtensions());
      QString error;
      QVERIFY(watches.Add({in, false, MkvInto(TestFolder(QStringLiteral("gone2_out")))}, error));
    }
    QVERIFY(QDir(in).removeRecursively());
    TTestWindow w;
    w.RestoreWatches();
    QCOMPARE(w.WatchedFolders().Watches().size(), size_t(1));
    QCOMPARE(w.WatchedFolders().ActiveCount(), 0);
    QVERIFY(w.WatchedFolders().Watches().front().Reason.contains(in));
    QVERIFY(w.LogText().contains(QStringLiteral("***Cannot watch folder ") + in));
  }

  // The system's limit, as the watch reports it, reaches the user in the box.
  void TheWatchLimitIsSaidInTheBox() {
    const QString in = TestFolder(QStringLiteral("limit"));
    const QString out = TestFolder(QStringLiteral("limit_out"));
    MoveIn(in, QStringLiteral("x.mkv"));
    TFolderWatchCalls calls;
    calls.AddWatch = [](int, const char*, uint32_t) {
      errno = ENOSPC;
      return -1;
    };
    SetFolderWatchCallsForTests(calls);
    TTestWindow w;
    w.WatchFolder = in;
    w.WatchChoices = MkvInto(out);
    w.AddWatch(false);
    SetFolderWatchCallsForTests({});
    QCOMPARE(w.WatchedFolders().Watches().size(), size_t(0));
    QCOMPARE(w.Messages.size(), size_t(1));
    QVERIFY2(w.Messages[0].second.contains(QStringLiteral("max_user_watches")),
             qPrintable(w.Messages[0].second));
  }
};

QTEST_MAIN(WatchFoldersTest)
#include "WatchFoldersTest.moc"
