// The main window driven through its widgets: adding, removing and clearing tasks, running them in
// threads or in the main thread, the enabled buttons along the way, and what reaches the user.
#include "app/AppTestSupport.h"

#include "AppArt.h"
#include "OptionFrm.h"
#include "PreviewWindows.h"
#include "ProcessSetup.h"

#include "Platform/MainThread.h"
#include "QtMainThread.h"
#include "cli/ChildProcess.h"
#include "common/DamagedMedia.h"
#include "common/MediaProbe.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableView>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The buttons that can be pressed, by caption.
QStringList Enabled(TfrmConverter& AWindow) {
  QStringList names;
  for (QPushButton* b : {AWindow.btnAdd, AWindow.btnRemove, AWindow.btnClear, AWindow.btnStart,
                         AWindow.btnStop, AWindow.btnPause, AWindow.btnResume, AWindow.btnExit})
    if (b->isEnabled())
      names << b->text();
  return names;
}

} // namespace

class ConverterFrmTest : public QObject {
  Q_OBJECT

  QString FSources;
  QString FOne, FTwo, FThree;

private slots:
  void initTestCase() {
    // Settings and the saved list go to a folder of the tests, not the user's.
    QStandardPaths::setTestModeEnabled(true);
    InstallQtMainThreadPump();
    FSources = TestFolder(QStringLiteral("sources"));
    FOne = MakeSource(FSources + "/one.mkv", Clip(1));
    FTwo = MakeSource(FSources + "/two.mkv", Clip(1));
    FThree = MakeSource(FSources + "/three.mkv", Clip(1));
  }

  void cleanupTestCase() { UninstallQtMainThreadPump(); }

  // Every test starts from the settings' defaults and no saved list.
  void init() {
    QSettings().clear();
    QFile::remove(TfrmConverter::SavedListPath());
  }

  void WindowShowsEveryControlInItsInitialState() {
    TTestWindow w;
    w.show();
    QCOMPARE(w.size(), QSize(813, 624));
    QCOMPARE(w.minimumSize(), QSize(813, 624));
    QVERIFY(w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!w.windowTitle().isEmpty());
    QCOMPARE(w.Panel2->height(), 125);
    QCOMPARE(w.Panel1->height(), 49);
    QCOMPARE(w.Label3->text(), QStringLiteral("支持视频，音频，图像格式转码"));
    QCOMPARE(Enabled(w), (QStringList{"添加", "退出"}));
    QVERIFY(w.chkThreadMode->isChecked());
    QCOMPARE(w.edtTasksCount->text(), QStringLiteral("1"));
    QVERIFY(!w.chkPreview->isChecked());

    const QStringList captions{"源路径", "总时长",     "大小",     "输出路径", "进度",
                               "FPS",    "当前时间戳", "输出大小", "状态"};
    const int widths[] = {100, 65, 70, 150, 60, 40, 80, 70};
    QCOMPARE(w.Tasks().columnCount(), 9);
    for (int i = 0; i < 9; ++i)
      QCOMPARE(w.Tasks().headerData(i, Qt::Horizontal).toString(), captions[i]);
    for (int i = 0; i < 8; ++i)
      QCOMPARE(w.lvFiles->columnWidth(i), widths[i]);
    QCOMPARE(w.lvFiles->height(), 147);
    QVERIFY(w.lvFiles->showGrid());
    QCOMPARE(w.lvFiles->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(w.lvFiles->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(w.lvFiles->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(w.mmoLog->isReadOnly());
    QVERIFY(w.mmoLog->maximumBlockCount() >= 100000);

    QStringList items;
    for (QAction* a : w.PopupMenu1->actions())
      items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(items, (QStringList{"添加", "移除", "清空", "-", "播放输出", "打开目录", "复制命令行",
                                 "-", "监视文件夹…"}));

    // The two radio groups sit outside the visible area and still act.
    QVERIFY(!w.rect().intersects(w.grpLogLevel->geometry()));
    QVERIFY(!w.rect().intersects(w.grpPriority->geometry()));
    QCOMPARE(w.grpLogLevelItems->checkedButton()->text(), QStringLiteral("Info"));
    QCOMPARE(w.grpPriorityItems->checkedButton()->text(), QStringLiteral("Lower"));
    w.grpLogLevelItems->button(3)->click(); // "Error"
    QCOMPARE(GlobalLogger()->LogLevel(), llError);
    w.grpLogLevelItems->button(5)->click();
    QCOMPARE(GlobalLogger()->LogLevel(), llInfo);

    // Larger, the list and the log take the room; the banner is painted for its width.
    const int logHeight = w.mmoLog->height();
    w.resize(1200, 900);
    QTRY_VERIFY2(w.lvFiles->height() > 147 && w.mmoLog->height() > logHeight,
                 qPrintable(QStringLiteral("%1 %2 %3")
                                .arg(w.lvFiles->height())
                                .arg(w.mmoLog->height())
                                .arg(logHeight)));
    QCOMPARE(w.lvFiles->width(), 1200 - 8);
    // The names' columns take the width.
    QCOMPARE(w.lvFiles->columnWidth(0) + w.lvFiles->columnWidth(3), 100 + 150 + 1200 - 813);
    QCOMPARE(w.Image1->pixmap().width(), 1200);

    // The open dialog's groups take names in any letter case.
    const QString filter = TfrmConverter::OpenFilter();
    QVERIFY(filter.startsWith(QStringLiteral("视频/音频/图片文件 (")));
    QVERIFY(filter.contains(QStringLiteral("*.mkv")) && filter.contains(QStringLiteral("*.MKV")));
    QVERIFY(filter.endsWith(QStringLiteral("所有文件 (*)")));
  }

  void FirstAddWithoutLibrariesLogsTheLoaderMessage() {
    TTestWindow w;
    std::vector<std::string> paths;
    w.LoadLibraries = [&](const std::string& APath, std::string& AErr) {
      paths.push_back(APath);
      AErr = "Cannot load libavutil.so.57 from " + (APath.empty() ? "the system" : APath);
      return false;
    };
    w.AddThrough({FOne});
    QCOMPARE(w.OpenCalls, 0);
    QVERIFY(w.Messages.empty());
    QCOMPARE(w.Rows(), 0);
    QCOMPARE(paths.size(), size_t(2));
    QVERIFY(QString::fromStdString(paths[0]).endsWith(QStringLiteral("/LibAV")));
    QVERIFY(paths[1].empty());
    QVERIFY(w.LogText().contains(QStringLiteral("Cannot load libavutil.so.57 from the system")));
    QVERIFY(w.LogText().contains(QStringLiteral("Cannot load libavutil.so.57 from ") +
                                 QString::fromStdString(paths[0])));

    // The next add tries again; the folder's refusal is logged before the system's libraries
    // take over, and once loaded they are not asked for again.
    int loads = 0;
    w.LoadLibraries = [&](const std::string& APath, std::string& AErr) {
      ++loads;
      AErr = "libavcodec.so.59 in the folder is version 58.1.100, older than 59.37.100";
      return APath.empty();
    };
    w.AddThrough({FOne});
    w.AddThrough({FTwo});
    QCOMPARE(loads, 2);
    QCOMPARE(w.OpenCalls, 2);
    QCOMPARE(w.Rows(), 2);
    const QString log = w.LogText();
    const auto refusal = log.indexOf(QStringLiteral("older than 59.37.100"));
    QVERIFY2(refusal >= 0, qPrintable(log));
    QVERIFY(refusal < log.indexOf(QStringLiteral("***File has been added")));
  }

  void AddFillsTheRowAndCancelAddsNothing() {
    TTestWindow w;
    w.Accept = false;
    w.AddThrough({FOne});
    QVERIFY(w.SourceOpenInDialog);
    QVERIFY(w.Decoder().FileHandle() == nullptr); // closed again
    QCOMPARE(w.Rows(), 0);
    QCOMPARE(w.Encoder().TasksCount(), 0);
    QVERIFY(w.FolderList().isEmpty());
    QVERIFY(!w.LogText().contains(QStringLiteral("***File has been added")));

    w.Accept = true;
    w.AddThrough({FOne});
    QVERIFY(w.Decoder().FileHandle() == nullptr);
    QCOMPARE(w.Rows(), 1);
    // A row is not a task: nothing is held open until the batch reaches it.
    QCOMPARE(w.Encoder().TasksCount(), 0);
    QCOMPARE(w.Cell(0, 0), QStringLiteral("one.mkv"));
    QCOMPARE(w.Cell(0, 1), QStringLiteral("1"));
    QCOMPARE(w.Cell(0, 2), QString::number(QFileInfo(FOne).size()));
    QCOMPARE(w.Cell(0, 3), QStringLiteral("one_(new).mkv"));
    for (int col = 4; col < 9; ++col)
      QVERIFY(w.Cell(0, col).isEmpty());
    QCOMPARE(w.FolderList(), QStringList{FSources});
    QCOMPARE(w.OutFileList(), QStringList{FSources + "/one_(new).mkv"});
    QVERIFY(!w.Playable(0));
    // Written as three lines: empty, the text, empty.
    const QStringList lines = w.LogText().split(QLatin1Char('\n'));
    const auto at = lines.indexOf(QStringLiteral("***File has been added to convert list."));
    QVERIFY(at >= 1 && at + 1 < lines.size());
    QVERIFY(lines[at - 1].isEmpty() && lines[at + 1].isEmpty());
    QCOMPARE(Enabled(w), (QStringList{"添加", "移除", "清空", "开始", "退出"}));
    // What the task will run, on the row's tooltip.
    QVERIFY(w.Tip(0, 3).contains(QStringLiteral("-c:v mpeg4 -q:v 5")));
  }

  void AddFailuresAreLoggedAndAddNothing() {
    const QString text = TestFolder(QStringLiteral("bad")) + "/notes.mkv";
    {
      QFile f(text);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("not a media file at all\n");
    }
    struct {
      const char* Name;
      QString File;
      std::string InputOptions, OutputOptions;
      QString Expected;
    } cases[] = {
        {"load", text, "", "-c:v mpeg4 -y", "***File load error: "},
        {"open", FOne, "-f nosuchformat", "-c:v mpeg4 -y", "***File open error: "},
        {"output", FOne, "", "-c:v nosuchcodec -y", "***Cannot do convert, error: "},
    };
    for (const auto& c : cases) {
      TTestWindow w;
      w.InputOptionString = c.InputOptions;
      w.OutputOptionString = c.OutputOptions;
      w.AddThrough({c.File});
      QVERIFY2(w.LogText().contains("\n" + c.Expected) || w.LogText().startsWith("\n" + c.Expected),
               c.Name);
      QCOMPARE(w.Rows(), 0);
      QCOMPARE(w.Encoder().TasksCount(), 0);
      QVERIFY(w.FolderList().isEmpty() && w.OutFileList().isEmpty());
      QCOMPARE(Enabled(w), (QStringList{"添加", "退出"}));
      // A box names the file.
      QCOMPARE(w.Messages.size(), size_t(1));
      QVERIFY2(w.Messages[0].second.contains(c.File), c.Name);
    }
    // Several refused in one add: one box that counts them and names them.
    TTestWindow w;
    w.ApplyToRest = true;
    w.InputOptionString = "-f nosuchformat";
    w.AddThrough({FOne, FTwo, FThree});
    QCOMPARE(w.Rows(), 0);
    QCOMPARE(w.Messages.size(), size_t(1));
    QVERIFY(w.Messages[0].second.contains(QStringLiteral("3")));
    QVERIFY(w.Messages[0].second.contains(FOne) && w.Messages[0].second.contains(FThree));
  }

  void UnknownDurationShowsNA() {
    // A raw MPEG-4 elementary stream carries no duration.
    TMediaSpec spec = Clip(1);
    spec.Format = "m4v";
    const QString raw = MakeSource(FSources + "/raw.m4v", spec);
    TTestWindow w;
    w.AddThrough({raw});
    QCOMPARE(w.Rows(), 1);
    QCOMPARE(w.Cell(0, 1), QStringLiteral("未知"));
  }

  void RemovingTheSecondRowKeepsRowsListsAndTasksAligned() {
    TTestWindow w;
    w.AddThrough({FOne, FTwo, FThree});
    QCOMPARE(w.Rows(), 3);
    w.lvFiles->selectRow(1);
    w.btnRemove->click();
    QCOMPARE(w.Rows(), 2);
    QCOMPARE(w.lblStatus->text(), QStringLiteral("列表中共 2 个文件"));
    QCOMPARE(w.Cell(1, 0), QStringLiteral("three.mkv"));
    QCOMPARE(w.OutFileList(),
             (QStringList{FSources + "/one_(new).mkv", FSources + "/three_(new).mkv"}));
    QCOMPARE(w.FolderList().size(), 2);
    QCOMPARE(QString::fromStdString(w.Tasks().Row(1).Input.FileName), FThree);
    QCOMPARE(QString::fromStdString(w.Tasks().Row(1).Output.FileName), w.OutFileList()[1]);
    QCOMPARE(Enabled(w), (QStringList{"添加", "移除", "清空", "开始", "退出"}));

    w.lvFiles->selectRow(0);
    w.btnRemove->click();
    w.lvFiles->selectRow(0);
    w.btnRemove->click();
    QCOMPARE(Enabled(w), (QStringList{"添加", "退出"}));
    QCOMPARE(w.Rows(), 0);
  }

  void AddRemoveClearAndFailedSetUpsLeaveExistingFilesAlone() {
    // Overwriting on, and a file already at the output's name: rows are not tasks, so until the
    // batch reaches the row nothing opens, truncates or deletes it.
    const QString dir = TestFolder(QStringLiteral("untouched"));
    const QString source = dir + "/one.mkv";
    QVERIFY(QFile::copy(FOne, source));
    const QString existing = dir + "/one_(new).mkv";
    auto write = [](const QString& APath, const QByteArray& AData) {
      QFile f(APath);
      return f.open(QIODevice::WriteOnly) && f.write(AData) == AData.size();
    };
    auto contents = [](const QString& APath) {
      QFile f(APath);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    QVERIFY(write(existing, "precious"));
    TTestWindow w;
    w.AddThrough({source});
    QCOMPARE(w.OutFileList(), QStringList{existing});
    QCOMPARE(contents(existing), QByteArray("precious"));
    w.lvFiles->selectRow(0);
    w.btnRemove->click();
    QCOMPARE(w.Rows(), 0);
    QCOMPARE(contents(existing), QByteArray("precious"));
    w.AddThrough({source});
    w.btnClear->click();
    QCOMPARE(contents(existing), QByteArray("precious"));
    // A set-up the engine refuses.
    w.OutputOptionString = "-c:v nosuchcodec -y";
    w.AddThrough({source});
    QCOMPARE(w.Rows(), 0);
    QCOMPARE(contents(existing), QByteArray("precious"));
    // Without overwriting, a file that appears at a row's output before the batch reaches it is
    // kept and the row fails.
    w.OutputOptionString = "-c:v mpeg4 -q:v 5 -an";
    w.Overwrite = false;
    QVERIFY(QFile::remove(existing));
    w.AddThrough({source});
    QCOMPARE(w.OutFileList(), QStringList{existing});
    QVERIFY(write(existing, "arrived later"));
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    QCOMPARE(contents(existing), QByteArray("arrived later"));
    QCOMPARE(w.Cell(0, 8), QStringLiteral("失败"));
    QVERIFY(w.Tip(0, 8).contains(existing));
    // And the task of such a row tells the engine so (-n), for a file that would come between
    // the row's hand-over and the task's start.
    w.btnClear->click();
    QVERIFY(QFile::remove(existing));
    std::string handed;
    w.WatchTerminate([&](const TTerminateInfo& AInfo) {
      if (AInfo.TaskIndex >= 0)
        handed = w.Encoder().OutputOptions(AInfo.TaskIndex, 0).Options;
    });
    w.AddThrough({source});
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    QCOMPARE(w.Cell(0, 8), QStringLiteral("完成"));
    QVERIFY2(QString::fromStdString(handed).endsWith(QStringLiteral(" -n")), handed.c_str());
  }

  void OutputNamesCountEarlierRowsAndTheMirroredFolder() {
    const QString root = TestFolder(QStringLiteral("naming"));
    QVERIFY(QFile::copy(FOne, root + "/clip.avi"));
    QVERIFY(QFile::copy(FTwo, root + "/clip.mov"));
    // Two sources with one name: the second row gets the next name, with overwriting on or off.
    for (const bool overwrite : {false, true}) {
      TTestWindow w;
      w.Overwrite = overwrite;
      w.ApplyToRest = true;
      w.OutputExtension = ".mp4";
      w.AddFiles({root + "/clip.avi", root + "/clip.mov"});
      QVERIFY(w.WaitAdded());
      QCOMPARE(w.OutFileList(),
               (QStringList{root + "/clip_(new).mp4", root + "/clip_(new_1).mp4"}));
    }

    // A dropped folder whose sub-folder, mirrored under the output folder, already holds a file
    // of the name: the name is chosen in that sub-folder, so the file is kept.
    const QString tree = TestFolder(QStringLiteral("naming_tree"));
    QDir().mkpath(tree + "/sub");
    QVERIFY(QFile::copy(FOne, tree + "/sub/x.mkv"));
    const QString out = TestFolder(QStringLiteral("naming_out"));
    QDir().mkpath(out + "/sub");
    {
      QFile keep(out + "/sub/x_(new).mkv");
      QVERIFY(keep.open(QIODevice::WriteOnly));
      keep.write("precious");
    }
    TTestWindow w;
    w.Overwrite = false;
    w.OutDir = out;
    w.OutputOptionString = "-c:v mpeg4 -q:v 5 -an";
    w.AddFiles({tree});
    QVERIFY(w.WaitAdded());
    QCOMPARE(w.OutFileList(), QStringList{out + "/sub/x_(new_1).mkv"});
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    QCOMPARE(w.Cell(0, 8), QStringLiteral("完成"));
    QFile keep(out + "/sub/x_(new).mkv");
    QVERIFY(keep.open(QIODevice::ReadOnly));
    QCOMPARE(keep.readAll(), QByteArray("precious"));
    QVERIFY(QFileInfo(out + "/sub/x_(new_1).mkv").size() > 0);
  }

  void ThreadModeRunsTheCountAtOnceAndStartsTheNextWhenOneEnds() {
    const QString dir = TestFolder(QStringLiteral("threads"));
    TTestWindow w;
    w.OutDir = dir;
    w.InputOptionString = "-re"; // paced: each task takes its second
    QStringList files;
    for (int i = 0; i < 5; ++i)
      files << MakeSource(QStringLiteral("%1/src%2.mkv").arg(dir).arg(i), Clip(1));
    w.AddThrough(files);
    QCOMPARE(w.Rows(), 5);

    std::mutex lock;
    QElapsedTimer clock;
    std::vector<std::pair<int, qint64>> starts; // task, milliseconds after the click
    bool final = false;
    auto onStart = w.Encoder().OnStart;
    w.Encoder().OnStart = [&, onStart](TObject* ASender, int ATask) {
      {
        std::lock_guard guard(lock);
        starts.push_back({ATask, clock.elapsed()});
      }
      onStart(ASender, ATask);
    };
    w.WatchTerminate([&](const TTerminateInfo& AInfo) {
      std::lock_guard guard(lock);
      final = final || AInfo.TaskIndex < 0;
    });
    w.edtTasksCount->setText(QStringLiteral("3"));
    clock.start();
    w.btnStart->click();
    QCOMPARE(Enabled(w), (QStringList{"停止", "暂停", "退出"}));
    // Three at once (the part's inputs are opened a slice at a time, so perhaps not within the
    // click itself).
    QVERIFY(WaitFor([&] {
      std::lock_guard guard(lock);
      return starts.size() >= 3;
    }));
    // The three rows advance together while the other two wait.
    QVERIFY(WaitFor([&] {
      return !w.Cell(0, 6).isEmpty() && !w.Cell(1, 6).isEmpty() && !w.Cell(2, 6).isEmpty();
    }));
    QVERIFY(w.Cell(3, 6).isEmpty() && w.Cell(4, 6).isEmpty());
    QVERIFY(WaitFor([&] {
      std::lock_guard guard(lock);
      return final;
    }));
    QVERIFY(w.WaitBatch());
    // The paced tasks take a second each: the fourth and fifth can only start when one has ended.
    QCOMPARE(starts.size(), size_t(5));
    for (size_t i = 3; i < 5; ++i) {
      QCOMPARE(starts[i].first, static_cast<int>(i));
      const qint64 after = starts[i].second - starts[0].second;
      QVERIFY2(after >= 900, qPrintable(QString::number(after)));
    }
    QCOMPARE(Enabled(w), (QStringList{"清空", "退出"}));
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(w.Cell(i, 4), QStringLiteral("100%"));
      QCOMPARE(w.Cell(i, 8), QStringLiteral("完成"));
      // The size on disk, once the task has ended.
      QCOMPARE(w.Cell(i, 7), QString::number(QFileInfo(w.OutFileList()[i]).size()));
      QVERIFY(w.Playable(i));
    }
    w.btnClear->click();
    QCOMPARE(Enabled(w), (QStringList{"添加", "退出"}));
    QCOMPARE(w.Rows(), 0);
    QVERIFY(w.OutFileList().isEmpty());
  }

  void WithoutThreadsTheBatchRunsInsideStart() {
    const struct {
      const char* Name;
      bool ThreadMode;
      QStringList EnabledWhileRunning;
    } cases[] = {
        {"thread mode off", false, {"停止", "退出"}},
        {"count 0", true, {"停止", "退出"}},
    };
    for (const auto& c : cases) {
      TTestWindow w;
      w.OutDir = TestFolder(QStringLiteral("inline"));
      w.AddThrough({FOne, FTwo});
      w.chkThreadMode->setChecked(c.ThreadMode);
      w.edtTasksCount->setText(QStringLiteral("0"));
      std::vector<bool> inMain;
      QStringList enabledSeen;
      auto original = w.Encoder().OnProgress;
      w.Encoder().OnProgress = [&](TObject* ASender, PProgressInfo AInfo) {
        inMain.push_back(IsMainThread());
        enabledSeen = Enabled(w);
        original(ASender, AInfo);
      };
      bool final = false;
      w.WatchTerminate([&](const TTerminateInfo& AInfo) { final = final || AInfo.TaskIndex < 0; });
      w.btnStart->click();
      QVERIFY2(final, c.Name); // done before the click returned
      QVERIFY(!w.Running());
      QVERIFY(!inMain.empty());
      QVERIFY(std::all_of(inMain.begin(), inMain.end(), [](bool b) { return b; }));
      QCOMPARE(enabledSeen, c.EnabledWhileRunning);
      QCOMPARE(w.Cell(0, 4), QStringLiteral("100%"));
      QCOMPARE(w.Cell(1, 4), QStringLiteral("100%"));
      QCOMPARE(Enabled(w), (QStringList{"清空", "退出"}));
    }
  }

  // A batch in the window's own thread ("同时线程数" 0) still lets the window answer: "停止" stops
  // it, and closing the window stops it and closes once it has ended.
  void ABatchInTheWindowsThreadAnswersStopAndClose() {
    const QString dir = TestFolder(QStringLiteral("inline_answers"));
    const QString longer = MakeSource(dir + "/long.mkv", Clip(20));
    for (const bool byClose : {false, true}) {
      TTestWindow w;
      w.OutDir = dir;
      w.InputOptionString = "-re"; // twenty seconds unless stopped
      w.AddThrough({longer, FOne});
      w.edtTasksCount->setText(QStringLiteral("0"));
      w.show();
      bool asked = false;
      bool closeRefused = false;
      QTimer user;
      QObject::connect(&user, &QTimer::timeout, [&] {
        if (asked || !w.Running() || w.Cell(0, 6).isEmpty())
          return;
        asked = true;
        if (byClose)
          closeRefused = !w.close();
        else
          w.btnStop->click();
      });
      user.start(20);
      w.btnStart->click(); // returns when the batch has ended
      user.stop();
      QVERIFY(asked);
      QVERIFY(!w.Running());
      QCOMPARE(w.Cell(0, 8), QStringLiteral("已停止"));
      QCOMPARE(w.Cell(1, 8), QStringLiteral("已停止"));
      QVERIFY(w.Messages.empty());
      if (byClose) {
        QVERIFY(closeRefused); // not while the batch was below the close
        QVERIFY(WaitFor([&] { return !w.isVisible(); }));
      }
    }
  }

  // A row that cannot be converted holds nothing up: the batch goes on with the others, each
  // failed row says why in its status and tooltip, and one box tells of all of them after the
  // batch has ended.
  void FailingRowsDoNotHoldTheBatch() {
    const QString dir = TestFolder(QStringLiteral("unattended"));
    const QString out = TestFolder(QStringLiteral("unattended_out"));
    QStringList sources;
    for (int i = 0; i < 5; ++i) {
      sources << dir + QStringLiteral("/s%1.mkv").arg(i);
      QVERIFY(QFile::exists(sources.back()) || QFile::copy(FOne, sources.back()));
    }
    TTestWindow w;
    w.OutDir = out;
    w.Overwrite = false;
    w.AddThrough(sources.mid(0, 3));
    w.OutputOptionString = "-c:v h263 -s 100x100 -an"; // refused when the task starts
    w.AddThrough({sources[3]});
    w.OutputOptionString = "-c:v mpeg4 -q:v 5 -an";
    w.AddThrough({sources[4]});
    QCOMPARE(w.Rows(), 5);
    // The third row's output appears after it was added.
    {
      QFile taken(w.Tasks().Row(2).OutputFile);
      QVERIFY(taken.open(QIODevice::WriteOnly) && taken.write("precious") == 8);
    }
    bool runningAtBox = true;
    QStringList endedAtBox;
    w.ShowMessage = [&](QMessageBox::Icon AIcon, const QString& AText) {
      w.Messages.push_back({AIcon, AText});
      runningAtBox = w.Running();
      for (int i = 0; i < w.Rows(); ++i)
        endedAtBox << w.Cell(i, 8);
    };
    w.edtTasksCount->setText(QStringLiteral("2"));
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    QCOMPARE(w.Messages.size(), size_t(1));
    QVERIFY(!runningAtBox);
    QCOMPARE(endedAtBox, (QStringList{"完成", "完成", "失败", "失败", "完成"}));
    const QString box = w.Messages[0].second;
    QVERIFY2(box.contains(sources[2]) && box.contains(sources[3]) &&
                 box.contains(QStringLiteral("2 个文件转换失败")),
             qPrintable(box));
    QVERIFY(!box.contains(sources[0]) && !box.contains(sources[4]));
    QVERIFY2(w.Tip(2, 8).contains(w.Tasks().Row(2).OutputFile), qPrintable(w.Tip(2, 8)));
    QVERIFY(!w.Tip(3, 8).isEmpty());
    QFile kept(w.Tasks().Row(2).OutputFile);
    QVERIFY(kept.open(QIODevice::ReadOnly) && kept.readAll() == "precious");
  }

  void PlayAndOpenFolderTargetTheSelectionOrTheLastOutput() {
    TTestWindow w;
    const QString dir = TestFolder(QStringLiteral("play"));
    w.OutDir = dir;
    w.AddThrough({FOne, FTwo});
    w.lvFiles->clearSelection();
    w.PopupMenu1Popup();
    QVERIFY(!w.mnuPlay->isEnabled());
    QVERIFY(w.mnuOpenFolder->isEnabled());
    w.mnuPlayClick();
    QVERIFY(w.Opened.empty()); // not playable yet

    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    w.lvFiles->clearSelection();
    w.PopupMenu1Popup();
    QVERIFY(w.mnuPlay->isEnabled());
    QVERIFY(!w.mnuAdd->isEnabled() && !w.mnuRemove->isEnabled() && w.mnuClear->isEnabled());
    w.mnuPlayClick();
    QCOMPARE(w.Opened.size(), size_t(1));
    QCOMPARE(w.Opened[0], QUrl::fromLocalFile(dir + "/two_(new).mkv"));
    w.lvFiles->selectRow(0);
    w.mnuPlayClick();
    QCOMPARE(w.Opened.back(), QUrl::fromLocalFile(dir + "/one_(new).mkv"));
    w.mnuOpenFolderClick();
    QCOMPARE(w.Opened.back(), QUrl::fromLocalFile(dir));
    QVERIFY(w.Messages.empty());

    // When the system cannot open them, or they are gone, a box says so and names them.
    w.OpenResult = false;
    w.mnuPlayClick();
    w.mnuOpenFolderClick();
    QCOMPARE(w.Messages.size(), size_t(2));
    QVERIFY(w.Messages[0].second.contains(dir + "/one_(new).mkv"));
    QVERIFY(w.Messages[1].second.contains(dir));
    QVERIFY(QFile::remove(dir + "/one_(new).mkv"));
    w.OpenResult = true;
    const size_t opened = w.Opened.size();
    w.mnuPlayClick();
    QCOMPARE(w.Opened.size(), opened);
    QCOMPARE(w.Messages.size(), size_t(3));
    QVERIFY(w.Messages[2].second.contains(dir + "/one_(new).mkv"));
    QCOMPARE(w.Messages[2].first, QMessageBox::Warning);
  }

  void ATaskFailingAtRunTimeShowsTheEngineMessage() {
    TTestWindow w;
    w.OutDir = TestFolder(QStringLiteral("fail"));
    // H.263 has no 100 x 100 pictures: the encoder refuses to open when the task starts.
    w.OutputOptionString = "-c:v h263 -s 100x100 -an -y";
    w.AddThrough({FOne});
    QCOMPARE(w.Rows(), 1);
    std::string engineMessage;
    w.WatchTerminate([&](const TTerminateInfo& AInfo) {
      if (AInfo.Exception)
        engineMessage = AInfo.ExceptionMsg;
    });
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    QVERIFY(!engineMessage.empty());
    // The box names the file and gives the engine's message; the row says it failed, why in
    // its tooltip.
    QCOMPARE(w.Messages.size(), size_t(1));
    QCOMPARE(w.Messages[0].first, QMessageBox::Warning);
    QVERIFY(w.Messages[0].second.contains(FOne));
    QVERIFY(w.Messages[0].second.contains(QString::fromStdString(engineMessage)));
    QVERIFY(!w.Playable(0));
    QVERIFY(w.Cell(0, 4) != QStringLiteral("100%"));
    QCOMPARE(w.Cell(0, 8), QStringLiteral("失败"));
    QCOMPARE(w.Tip(0, 8), QString::fromStdString(engineMessage));
  }

  void ClosingDuringARunStopsAndWaits() {
    const QString dir = TestFolder(QStringLiteral("close"));
    TTestWindow w;
    w.OutDir = dir;
    w.InputOptionString = "-re";
    const QString longer = MakeSource(dir + "/long.mkv", Clip(20));
    w.AddThrough({longer, FOne});
    w.edtTasksCount->setText(QStringLiteral("2"));
    w.show();
    w.btnStart->click();
    QVERIFY(WaitFor([&] { return !w.Cell(0, 6).isEmpty(); }));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(w.close());
    // Every task has ended and given its files back.
    QVERIFY(!w.Encoder().Working() || w.Encoder().Terminated());
    QCOMPARE(w.Encoder().TasksCount(), 0);
    QVERIFY(timer.elapsed() < 15000); // stopped, not run to its end
    QVERIFY(w.Messages.empty());
    // The rows say so, in the list kept for the next start too.
    QCOMPARE(w.Cell(0, 8), QStringLiteral("已停止"));
    QCOMPARE(w.Cell(1, 8), QStringLiteral("已停止"));
    QFile saved(TfrmConverter::SavedListPath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll().count("\"state\":\"stopped\""), 2);
  }

  void DroppedFolderAddsEveryMediaFileWithMirroredOutputs() {
    const QString root = TestFolder(QStringLiteral("drop"));
    QDir().mkpath(root + "/sub/deeper");
    QVERIFY(QFile::copy(FOne, root + "/a.mkv"));
    QVERIFY(QFile::copy(FTwo, root + "/sub/b.MKV"));
    QVERIFY(QFile::copy(FThree, root + "/sub/deeper/c.mkv"));
    {
      QFile notes(root + "/sub/notes.txt");
      QVERIFY(notes.open(QIODevice::WriteOnly));
    }
    {
      const QString out = TestFolder(QStringLiteral("drop_out"));
      TTestWindow w;
      w.OutDir = out;
      w.ApplyToRest = true;
      auto drop = [&](const QString& APath) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(APath)});
        QDropEvent event(QPointF(20, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        w.Drop(&event);
        QCoreApplication::processEvents();
      };
      drop(root);
      QVERIFY2(WaitFor([&] { return w.Rows() == 3 && !w.Adding(); }, 20000),
               qPrintable(w.LogText() + QString::number(w.Rows())));
      QCOMPARE(w.DialogCalls, 1); // the first file asks, the others follow its choices
      QCOMPARE(w.Remaining, std::vector<int>{2});
      QCOMPARE(w.OutFileList(), (QStringList{out + "/a_(new).mkv", out + "/sub/b_(new).mkv",
                                             out + "/sub/deeper/c_(new).mkv"}));
      QCOMPARE(QString::fromStdString(w.Tasks().Row(2).Output.FileName),
               out + "/sub/deeper/c_(new).mkv");
      // The sub-folders are made when their tasks run, not when they are added.
      QVERIFY(!QFileInfo::exists(out + "/sub"));

      // A drop during a run is refused.
      w.btnStart->click();
      drop(root + "/a.mkv");
      QCOMPARE(w.Rows(), 3);
      QVERIFY(w.WaitBatch());
      for (const QString& file : w.OutFileList())
        QVERIFY2(QFileInfo(file).size() > 0, qPrintable(file));
    }

    // Without "apply to the rest" every file gets its own dialog.
    TTestWindow each;
    each.AddFiles({FOne, FTwo});
    QVERIFY(each.WaitAdded());
    QCOMPARE(each.Remaining, (std::vector<int>{1, 0}));
    QCOMPARE(each.Rows(), 2);
  }

  void CopiedCommandLineRunsTheSameTask() {
    const QString dir = TestFolder(QStringLiteral("command"));
    const QString source = dir + "/it's a clip.mkv";
    QVERIFY(QFile::copy(FOne, source));
    TTestWindow w;
    // One thread per codec: the child's sanitizer build then has no library threads to report on.
    w.InputOptionString = "-threads 1";
    w.OutputOptionString = "-c:v ffv1 -threads 1 -vf \"scale=80:60\" -an -y";
    w.AddThrough({source});
    QCOMPARE(w.Rows(), 1);
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    const QString output = w.OutFileList()[0];
    QVERIFY(QFile::rename(output, dir + "/by_window.mkv"));

    w.lvFiles->selectRow(0);
    w.mnuCopyCommandClick();
    const QString command = QGuiApplication::clipboard()->text();
    QVERIFY2(command.startsWith(QStringLiteral("ffbatch -threads 1 -i '")), qPrintable(command));
    QVERIFY(command.contains(QStringLiteral("/it'\\''s a clip.mkv'")));
    const TChildResult run = RunChild(
        "/bin/sh", {"-c", (QStringLiteral(FFBATCH_PROGRAM) + command.mid(7)).toStdString()});
    QVERIFY2(run.ExitCode == 0, run.Err.c_str());
    QVERIFY2(run.Err.find("Sanitizer") == std::string::npos, run.Err.c_str());

    auto pictures = [](const QString& APath) {
      std::vector<QByteArray> all;
      ForEachPicture(APath.toStdString(), [&](const AVFrame* AFrame) {
        QByteArray bytes;
        for (int y = 0; y < AFrame->height; ++y)
          bytes.append(reinterpret_cast<const char*>(AFrame->data[0] + y * AFrame->linesize[0]),
                       AFrame->width);
        all.push_back(bytes);
      });
      return all;
    };
    const auto mine = pictures(dir + "/by_window.mkv");
    QCOMPARE(mine.size(), size_t(25));
    QVERIFY(mine == pictures(output));
  }

  void ShortcutsFollowTheirButtons() {
    TTestWindow w;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QWindow* win = w.windowHandle(); // through the window system, where shortcuts are matched
    w.Files = {FOne, FTwo};
    QTest::keyClick(win, Qt::Key_O, Qt::ControlModifier);
    // A button's shortcut clicks it after a short animation.
    QTRY_COMPARE(w.OpenCalls, 1);
    QVERIFY(w.WaitAdded());
    QCOMPARE(w.Rows(), 2);
    w.lvFiles->selectRow(0);
    QTest::keyClick(win, Qt::Key_Delete);
    QTRY_COMPARE(w.Rows(), 1);
    QCOMPARE(w.Cell(0, 0), QStringLiteral("two.mkv"));

    bool final = false;
    w.WatchTerminate([&](const TTerminateInfo& AInfo) { final = final || AInfo.TaskIndex < 0; });
    QTest::keyClick(win, Qt::Key_F5);
    QTRY_VERIFY(!w.btnStart->isEnabled());
    // While the batch runs and after it, "添加" and "移除" are off and so are their keys.
    QTest::keyClick(win, Qt::Key_O, Qt::ControlModifier);
    w.lvFiles->selectRow(0);
    QTest::keyClick(win, Qt::Key_Delete);
    QVERIFY(WaitFor([&] { return final; }));
    QTest::keyClick(win, Qt::Key_O, Qt::ControlModifier);
    QTest::qWait(400);
    QCOMPARE(w.OpenCalls, 1);
    QCOMPARE(w.Rows(), 1);
  }

  void StatusColumnSaysHowEachTaskEnded() {
    const QString dir = TestFolder(QStringLiteral("states"));
    // A Matroska file that states 4 s and holds about half of them.
    const QString whole = MakeSource(dir + "/whole.mkv", Clip(4));
    const QString damaged = dir + "/damaged.mkv";
    {
      QFile in(whole), out(damaged);
      QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
      out.write(in.read(in.size() / 2));
    }
    const QString longer = MakeSource(dir + "/long.mkv", Clip(20));
    TTestWindow w;
    w.OutDir = TestFolder(QStringLiteral("states_out"));
    w.AddThrough({FOne, damaged});
    w.OutputOptionString = "-c:v h263 -s 100x100 -an -y"; // refused when the task starts
    w.AddThrough({FTwo});
    w.OutputOptionString = "-c:v mpeg4 -q:v 5 -an -y";
    w.InputOptionString = "-re";
    w.AddThrough({longer});
    QCOMPARE(w.Rows(), 4);
    w.edtTasksCount->setText(QStringLiteral("4"));
    w.btnStart->click();
    auto ended = [&](int ARow) {
      const TTaskState state = w.Tasks().Row(ARow).State;
      return state != TTaskState::Queued && state != TTaskState::Running;
    };
    QVERIFY(WaitFor([&] { return ended(0) && ended(1) && ended(2) && !w.Cell(3, 6).isEmpty(); }));
    QCOMPARE(w.Cell(3, 8), QStringLiteral("转换中"));
    w.btnStop->click();
    QVERIFY(w.WaitBatch());
    const QStringList expected{"完成", "完成（有错误）", "失败", "已停止"};
    for (int i = 0; i < 4; ++i)
      QCOMPARE(w.Cell(i, 8), expected[i]);
    QVERIFY(w.Tip(0, 8).isEmpty());
    // The first line that told of the damage, and the failure's whole text.
    QVERIFY2(w.Tip(1, 8).contains(QStringLiteral("prematurely")), qPrintable(w.Tip(1, 8)));
    // In the log, the lines of the tasks that ran at once carry their row and file.
    const QString log = w.LogText();
    QVERIFY(log.contains(QStringLiteral("[2 damaged.mkv] ")));
    QVERIFY(log.contains(QStringLiteral("[4 long.mkv] ")));
    QVERIFY(!w.Tip(2, 8).isEmpty());
    QVERIFY(w.Tip(3, 8).isEmpty());
    QCOMPARE(w.Messages.size(), size_t(1));
    QVERIFY(w.Messages[0].second.contains(FTwo) && w.Messages[0].second.contains(w.Tip(2, 8)));
    QVERIFY(w.lblStatus->text().contains(QStringLiteral("完成 1")));
  }

  // How a task ended is its record, not what the log level let through: at every level the rows
  // end alike, and a finished row with errors says what they were.
  void RowsEndAlikeAtEveryLogLevel() {
    const QString dir = TestFolder(QStringLiteral("levels"));
    const std::vector<TOutcomeSource> sources = MakeOutcomeSources(dir.toStdString());
    QCOMPARE(sources.size(), size_t(4));
    QStringList files;
    for (const TOutcomeSource& source : sources)
      files << QString::fromStdString(source.Path);
    for (const TLogLevel level : {llQuiet, llError, llWarning, llInfo, llDebug}) {
      TTestWindow w;
      w.OutDir = TestFolder(QStringLiteral("levels_out"));
      w.grpLogLevelItems->button(level)->click();
      w.AddThrough(files);
      QCOMPARE(w.Rows(), 4);
      w.edtTasksCount->setText(QStringLiteral("2"));
      w.btnStart->click();
      QVERIFY(w.WaitBatch());
      w.grpLogLevelItems->button(llInfo)->click();
      for (int i = 0; i < 4; ++i) {
        const TExpectedEnd end = sources[static_cast<size_t>(i)].End;
        const QString expected = end == TExpectedEnd::Clean ? QStringLiteral("完成")
                                 : end == TExpectedEnd::WithErrors
                                     ? QStringLiteral("完成（有错误）")
                                     : QStringLiteral("失败");
        QVERIFY2(w.Cell(i, 8) == expected,
                 qPrintable(QStringLiteral("%1 at level %2: %3 (%4)")
                                .arg(QString::fromStdString(sources[static_cast<size_t>(i)].Name))
                                .arg(LogLevelName(level), w.Cell(i, 8), w.Tip(i, 8))));
        QCOMPARE(w.Tip(i, 8).isEmpty(), end == TExpectedEnd::Clean);
      }
    }
  }

  // Two tasks at once, each decoding a damaged source with frame threads: every line of a decoder,
  // its worker threads' included, carries the row of its own task.
  void LibraryLinesReachTheRowOfTheirTask() {
    const QString dir = TestFolder(QStringLiteral("threads"));
    TMediaSpec spec = Clip(3);
    spec.Format = "mpegts";
    spec.VideoCodec = "libx264";
    const QString h264 = MakeSource(dir + "/a.ts", spec);
    spec.VideoCodec = "libx265";
    const QString hevc = MakeSource(dir + "/b.ts", spec);
    DamageTransportStream(h264.toStdString(), 30);
    DamageTransportStream(hevc.toStdString(), 30);
    TTestWindow w;
    w.OutDir = TestFolder(QStringLiteral("threads_out"));
    w.InputOptionString = "-threads 2 -thread_type frame";
    w.AddThrough({h264, hevc});
    QCOMPARE(w.Rows(), 2);
    w.edtTasksCount->setText(QStringLiteral("2"));
    w.btnStart->click();
    QVERIFY(w.WaitBatch());
    int seen[2] = {0, 0};
    for (const QString& line : w.LogText().split(QLatin1Char('\n'))) {
      for (int task = 0; task < 2; ++task) {
        if (!line.contains(task == 0 ? QStringLiteral("[h264 @") : QStringLiteral("[hevc @")))
          continue;
        ++seen[task];
        QVERIFY2(
            line.contains(task == 0 ? QStringLiteral("[1 a.ts] ") : QStringLiteral("[2 b.ts] ")),
            qPrintable(line));
      }
    }
    // The pane may lose lines when the logger's ring overflows on a loaded machine (the tasks'
    // records never do; the logger's tests show worker lines tied to their task deterministically),
    // so the lines are checked as they come, not counted.
    qInfo("decoder lines seen: %d h264, %d hevc", seen[0], seen[1]);
    QCOMPARE(w.Cell(0, 8), QStringLiteral("完成（有错误）"));
    QCOMPARE(w.Cell(1, 8), QStringLiteral("完成（有错误）"));
  }

  void WindowLinesStandAmongTheEngineLinesOfTheirFile() {
    const QString bad = TestFolder(QStringLiteral("order")) + "/notes.mkv";
    {
      QFile f(bad);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(4096, 'x'));
    }
    TTestWindow w;
    w.AddThrough({FOne, bad, FTwo});
    const QStringList lines = w.LogText().split(QLatin1Char('\n'));
    auto first = [&](const QString& AText, int AFrom = 0) {
      for (int i = AFrom; i < lines.size(); ++i)
        if (lines[i].contains(AText))
          return i;
      return -1;
    };
    // The demuxer's complaints about the file come before the window's line about it, and the
    // next file's line after both.
    const int added = first(QStringLiteral("***File has been added"));
    const int complaint = first(QStringLiteral("[matroska,webm @"), added + 1);
    const int refused = first(QStringLiteral("***File load error"));
    const int next = first(QStringLiteral("***File has been added"), refused + 1);
    QVERIFY2(added >= 0 && complaint > added && refused > complaint && next > refused,
             qPrintable(lines.join('\n')));
  }

  void PreviewWindowsStandAloneCascadedAndScaled() {
    const QString dir = TestFolder(QStringLiteral("preview"));
    TMediaSpec spec = Clip(20);
    spec.Width = 1280;
    spec.Height = 720;
    const QString first = MakeSource(dir + "/first.mkv", spec);
    const QString second = dir + "/second.mkv";
    QVERIFY(QFile::copy(first, second));
    TTestWindow w;
    w.OutDir = dir;
    w.InputOptionString = "-re";
    w.AddThrough({first, second});
    w.show();
    w.chkPreview->setChecked(true);
    w.edtTasksCount->setText(QStringLiteral("2"));
    w.btnStart->click();
    auto previews = [&] {
      QList<QWidget*> shown;
      for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == QStringLiteral("frmPreview") && window->isVisible())
          shown << window;
      return shown;
    };
    QVERIFY(WaitFor([&] { return previews().size() == 2; }));
    const QRect area = w.screen()->availableGeometry();
    QList<QWidget*> shown = previews();
    for (QWidget* preview : shown) {
      // Windows of their own: nothing keeps them above the main window, and they do not keep the
      // program running.
      QVERIFY(preview->parentWidget() == nullptr);
      QCOMPARE(preview->windowType(), Qt::Window);
      QVERIFY(preview->windowHandle() && preview->windowHandle()->transientParent() == nullptr);
      QVERIFY(!preview->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
      QVERIFY(!preview->testAttribute(Qt::WA_QuitOnClose));
      // At most half the screen, the picture's shape kept, on the screen.
      QVERIFY(preview->width() <= area.width() / 2 && preview->height() <= area.height() / 2);
      QVERIFY(std::abs(preview->width() * 720 - preview->height() * 1280) <= 1280);
      QVERIFY(area.contains(preview->frameGeometry().topLeft()));
    }
    QVERIFY(shown[0]->pos() != shown[1]->pos());
    w.btnStop->click();
    QVERIFY(w.WaitBatch());
  }

  // Where the preview windows go, as a function of the main window's frame, its tool bar, the
  // screen's available area and the picture.
  void PreviewWindowsGoBesideTheWindowOrOffItsToolBar() {
    enum TWhere { Right, Left, Off };
    // The tool bar lies 155 px below the frame's top (title bar and banner), 49 px high.
    auto toolBar = [](const QRect& AFrame) {
      return QRect(AFrame.left() + 4, AFrame.top() + 155, AFrame.width() - 8, 49);
    };
    const QRect wide(0, 0, 1920, 1040), small(0, 0, 1024, 728);
    const QRect centred(553, 208, 813, 624);
    const struct {
      const char* Name;
      QRect Area, Owner;
      QSize Picture;
      int Count;
      TWhere Where;
      QSize Client; // of every window
    } cases[] = {
        {"wide screen, room on the right", wide, centred, {320, 240}, 1, Right, {320, 240}},
        {"picture larger than the room", wide, centred, {1280, 720}, 1, Right, {546, 307}},
        {"portrait picture", wide, centred, {1080, 1920}, 1, Right, {292, 520}},
        {"room only on the left",
         wide,
         QRect(1100, 100, 813, 624),
         {640, 360},
         1,
         Left,
         {640, 360}},
        {"more room on the left than the right",
         wide,
         QRect(300, 100, 1400, 700),
         {1280, 720},
         1,
         Left,
         {292, 164}},
        {"nearly as much room on the right",
         wide,
         QRect(555, 208, 813, 624),
         {1280, 720},
         1,
         Right,
         {544, 306}},
        {"several windows cascade down the room", wide, centred, {640, 360}, 12, Right, {546, 307}},
        {"small screen, window maximised", small, small, {1280, 720}, 1, Off, {512, 288}},
        {"small screen, window centred",
         small,
         QRect(105, 52, 813, 628),
         {1280, 720},
         1,
         Off,
         {512, 288}},
        {"several windows off the tool bar", small, small, {640, 360}, 8, Off, {512, 288}},
        {"tool bar low on the screen",
         small,
         QRect(105, 500, 813, 624),
         {640, 360},
         1,
         Off,
         {512, 288}},
    };
    for (const auto& c : cases) {
      const QRect bar = toolBar(c.Owner);
      QList<QRect> frames;
      for (int n = 0; n < c.Count; ++n) {
        const TPreviewPlace place = TPreviewWindows::Place(n, c.Picture, c.Owner, bar, c.Area);
        const QRect& frame = place.Frame;
        QVERIFY2(place.Client == c.Client, c.Name);
        QVERIFY2(frame.width() > place.Client.width() && frame.height() > place.Client.height(),
                 c.Name);
        QVERIFY2(c.Area.contains(frame), c.Name);
        QVERIFY2(!frame.intersects(bar), c.Name);
        if (c.Where == Right)
          QVERIFY2(frame.left() > c.Owner.right(), c.Name);
        else if (c.Where == Left)
          QVERIFY2(frame.right() < c.Owner.left(), c.Name);
        frames << frame;
      }
      if (c.Count > 1) {
        // A cascade: each one a step from the one before, none hiding another's title bar.
        for (int n = 1; n < c.Count; ++n)
          QVERIFY2(frames[n].topLeft() != frames[n - 1].topLeft(), c.Name);
        QVERIFY2(frames[1].top() - frames[0].top() == 32 || frames[0].top() - frames[1].top() == 32,
                 c.Name);
      }
    }
    // Beside the window the first one stands level with its top.
    QCOMPARE(TPreviewWindows::Place(0, {320, 240}, centred, toolBar(centred), wide).Frame.topLeft(),
             QPoint(1366, 208));
    // Without a main window on the screen: the area's top-left corner.
    QCOMPARE(TPreviewWindows::Place(0, {320, 240}, QRect(), QRect(), small).Frame.topLeft(),
             QPoint(0, 0));
  }

  void SettingsAreRememberedBetweenRuns() {
    {
      TTestWindow w;
      w.edtTasksCount->setText(QStringLiteral("3"));
      w.chkPreview->click();
      w.AddThrough({FOne});
      w.close();
    }
    TTestWindow w;
    QCOMPARE(w.edtTasksCount->text(), QStringLiteral("3"));
    QVERIFY(w.chkPreview->isChecked());
    QString folder;
    w.OpenFiles = [&](const QString& AFolder) {
      folder = AFolder;
      return QStringList();
    };
    w.btnAddClick();
    QCOMPARE(folder, FSources);
  }

  void TheListIsKeptAndUnfinishedRowsAreOffered() {
    const QString dir = TestFolder(QStringLiteral("restore"));
    const QString longer = MakeSource(dir + "/long.mkv", Clip(20));
    const QString path = TfrmConverter::SavedListPath();
    // One window at a time, as in the program: each owns the process's logger.
    {
      // A close during a batch: the short task finishes, the long one is stopped.
      TTestWindow w;
      w.OutDir = dir;
      w.AddThrough({FOne});
      w.InputOptionString = "-re";
      w.AddThrough({longer});
      // Written a moment after every change, without waiting for the window to close.
      QTRY_VERIFY(QFileInfo(path).exists());
      QTRY_VERIFY([&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("long.mkv");
      }());
      w.edtTasksCount->setText(QStringLiteral("2"));
      w.btnStart->click();
      QVERIFY(WaitFor(
          [&] { return w.Cell(0, 8) == QStringLiteral("完成") && !w.Cell(1, 6).isEmpty(); }));
      w.close();
    }
    {
      TTestWindow w;
      w.OfferRestore();
      QCOMPARE(w.Questions.size(), 1);
      QCOMPARE(w.Rows(), 1);
      QCOMPARE(w.Cell(0, 0), QStringLiteral("long.mkv"));
      QCOMPARE(w.Cell(0, 8), QString());
      QCOMPARE(w.Tasks().Row(0).Input.Options, std::string("-re"));
      QCOMPARE(w.Tasks().Row(0).Output.Options, std::string("-c:v mpeg4 -q:v 5 -an -y"));
      // Its own output, cut short when it stopped, is written again.
      QCOMPARE(w.OutFileList(), QStringList{dir + "/long_(new).mkv"});
      QCOMPARE(Enabled(w), (QStringList{"添加", "移除", "清空", "开始", "退出"}));

      // A row that had not started, whose output name a file has taken since: named again.
      w.btnClear->click();
      w.Overwrite = false;
      w.InputOptionString.clear();
      w.AddThrough({FThree});
      QCOMPARE(w.OutFileList(), QStringList{FSources + "/three_(new).mkv"});
      w.FlushList();
    }
    {
      QFile taken(FSources + "/three_(new).mkv");
      QVERIFY(taken.open(QIODevice::WriteOnly));
    }
    {
      TTestWindow again;
      again.OfferRestore();
      QCOMPARE(again.OutFileList(), QStringList{FSources + "/three_(new_1).mkv"});
    }
    QVERIFY(QFile::remove(FSources + "/three_(new).mkv"));

    // Declined: nothing comes back, and the list on disk is the window's own again.
    {
      TTestWindow declined;
      declined.Answer = false;
      declined.OfferRestore();
      QCOMPARE(declined.Questions.size(), 1);
      QCOMPARE(declined.Rows(), 0);
    }
    TTestWindow after;
    after.OfferRestore();
    QVERIFY(after.Questions.isEmpty());
  }

  void StyleDrawsScrollBarsAndDisabledControlsAsTheyAre() {
    // With the program's style: the handle of a scroll bar is where the view is (at the top of
    // the content it is drawn at the top), and a disabled edit, check box or slider is drawn
    // otherwise than an enabled one.
    ApplyAllportsRedStyle(*qApp);
    QWidget box;
    auto* layout = new QVBoxLayout(&box);
    auto* edit = new QPlainTextEdit(&box);
    for (int i = 0; i < 300; ++i)
      edit->appendPlainText(QStringLiteral("line %1").arg(i));
    edit->setFixedSize(220, 300);
    layout->addWidget(edit);
    QLineEdit* edits[2];
    QSlider* sliders[2];
    QCheckBox* checks[2];
    for (int i = 0; i < 2; ++i) {
      edits[i] = new QLineEdit(QStringLiteral("256"), &box);
      sliders[i] = new QSlider(Qt::Horizontal, &box);
      sliders[i]->setRange(-100, 100);
      checks[i] = new QCheckBox(QStringLiteral("check"), &box);
      checks[i]->setChecked(true);
      for (QWidget* control : {static_cast<QWidget*>(edits[i]), static_cast<QWidget*>(sliders[i]),
                               static_cast<QWidget*>(checks[i])}) {
        control->setEnabled(i == 0);
        layout->addWidget(control);
      }
    }
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QScrollBar* bar = edit->verticalScrollBar();
    // The rows of the bar where the handle's colour is, as a fraction of its height.
    auto handle = [&] {
      const QImage image = bar->grab().toImage();
      int first = -1, last = -1;
      for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(image.width() / 2, y) == QColor(0xc0, 0x7a, 0x86)) {
          first = first < 0 ? y : first;
          last = y;
        }
      return std::make_pair(double(first) / image.height(), double(last) / image.height());
    };
    bar->setValue(bar->minimum());
    auto at = handle();
    QVERIFY2(at.first >= 0 && at.first < 0.1 && at.second < 0.5,
             qPrintable(QStringLiteral("%1 %2").arg(at.first).arg(at.second)));
    bar->setValue(bar->maximum());
    at = handle();
    QVERIFY2(at.first > 0.5 && at.second > 0.9,
             qPrintable(QStringLiteral("%1 %2").arg(at.first).arg(at.second)));
    auto looks = [](QWidget* AWidget) { return AWidget->grab().toImage(); };
    QVERIFY(looks(edits[0]) != looks(edits[1]));
    QVERIFY(looks(sliders[0]) != looks(sliders[1]));
    QVERIFY(looks(checks[0]) != looks(checks[1]));
    // The ground of a disabled edit is not the white of an enabled one.
    const QImage enabled = looks(edits[0]), disabled = looks(edits[1]);
    QVERIFY(enabled.pixelColor(enabled.width() - 6, enabled.height() / 2) !=
            disabled.pixelColor(disabled.width() - 6, disabled.height() / 2));
    qApp->setStyleSheet(QString());
  }

  void LanguageFromTheSystemOrTheCommandLine() {
    const struct {
      QStringList Args;
      const char* System;
      const char* Language;
      QStringList Rest;
    } cases[] = {
        {{"a.mkv"}, "zh_CN", "zh", {"a.mkv"}},
        {{"a.mkv"}, "zh_TW", "zh", {"a.mkv"}},
        {{"a.mkv"}, "de_DE", "en", {"a.mkv"}},
        {{"a.mkv"}, "C", "en", {"a.mkv"}},
        {{"--lang", "zh", "a.mkv"}, "en_US", "zh", {"a.mkv"}},
        {{"a.mkv", "--lang=en"}, "zh_CN", "en", {"a.mkv"}},
        {{"--lang", "fr"}, "zh_CN", "zh", {}}, // not one of ours: the system's
    };
    for (const auto& c : cases) {
      QStringList args = c.Args;
      QCOMPARE(ChooseLanguage(args, QString::fromLatin1(c.System)),
               QString::fromLatin1(c.Language));
      QCOMPARE(args, c.Rest);
    }

    // The English translation covers every text of both windows: none shows a Chinese character.
    QVERIFY(InstallTranslation(*qApp, QStringLiteral("en")));
    auto chinese = [](const QString& AText) {
      return std::any_of(AText.begin(), AText.end(), [](QChar AChar) {
        return AChar.unicode() >= 0x2e80 && AChar.unicode() < 0xa000;
      });
    };
    QStringList untranslated;
    auto check = [&](QWidget& AWindow) {
      QList<QWidget*> widgets = AWindow.findChildren<QWidget*>();
      widgets << &AWindow;
      for (QWidget* widget : widgets) {
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
          text = button->text();
        else if (auto* label = qobject_cast<QLabel*>(widget))
          text = label->text();
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
          text = group->title();
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
          text = combo->itemText(0);
        if (widget->isWindow())
          text += widget->windowTitle();
        if (chinese(text))
          untranslated << text;
      }
    };
    {
      TTestWindow w;
      QCOMPARE(w.btnAdd->text(), QStringLiteral("Add"));
      check(w);
      for (int i = 0; i < w.Tasks().columnCount(); ++i)
        if (chinese(w.Tasks().headerData(i, Qt::Horizontal).toString()))
          untranslated << w.Tasks().headerData(i, Qt::Horizontal).toString();
      for (int state = 0; state <= int(TTaskState::Stopped); ++state)
        if (chinese(TTaskListModel::StateText(TTaskState(state))))
          untranslated << TTaskListModel::StateText(TTaskState(state));
      for (QAction* action : w.PopupMenu1->actions())
        if (chinese(action->text()))
          untranslated << action->text();
      TfrmOption dialog(&w);
      dialog.SetRemainingCount(3);
      check(dialog);
    }
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join('\n')));
    // And the translation file has no text left unfinished.
    QFile ts(QStringLiteral(TRANSLATION_SOURCE));
    QVERIFY(ts.open(QIODevice::ReadOnly));
    const QByteArray xml = ts.readAll();
    QVERIFY(xml.count("<message>") > 50);
    QCOMPARE(xml.count("type=\"unfinished\""), 0);
    QCOMPARE(xml.count("<translation></translation>"), 0);
  }

  void ChineseWindowShowsNoEnglishWords() {
    // Latin letters a Chinese window may show: the names of formats, codecs, norms and units, and
    // the frame sizes named as the libraries name them ("1280x720 - hd720").
    static const QSet<QString> names{
        "VCD",  "SVCD", "DVD",  "3GP",  "AVI",  "FLV", "iPod", "MKV",  "MOV", "MP4", "OGG", "PSP",
        "RM10", "RM20", "SWF",  "WMV",  "WebM", "M1V", "M2V",  "AAC",  "AC3", "MP2", "MP3", "WAV",
        "WMA",  "FLAC", "DivX", "XviD", "X264", "QSV", "PAL",  "NTSC", "FPS", "Hz",  "Kbps"};
    static const QRegularExpression frameSize(QStringLiteral("^\\d+x\\d+ - [a-z0-9]+$"));
    static const QRegularExpression notWord(QStringLiteral("[^A-Za-z0-9]+"));
    QStringList english;
    auto check = [&](const QString& AText) {
      if (frameSize.match(AText).hasMatch())
        return;
      for (const QString& word : AText.split(notWord, Qt::SkipEmptyParts))
        if (word.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))) &&
            !names.contains(word)) {
          english << AText;
          return;
        }
    };
    // What the user sees of a window: the widgets shown and inside it (the main window keeps two
    // hidden groups outside its area), their texts and tooltips.
    auto checkWindow = [&](QWidget& AWindow) {
      QList<QWidget*> widgets = AWindow.findChildren<QWidget*>();
      widgets << &AWindow;
      for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(&AWindow) ||
            !QRect(widget->mapTo(&AWindow, QPoint()), widget->size()).intersects(AWindow.rect()))
          continue;
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
          check(button->text());
        else if (auto* label = qobject_cast<QLabel*>(widget))
          check(label->text());
        else if (auto* group = qobject_cast<QGroupBox*>(widget))
          check(group->title());
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
          check(edit->text());
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
          for (int i = 0; i < combo->count(); ++i)
            check(combo->itemText(i));
        check(widget->toolTip());
        if (widget->isWindow())
          check(widget->windowTitle());
      }
    };

    TTestWindow w;
    w.show();
    w.AddThrough({FOne, FTwo});
    QCOMPARE(w.lblStatus->text(), QStringLiteral("列表中共 2 个文件"));
    checkWindow(w);
    for (int i = 0; i < w.Tasks().columnCount(); ++i)
      check(w.Tasks().headerData(i, Qt::Horizontal).toString());
    for (QAction* action : w.PopupMenu1->actions())
      check(action->text());
    check(TfrmConverter::OpenFilter().remove(QRegularExpression(QStringLiteral("\\(.*?\\)"))));
    for (int state = 0; state <= int(TTaskState::Stopped); ++state)
      check(TTaskListModel::StateText(TTaskState(state)));

    // The dialog on a source, offered for several files.
    TVAVavuvur decoder;
    QVERIFY(decoder.LoadFile(FOne.toStdString()));
    TfrmOption dialog(&w);
    dialog.SetDecoder(&decoder);
    dialog.SetRemainingCount(2);
    dialog.show();
    checkWindow(dialog);
    dialog.hide();
    decoder.CloseFile();
    QVERIFY2(english.isEmpty(), qPrintable(english.join('\n')));
  }

  void QtSpeaksTheWindowsLanguage() {
    // Chinese: Qt's own texts too, in its message boxes and file dialogs.
    QVERIFY(InstallTranslation(*qApp, QStringLiteral("zh")));
    {
      QMessageBox box(QMessageBox::Question, QString(), QString(),
                      QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
      QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
      QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
      QVERIFY(!box.button(QMessageBox::Yes)->text().contains(QStringLiteral("Yes")));
      QFileDialog picker;
      picker.setOption(QFileDialog::DontUseNativeDialog);
      auto* lookIn = picker.findChild<QLabel*>(QStringLiteral("lookInLabel"));
      QVERIFY(lookIn);
      QCOMPARE(lookIn->text(), QStringLiteral("查找范围："));
      auto* buttons = picker.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
      QVERIFY(buttons);
      QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    }
    // English in place of it: our translation, and Qt's texts as Qt writes them.
    QVERIFY(InstallTranslation(*qApp, QStringLiteral("en")));
    {
      QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Ok);
      QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
      QCOMPARE(TfrmConverter::tr("添加"), QStringLiteral("Add"));
    }
    QVERIFY(InstallTranslation(*qApp, QStringLiteral("zh")));
    QCOMPARE(TfrmConverter::tr("添加"), QStringLiteral("添加"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
  }

  void EnglishCountsTakeTheirNumber() {
    QVERIFY(InstallTranslation(*qApp, QStringLiteral("en")));
    // Every text with a count, at one and at two.
    const struct {
      const char* Context;
      const char* Source;
      const char* One;
      const char* Two;
    } cases[] = {
        {"TfrmOption", "应用到其余 %n 个文件", "Apply to the other file",
         "Apply to the other 2 files"},
        {"TfrmConverter", "列表中共 %n 个文件", "1 file in the list", "2 files in the list"},
        {"TfrmConverter", "添加已取消；列表中共 %n 个文件", "Adding cancelled; 1 file in the list",
         "Adding cancelled; 2 files in the list"},
        {"TfrmConverter", "有 %n 个文件没有添加到列表：\n\n%1\n\n原因见日志。",
         "1 file was not added to the list:\n\n%1\n\nThe log says why.",
         "2 files were not added to the list:\n\n%1\n\nThe log says why."},
        {"TfrmConverter", "有 %n 个文件转换失败：\n\n%1\n\n原因见列表的“状态”一栏。",
         "1 file could not be converted:\n\n%1\n\nThe “Status” column of the list says why.",
         "2 files could not be converted:\n\n%1\n\nThe “Status” column of the list says why."},
        {"TfrmConverter", "上次的列表中有 %n 个文件没有转换完成。要恢复它们吗？",
         "1 file of the last list was not converted to the end. Restore it?",
         "2 files of the last list were not converted to the end. Restore them?"},
        {"TfrmConverter", "***已恢复上次未完成的 %n 个文件。",
         "***Restored 1 unfinished file of the last list.",
         "***Restored 2 unfinished files of the last list."},
    };
    for (const auto& c : cases) {
      QCOMPARE(QCoreApplication::translate(c.Context, c.Source, nullptr, 1),
               QString::fromUtf8(c.One));
      QCOMPARE(QCoreApplication::translate(c.Context, c.Source, nullptr, 2),
               QString::fromUtf8(c.Two));
    }
    // As the window and the dialog show them.
    {
      TTestWindow w;
      w.AddThrough({FOne});
      QCOMPARE(w.lblStatus->text(), QStringLiteral("1 file in the list"));
      w.AddThrough({FTwo});
      QCOMPARE(w.lblStatus->text(), QStringLiteral("2 files in the list"));
      TfrmOption dialog(&w);
      dialog.SetRemainingCount(1);
      QCOMPARE(dialog.chkApplyToRest->text(), QStringLiteral("Apply to the other file"));
      dialog.SetRemainingCount(2);
      QCOMPARE(dialog.chkApplyToRest->text(), QStringLiteral("Apply to the other 2 files"));
    }
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
  }

  void StopEndsTheBatchAndClearBringsAddBack() {
    const QString dir = TestFolder(QStringLiteral("stop"));
    TTestWindow w;
    w.OutDir = dir;
    w.InputOptionString = "-re";
    const QString longer = MakeSource(dir + "/long.mkv", Clip(20));
    w.AddThrough({longer});
    bool final = false;
    w.WatchTerminate([&](const TTerminateInfo& AInfo) { final = final || AInfo.TaskIndex < 0; });
    w.btnStart->click();
    QVERIFY(WaitFor([&] { return !w.Cell(0, 6).isEmpty(); }));
    w.btnPause->click();
    QCOMPARE(Enabled(w), (QStringList{"停止", "恢复", "退出"}));
    QCOMPARE(w.Cell(0, 8), QStringLiteral("已暂停"));
    QCOMPARE(w.lblStatus->text(), QStringLiteral("已暂停：已结束 0/1"));
    w.btnResume->click();
    QCOMPARE(Enabled(w), (QStringList{"停止", "暂停", "退出"}));
    QCOMPARE(w.Cell(0, 8), QStringLiteral("转换中"));
    w.btnStop->click();
    QVERIFY(WaitFor([&] { return final; }));
    QVERIFY(w.WaitBatch());
    QCOMPARE(Enabled(w), (QStringList{"清空", "退出"}));
    QVERIFY(w.Playable(0)); // stopped, not failed
    QCOMPARE(w.Cell(0, 8), QStringLiteral("已停止"));
    w.btnClear->click();
    QCOMPARE(Enabled(w), (QStringList{"添加", "退出"}));
  }
};

QTEST_MAIN(ConverterFrmTest)
#include "ConverterFrmTest.moc"
