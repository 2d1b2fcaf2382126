// Adding sources to the list: the library load on the first add, folders expanded a slice at a
// time, each source inspected and its task checked by the engine, and its output named. Nothing
// here opens an output or creates a folder: that waits until the task runs.
#include "ConverterFrm.h"

#include "Platform/SysUtils.h"
#include "ProcessSetup.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

QString FromStd(const std::string& AText) {
  return QString::fromStdString(AText);
}

// How long one slice of adding may hold the event loop, in milliseconds; a source that takes
// longer still ends its slice.
constexpr int SliceMs = 20;

// Two names of one file (links included), when both exist.
bool SameFile(const QString& A, const QString& B) {
  struct stat a {
  }, b{};
  return ::stat(QFile::encodeName(A).constData(), &a) == 0 &&
         ::stat(QFile::encodeName(B).constData(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

} // namespace

bool TfrmConverter::EnsureLibraries() {
  if (FLibLoaded)
    return true;
  // The "LibAV" folder next to the program first, then the system's libraries.
  const std::string folder =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("LibAV")).toStdString();
  std::string error;
  if (LoadLibraries(folder, error)) {
    FLibLoaded = true;
    return true;
  }
  // A build the user put there was refused (a missing folder is not an error): say why before the
  // system's libraries take its place.
  Log(FromStd(error));
  if (LoadLibraries(std::string(), error)) {
    FLibLoaded = true;
    return true;
  }
  Log(FromStd(error));
  return false;
}

void TfrmConverter::btnAddClick() {
  if (!btnAdd->isEnabled() || FAdd)
    return;
  if (!EnsureLibraries())
    return;
  const QStringList files = OpenFiles(FSourceFolder);
  if (!files.isEmpty())
    StartAdding(files);
}

void TfrmConverter::AddFiles(const QStringList& APaths) {
  // A drop or a file named on the command line during a run is refused, like the button.
  if (!btnAdd->isEnabled() || FAdd || APaths.isEmpty())
    return;
  if (!EnsureLibraries())
    return;
  StartAdding(APaths);
}

void TfrmConverter::StartAdding(const QStringList& APaths) {
  FSourceFolder = QFileInfo(APaths.first()).absolutePath();
  SaveSettings();
  FAdd = std::make_unique<TAddJob>();
  FAdd->Scanner = std::make_unique<TSourceScanner>(APaths, MediaExtensions());
  btnAdd->setEnabled(false);
  SetListButtons(false);
  btnCancelAdd->show();
  SetStatus(tr("正在查找文件…"), 0, 0);
  AddSlice();
}

void TfrmConverter::AddSlice() {
  if (!FAdd)
    return;
  TAddJob& job = *FAdd;
  job.InSlice = true;
  const QDeadlineTimer deadline(SliceMs);
  bool done = job.Cancelled;
  if (!done && job.Scanner) {
    if (!job.Scanner->Scan(deadline)) {
      SetStatus(tr("正在查找文件… 已找到 %1 个").arg(job.Scanner->Found()), 0, 0);
      job.InSlice = false;
      FAddTimer.start();
      return;
    }
    job.Sources = std::move(job.Scanner->Sources());
    job.Scanner.reset();
  }
  const size_t count = job.Sources.size();
  while (!done && job.Next < count) {
    const TSource& source = job.Sources[job.Next++];
    // With the settings dialog answered once for all, the others follow without asking.
    if (!AddOne(source, static_cast<int>(count - job.Next)))
      done = true;
    done = done || job.Cancelled;
    if (deadline.hasExpired())
      break;
  }
  job.InSlice = false;
  if (done || job.Next >= count) {
    EndAdding();
    return;
  }
  // Inspecting a source takes and frees a block of over half a megabyte (a decoder's state while
  // the source is probed). What is allocated next settles into the space it leaves, so the next
  // such block comes from fresh memory, and the allocator's heap grows far beyond what is in use
  // (up to 560 MB resident for 5,000 files, of which some 30 MB were in use). What is free goes
  // back to the system after every slice: a few milliseconds, where doing it less often costs
  // more each time and lets the heap grow in between.
  GiveBackFreeMemory();
  SetStatus(tr("正在添加 %1/%2").arg(job.Next).arg(count), static_cast<int>(job.Next),
            static_cast<int>(count));
  FAddTimer.start();
}

void TfrmConverter::CancelAdding() {
  if (!FAdd)
    return;
  FAdd->Cancelled = true;
  // A slice under way (the settings dialog is open) ends the job itself.
  if (!FAdd->InSlice)
    EndAdding();
}

void TfrmConverter::Refuse(const QString& ASource, const QString& APrefix, const QString& AReason) {
  LogBlock(APrefix + AReason);
  if (FAdd)
    FAdd->Refused.push_back({ASource, AReason});
}

void TfrmConverter::EndAdding() {
  FAddTimer.stop();
  const bool cancelled = FAdd && FAdd->Cancelled;
  const std::vector<std::pair<QString, QString>> refused =
      FAdd ? std::move(FAdd->Refused) : std::vector<std::pair<QString, QString>>();
  FAdd.reset();
  GiveBackFreeMemory(); // what inspecting the sources left free
  btnCancelAdd->hide();
  if (!FClosing) {
    btnAdd->setEnabled(!FBatch->Running());
    SetListButtons(!FBatch->Running() && FTasks->Count() > 0);
  }
  SetStatus(cancelled ? tr("添加已取消；列表中共 %n 个文件", nullptr, FTasks->Count())
                      : tr("列表中共 %n 个文件", nullptr, FTasks->Count()));
  ListChanged();
  // Files of a watch that arrived meanwhile.
  if (!FWatchQueue.empty())
    FWatchTimer.start();
  // One box for the whole add: the file and why, or how many and the first few.
  if (refused.size() == 1 && !FClosing) {
    ShowNotice(QMessageBox::Warning,
               tr("无法添加 %1：\n\n%2").arg(refused[0].first, refused[0].second));
  } else if (refused.size() > 1 && !FClosing) {
    QStringList names;
    for (size_t i = 0; i < refused.size() && i < 5; ++i)
      names << refused[i].first;
    if (refused.size() > 5)
      names << QStringLiteral("…");
    ShowNotice(QMessageBox::Warning, tr("有 %n 个文件没有添加到列表：\n\n%1\n\n原因见日志。",
                                        nullptr, static_cast<int>(refused.size()))
                                         .arg(names.join(QLatin1Char('\n'))));
  }
}

bool TfrmConverter::AddOne(const TSource& ASource, int ARemaining) {
  if (!VAVavuvur->LoadFile(ASource.Path.toStdString(), std::string())) {
    Refuse(ASource.Path, QStringLiteral("***File load error: "), FromStd(VAVavuvur->LastErrMsg()));
    return true;
  }
  // The source is closed however this step ends.
  struct TCloser {
    TVAVavuvur& Decoder;
    ~TCloser() { Decoder.CloseFile(); }
  } closer{*VAVavuvur};

  TTaskChoice choice;
  if (FAdd && FAdd->Shared) {
    // The same choices, worked out for this source (sizes and formats depend on it).
    choice = ChooseOptionsFor(VAVavuvur.get());
  } else {
    if (!ChooseOptions(VAVavuvur.get(), ARemaining, choice))
      return false;
    if (choice.ApplyToRest && FAdd)
      FAdd->Shared = std::make_unique<TTaskChoice>(choice);
  }
  AddTask(ASource, std::move(choice));
  return true;
}

bool TfrmConverter::NameTaken(const QString& APath, bool AOverwrite) const {
  // Another row's output or source is never written over; a file on disk only when the user
  // asked for that.
  return FTasks->IsOutput(APath) || FTasks->IsSource(APath) ||
         (!AOverwrite && QFileInfo::exists(APath));
}

std::string TfrmConverter::OutputName(const TTaskChoice& AChoice, const QString& AFolder) const {
  if (AChoice.Name.Base.empty())
    return QDir(AFolder)
        .filePath(QFileInfo(FromStd(AChoice.Output.FileName)).fileName())
        .toStdString();
  TOutputName name = AChoice.Name;
  name.Base = QDir(AFolder).filePath(QFileInfo(FromStd(name.Base)).fileName()).toStdString();
  return ChooseOutputName(name, [this, &AChoice](const std::string& APath) {
    return NameTaken(FromStd(APath), AChoice.Overwrite);
  });
}

bool TfrmConverter::AddTask(const TSource& ASource, TTaskChoice AChoice, bool AEngineCheck) {
  // The output's folder first: sources from a dropped folder keep their sub-folder under a chosen
  // output folder. The name is chosen in that folder.
  QString folder =
      QFileInfo(FromStd(AChoice.Name.Base.empty() ? AChoice.Output.FileName : AChoice.Name.Base))
          .absolutePath();
  if (!ASource.RelDir.isEmpty() && folder != QFileInfo(ASource.Path).absolutePath())
    folder = QDir::cleanPath(QDir(folder).filePath(ASource.RelDir));
  AChoice.Output.FileName = OutputName(AChoice, folder);
  const QString output = FromStd(AChoice.Output.FileName);

  if (FTasks->IsOutput(ASource.Path)) {
    Refuse(ASource.Path, QStringLiteral("***File open error: "),
           tr("%1：是列表中另一行的输出").arg(ASource.Path));
    return false;
  }
  if (FTasks->IsOutput(output) || FTasks->IsSource(output) || SameFile(output, ASource.Path)) {
    Refuse(ASource.Path, QStringLiteral("***Cannot do convert, error: "),
           tr("%1：已是列表中另一行的文件，或是源文件").arg(output));
    return false;
  }
  if (AEngineCheck && !CheckTask(AChoice.Input, AChoice.Output))
    return false;

  TTaskRow row;
  row.Source = ASource.Path;
  row.OutputFile = output;
  row.Input = std::move(AChoice.Input);
  row.Input.FileName = ASource.Path.toStdString();
  row.Output = std::move(AChoice.Output);
  row.Name = AChoice.Name;
  if (!row.Name.Base.empty())
    row.Name.Base =
        QDir(folder).filePath(QFileInfo(FromStd(row.Name.Base)).fileName()).toStdString();
  row.Overwrite = AChoice.Overwrite;
  const int64_t duration = VAVavuvur->FileStreamInfo().Duration;
  row.Duration = duration > 0 ? duration : -1;
  row.SourceSize = VAVavuvur->FileSize();
  std::vector<TTaskRow> rows;
  rows.push_back(std::move(row));
  FTasks->Append(std::move(rows));
  LogBlock(QStringLiteral("***File has been added to convert list."));
  if (!FAdd && !FBatch->Running())
    SetListButtons(true);
  ListChanged();
  return true;
}

std::string TfrmConverter::CheckKey(const TInputOptions& AInput,
                                    const TOutputOptions& AOutput) const {
  const AVFormatContext* ic = VAVavuvur->FileHandle();
  if (!ic || !ic->iformat)
    return std::string();
  // Everything the engine's checks read: the options, the output's format (from its name) and
  // the source's container and streams.
  std::string key =
      AInput.Options + '\x1f' + AInput.Presets + '\x1f' + AOutput.Options + '\x1f' +
      AOutput.Presets + '\x1f' +
      QFileInfo(FromStd(AOutput.FileName)).suffix().toLower().toStdString() + '\x1f' +
      Format("%d%d%d%d%d%d%d%d", AOutput.AudioInputHook, AOutput.AudioOutputHook,
             AOutput.VideoInputHook, AOutput.VideoOutputHook, AOutput.VideoHookBitsPixel,
             AOutput.FrameInputHook, AOutput.FrameOutputHook, AOutput.SmartCut) +
      '\x1f' + ic->iformat->name;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* p = ic->streams[i]->codecpar;
    key += Format("|%d:%d:%u:%dx%d:%d:%d:%d", p->codec_type, p->codec_id, p->codec_tag, p->width,
                  p->height, p->format, p->sample_rate, p->ch_layout.nb_channels);
  }
  return key;
}

bool TfrmConverter::CheckTask(const TInputOptions& AInput, const TOutputOptions& AOutput) {
  // The engine reads the options of a task built on the source and on a stream that is never
  // written: every check but the output file's own, which waits until the task runs. A folder's
  // files are mostly of one make: the same options on a source of the same make have passed
  // already and need not be read again.
  const std::string key = CheckKey(AInput, AOutput);
  if (!key.empty() && FCheckedKeys.count(key))
    return true;
  TInputOptions input = AInput;
  int index;
  try {
    index = ZIRuvavuv->AddTask(input.FileName, &input);
  } catch (const std::exception& e) {
    Refuse(FromStd(AInput.FileName), QStringLiteral("***File open error: "),
           QString::fromUtf8(e.what()));
    return false;
  }
  if (index < 0) {
    Refuse(FromStd(AInput.FileName), QStringLiteral("***File open error: "),
           FromStd(ZIRuvavuv->LastErrMsg()));
    return false;
  }
  const std::string fileName = QFileInfo(FromStd(AOutput.FileName)).fileName().toStdString();
  TOutputOptions output = AOutput;
  output.FileName.clear();
  const bool ok = ZIRuvavuv->SetOutput(index, FNullOutput, fileName, &output) >= 0;
  QString error = FromStd(ZIRuvavuv->LastErrMsg());
  ZIRuvavuv->RemoveTask(index);
  if (ok && !key.empty()) {
    if (FCheckedKeys.size() >= 256)
      FCheckedKeys.clear();
    FCheckedKeys.insert(key);
  }
  if (!ok) {
    // The stream's name means nothing to the user: the output's does.
    error.replace(FromStd(MemoryName(FNullOutput, fileName)), FromStd(AOutput.FileName));
    Refuse(FromStd(AInput.FileName), QStringLiteral("***Cannot do convert, error: "), error);
  }
  return ok;
}
