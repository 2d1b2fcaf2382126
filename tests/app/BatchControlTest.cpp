// The batch without a window: the rows of a task list run through a real encoder, a part of the
// list at a time, and end in the state their task ended in; pause, resume and stop; the batch in
// the main thread.
#include "app/AppTestMedia.h"

#include "BatchControl.h"
#include "Platform/MainThread.h"
#include "QtMainThread.h"

#include <QFile>
#include <QtTest>

#include <set>

namespace {

const std::string Encode = "-c:v mpeg4 -q:v 5 -an -y";

TTaskRow Row(const QString& ASource, const QString& AOutput,
             const std::string& AInputOptions = std::string(),
             const std::string& AOutputOptions = Encode, bool AOverwrite = true) {
  TTaskRow row;
  row.Source = ASource;
  row.OutputFile = AOutput;
  row.Input.FileName = ASource.toStdString();
  row.Input.Options = AInputOptions;
  row.Output.FileName = AOutput.toStdString();
  row.Output.Options = AOutputOptions;
  row.Overwrite = AOverwrite;
  return row;
}

QStringList Names(const TBatchButtons& AButtons) {
  QStringList names;
  const std::pair<bool, const char*> all[] = {
      {AButtons.Add, "Add"},      {AButtons.Remove, "Remove"}, {AButtons.Clear, "Clear"},
      {AButtons.Start, "Start"},  {AButtons.Stop, "Stop"},     {AButtons.Pause, "Pause"},
      {AButtons.Resume, "Resume"}};
  for (const auto& [on, name] : all)
    if (on)
      names << QString::fromLatin1(name);
  return names;
}

// A batch over a list of its own, with what it tells the window recorded.
struct TRig {
  TTaskListModel Tasks;
  TBatchControl Batch{Tasks};
  // The texts of the failures the batch told of, and how often it told (once, at its end).
  QStringList Failures;
  int FailureCalls = 0;
  bool FailuresAfterEnd = true;
  QStringList Log;
  QString Status;
  QStringList Statuses;
  int Ended = 0;

  TRig() {
    if (!Batch.Encoder().LoadAVLib(std::string()))
      qFatal("%s", Batch.Encoder().LastErrMsg().c_str());
    Batch.OnFailures = [this](const std::vector<TBatchFailure>& AFailures) {
      ++FailureCalls;
      FailuresAfterEnd = FailuresAfterEnd && Ended == 1 && !Batch.Running();
      for (const TBatchFailure& failure : AFailures)
        Failures << failure.Text;
    };
    Batch.OnLog = [this](const QStringList& ALines) { Log << ALines; };
    Batch.OnStatus = [this](const QString& AText, int, int) {
      Status = AText;
      Statuses << AText;
    };
    Batch.OnEnded = [this] { ++Ended; };
  }
  void Add(TTaskRow ARow) {
    std::vector<TTaskRow> rows;
    rows.push_back(std::move(ARow));
    Tasks.Append(std::move(rows));
  }
  const TTaskRow& operator[](int ARow) const { return Tasks.Row(ARow); }
  QString StateCell(int ARow) const {
    return Tasks.data(Tasks.index(ARow, TTaskListModel::colState)).toString();
  }
  bool WaitEnd() {
    return WaitFor([this] { return !Batch.Running(); });
  }
};

} // namespace

class BatchControlTest : public QObject {
  Q_OBJECT

  QString FSources;
  QString FOne, FTwo, FLong;

private slots:
  void initTestCase() {
    InstallQtMainThreadPump();
    FSources = TestFolder(QStringLiteral("sources"));
    FOne = MakeSource(FSources + "/one.mkv", Clip(1));
    FTwo = MakeSource(FSources + "/two.mkv", Clip(1));
    FLong = MakeSource(FSources + "/long.mkv", Clip(20));
  }

  void cleanupTestCase() { UninstallQtMainThreadPump(); }

  void RowsEndInTheStateOfTheirTask() {
    const QString dir = TestFolder(QStringLiteral("ends"));
    // A Matroska file that states 4 s and holds about half of them.
    const QString damaged = dir + "/damaged.mkv";
    {
      QFile in(MakeSource(dir + "/whole.mkv", Clip(4))), out(damaged);
      QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
      out.write(in.read(in.size() / 2));
    }
    // Without overwriting, a file that came to a row's output after it was added is kept.
    const QString taken = dir + "/taken.mkv";
    {
      QFile f(taken);
      QVERIFY(f.open(QIODevice::WriteOnly) && f.write("precious") == 8);
    }
    const QString gone = dir + "/gone.mkv";
    TRig rig;
    rig.Add(Row(FOne, dir + "/one_out.mkv"));
    rig.Add(Row(damaged, dir + "/damaged_out.mkv"));
    // H.263 has no 100 x 100 pictures: the encoder refuses to open when the task starts.
    rig.Add(Row(FTwo, dir + "/h263_out.mkv", "", "-c:v h263 -s 100x100 -an -y"));
    rig.Add(Row(FOne, taken, "", "-c:v mpeg4 -an", false));
    rig.Add(Row(gone, dir + "/gone_out.mkv"));
    QVERIFY(rig.Batch.Start(2));
    QCOMPARE(Names(rig.Batch.Buttons()), (QStringList{"Stop", "Pause"}));
    QVERIFY(!rig.Batch.Start(2)); // one batch at a time
    QVERIFY(rig.WaitEnd());

    const struct {
      TTaskState State;
      bool Playable;
      bool HasDetail;
      QString Detail; // a part of it
    } expected[] = {
        {TTaskState::Finished, true, false, {}},
        {TTaskState::FinishedWithErrors, true, true, QStringLiteral("prematurely")},
        {TTaskState::Failed, false, true, {}},
        {TTaskState::Failed, false, true,
         QStringLiteral("文件“%1”已存在，而“覆盖已存在文件”没有勾选").arg(taken)},
        {TTaskState::Failed, false, true, gone},
    };
    for (int i = 0; i < 5; ++i) {
      const TTaskRow& row = rig[i];
      const auto& e = expected[i];
      QVERIFY2(row.State == e.State, qPrintable(QStringLiteral("row %1: %2 (%3)")
                                                    .arg(i)
                                                    .arg(TTaskListModel::StateText(row.State))
                                                    .arg(row.Detail)));
      QCOMPARE(row.Playable, e.Playable);
      QCOMPARE(row.Progress == QStringLiteral("100%"), e.Playable);
      QCOMPARE(!row.Detail.isEmpty(), e.HasDetail);
      QVERIFY2(row.Detail.contains(e.Detail), qPrintable(row.Detail));
    }
    QFile kept(taken);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("precious"));

    // The failures are told once, when the batch has ended, each with a text naming the file and
    // giving the row's whole reason: the two refused when they were handed over first, then the
    // one that failed when it started.
    QCOMPARE(rig.FailureCalls, 1);
    QVERIFY(rig.FailuresAfterEnd);
    QCOMPARE(rig.Failures,
             (QStringList{QStringLiteral("无法转换 %1：\n\n%2").arg(FOne, rig[3].Detail),
                          QStringLiteral("无法转换 %1：\n\n%2").arg(gone, rig[4].Detail),
                          QStringLiteral("转换失败：%1\n\n%2").arg(FTwo, rig[2].Detail)}));
    // The refusals in the log, each as an empty line, the text, an empty line.
    for (const QString& line : {"***Cannot do convert, error: " + rig[3].Detail,
                                "***File open error: " + rig[4].Detail}) {
      const auto at = rig.Log.indexOf(line);
      QVERIFY2(at >= 1 && at + 1 < rig.Log.size(), qPrintable(rig.Log.join('\n')));
      QVERIFY(rig.Log[at - 1].isEmpty() && rig.Log[at + 1].isEmpty());
    }
    // Every row that ended counts, refused ones included.
    QCOMPARE(rig.Statuses.size() >= 2 ? rig.Statuses[rig.Statuses.size() - 2] : QString(),
             QStringLiteral("正在转换：已结束 5/5"));
    QCOMPARE(rig.Status, QStringLiteral("转换结束：完成 1，完成（有错误）1，失败 3，已停止 0"));
    QCOMPARE(Names(rig.Batch.Buttons()), QStringList{"Clear"});
    QCOMPARE(rig.Ended, 1);
    // Every task has given its files back.
    QCOMPARE(rig.Batch.Encoder().TasksCount(), 0);
  }

  // The encoder holds a part of the list at a time: 32 rows, or 8 per thread above four threads.
  // Its task indexes start over with every part, and each task is the one of its row; a pause
  // between two parts holds the next one until resume.
  void PartsOfTheListMapTasksToTheirRows() {
    const QString dir = TestFolder(QStringLiteral("parts"));
    TMediaSpec spec = Clip(1);
    spec.Width = 64;
    spec.Height = 48;
    spec.VideoFrames = 3;
    const QString tiny = MakeSource(dir + "/tiny.mkv", spec);
    const struct { int Threads, Rows, Part; } cases[] = {{2, 34, 32}, {5, 42, 40}};
    for (const auto& c : cases) {
      TRig rig;
      for (int i = 0; i < c.Rows; ++i) {
        const QString source = QStringLiteral("%1/src%2.mkv").arg(dir).arg(i);
        QVERIFY(QFile::exists(source) || QFile::copy(tiny, source));
        rig.Add(Row(source, QStringLiteral("%1/out/%2_%3.mkv").arg(dir).arg(c.Threads).arg(i)));
      }
      struct TEnd {
        int Task;
        std::string Label, Output;
        int TasksHeld;
      };
      std::vector<TEnd> ends;
      int parts = 0;
      TZIRuvavuv& encoder = rig.Batch.Encoder();
      const auto original = encoder.OnTerminate;
      encoder.OnTerminate = [&](TObject* ASender, const TTerminateInfo& AInfo) {
        if (AInfo.TaskIndex >= 0)
          ends.push_back({AInfo.TaskIndex, encoder.InputOptions(AInfo.TaskIndex, 0).LogLabel,
                          encoder.OutputOptions(AInfo.TaskIndex, 0).FileName,
                          encoder.TasksCount()});
        else if (++parts == 1)
          // As a user pressing "暂停" between the two parts.
          QTimer::singleShot(0, &rig.Batch, [&rig] { rig.Batch.Pause(); });
        original(ASender, AInfo);
      };
      QVERIFY(rig.Batch.Start(c.Threads));
      QVERIFY(WaitFor([&] { return parts == 1 && rig.Batch.Buttons().Resume; }));
      QTest::qWait(300);
      QVERIFY(rig.Batch.Running());
      for (int i = 0; i < c.Rows; ++i)
        QCOMPARE(rig[i].State, i < c.Part ? TTaskState::Finished : TTaskState::Queued);
      rig.Batch.Resume();
      QVERIFY(rig.WaitEnd());
      QCOMPARE(parts, 2);

      QCOMPARE(static_cast<int>(ends.size()), c.Rows);
      std::set<int> rows;
      bool restarted = false;
      for (const TEnd& end : ends) {
        QVERIFY(end.Task < c.Part && end.TasksHeld <= c.Part);
        // The row that the task's output belongs to, and the label its log lines carry.
        const QString output = QString::fromStdString(end.Output);
        const int row = QFileInfo(output).completeBaseName().section('_', 1).toInt();
        QCOMPARE(rig[row].OutputFile, output);
        QCOMPARE(QString::fromStdString(end.Label),
                 QStringLiteral("%1 src%2.mkv").arg(row + 1).arg(row));
        rows.insert(row);
        restarted = restarted || (row >= c.Part && end.Task == row - c.Part);
      }
      QCOMPARE(static_cast<int>(rows.size()), c.Rows);
      QVERIFY(restarted);
      for (int i = 0; i < c.Rows; ++i) {
        QCOMPARE(rig[i].State, TTaskState::Finished);
        QVERIFY(QFileInfo(rig[i].OutputFile).size() > 0);
      }
    }
  }

  void PauseResumeAndStop() {
    const QString dir = TestFolder(QStringLiteral("stop"));
    TRig rig;
    // Paced: each takes its twenty seconds.
    for (int i = 0; i < 3; ++i)
      rig.Add(Row(FLong, QStringLiteral("%1/long%2.mkv").arg(dir).arg(i), "-re"));
    QVERIFY(rig.Batch.Start(2));
    // Two at a time: the third row waits.
    QVERIFY(WaitFor([&] { return !rig[0].Time.isEmpty() && !rig[1].Time.isEmpty(); }));
    QCOMPARE(rig[0].State, TTaskState::Running);
    QCOMPARE(rig[2].State, TTaskState::Queued);
    QVERIFY(rig[2].Time.isEmpty());

    // A task's error lines reach its row while it runs: the first one, not warnings.
    QCOMPARE(rig.Batch.RowOfTask(1), 1);
    const TLogTaskID task = rig.Batch.Encoder().FFmpegs(1)->LogTask();
    rig.Batch.TaskLogLine(task, llWarning, QStringLiteral("only a warning"));
    QVERIFY(rig[1].Detail.isEmpty());
    rig.Batch.TaskLogLine(task, llError, QStringLiteral("the first error"));
    rig.Batch.TaskLogLine(task, llError, QStringLiteral("the second error"));
    rig.Batch.TaskLogLine(task + 1000, llError, QStringLiteral("another task's"));
    QCOMPARE(rig[1].Detail, QStringLiteral("the first error"));
    QVERIFY(rig[0].Detail.isEmpty());

    rig.Batch.Pause();
    QCOMPARE(Names(rig.Batch.Buttons()), (QStringList{"Stop", "Resume"}));
    rig.Batch.Pause(); // not offered: nothing
    QVERIFY(rig.Batch.Encoder().Paused());
    // The pause is shown: on the running rows and in the status area.
    QCOMPARE(rig.StateCell(0), QStringLiteral("已暂停"));
    QCOMPARE(rig.StateCell(2), QString());
    QCOMPARE(rig.Status, QStringLiteral("已暂停：已结束 0/3"));
    QTest::qWait(700); // a progress report on its way is taken in
    const QString paused = rig[0].Time;
    QTest::qWait(1500);
    QCOMPARE(rig[0].Time, paused);
    rig.Batch.Resume();
    QCOMPARE(Names(rig.Batch.Buttons()), (QStringList{"Stop", "Pause"}));
    QCOMPARE(rig.StateCell(0), QStringLiteral("转换中"));
    QCOMPARE(rig.Status, QStringLiteral("正在转换：已结束 0/3"));
    QVERIFY(WaitFor([&] { return rig[0].Time != paused; }));

    rig.Batch.Stop();
    QVERIFY(rig.WaitEnd());
    for (int i = 0; i < 3; ++i)
      QCOMPARE(rig[i].State, TTaskState::Stopped);
    // What the two wrote plays up to where they stopped; the third never wrote anything.
    QVERIFY(rig[0].Playable && rig[1].Playable);
    QVERIFY(!rig[2].Playable && !rig[2].Started);
    QVERIFY(rig[0].Started && rig[1].Started);
    QVERIFY(rig.Failures.isEmpty());
    QCOMPARE(rig.Status, QStringLiteral("转换结束：完成 0，完成（有错误）0，失败 0，已停止 3"));
    QCOMPARE(Names(rig.Batch.Buttons()), QStringList{"Clear"});
    QCOMPARE(rig.Ended, 1);
  }

  void WithoutThreadsTheBatchRunsInsideStart() {
    const QString dir = TestFolder(QStringLiteral("inline"));
    TRig rig;
    rig.Add(Row(FOne, dir + "/one.mkv"));
    rig.Add(Row(FTwo, dir + "/two.mkv"));
    // Progress asks for a repaint, as nothing paints while the batch holds the main thread.
    int repaints = 0;
    bool elsewhere = false;
    QStringList buttons;
    rig.Batch.OnRepaint = [&] {
      if (rig.Batch.Running()) {
        repaints += rig.Batch.InMainThread();
        elsewhere = elsewhere || !IsMainThread();
        buttons = Names(rig.Batch.Buttons());
      }
    };
    QVERIFY(rig.Batch.Start(0));
    // Done before Start returned.
    QVERIFY(!rig.Batch.Running());
    QCOMPARE(rig.Ended, 1);
    QVERIFY(repaints > 0 && !elsewhere);
    // Stop is offered, pause is not: a task paused in the main thread would hold it.
    QCOMPARE(buttons, QStringList{"Stop"});
    QCOMPARE(rig[0].State, TTaskState::Finished);
    QCOMPARE(rig[1].State, TTaskState::Finished);
    QCOMPARE(rig[1].Progress, QStringLiteral("100%"));
    QCOMPARE(Names(rig.Batch.Buttons()), QStringList{"Clear"});
  }

  // A batch in the main thread takes the thread's events while it runs, so a stop given from the
  // event loop (a click on "停止") reaches it, and it ends with its rows stopped.
  void ABatchInTheMainThreadTakesAStop() {
    const QString dir = TestFolder(QStringLiteral("inline_stop"));
    TRig rig;
    // Paced: twenty seconds each, unless stopped.
    rig.Add(Row(FLong, dir + "/long0.mkv", "-re"));
    rig.Add(Row(FLong, dir + "/long1.mkv", "-re"));
    bool stopAsked = false;
    int timerTicks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      ++timerTicks;
      if (!stopAsked && !rig[0].Time.isEmpty() && rig.Batch.Running()) {
        stopAsked = true;
        QMetaObject::invokeMethod(
            &rig.Batch, [&] { rig.Batch.Stop(); }, Qt::QueuedConnection);
      }
    });
    ticker.start(20);
    QVERIFY(rig.Batch.Start(0));
    ticker.stop();
    QVERIFY(stopAsked);
    QVERIFY(timerTicks > 1);
    QVERIFY(!rig.Batch.Running());
    QCOMPARE(rig[0].State, TTaskState::Stopped);
    QCOMPARE(rig[1].State, TTaskState::Stopped);
    QVERIFY(rig.Failures.isEmpty());
    QCOMPARE(rig.Status, QStringLiteral("转换结束：完成 0，完成（有错误）0，失败 0，已停止 2"));
  }
};

QTEST_GUILESS_MAIN(BatchControlTest)
#include "BatchControlTest.moc"
