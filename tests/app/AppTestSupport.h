// Shared by the converter's window tests: a window whose dialogs are replaced by canned answers
// (AppTestMedia.h: generated sources, waiting while the event loop runs).
#pragma once

#include "AppTestMedia.h"
#include "ConverterFrm.h"

#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTableView>

#include <functional>
#include <string>
#include <vector>

// The window with every dialog replaced: the open dialog answers Files, the settings dialog
// answers with InputOptions/OutputOptions and an output named after the source (with "_(new)")
// in OutDir (or beside the source), message boxes are recorded and questions answered with Answer.
class TTestWindow : public TfrmConverter {
public:
  QStringList Files;
  int OpenCalls = 0;
  std::string InputOptionString;
  std::string OutputOptionString = "-c:v mpeg4 -q:v 5 -an -y";
  std::string OutputExtension = ".mkv";
  QString OutDir; // empty: next to the source
  bool Overwrite = true;
  bool Accept = true;
  bool ApplyToRest = false;
  bool Answer = true;
  bool VideoInputHook = false, VideoOutputHook = false, AudioOutputHook = false;
  int DialogCalls = 0;
  std::vector<int> Remaining;
  bool SourceOpenInDialog = false;
  std::vector<std::pair<QMessageBox::Icon, QString>> Messages;
  QStringList Questions;
  std::vector<QUrl> Opened;
  bool OpenResult = true;
  // What the folder browser answers, and the dialog's controls it reports (a watch keeps them).
  QString WatchFolder;
  TOptionChoices WatchChoices;

  TTestWindow() {
    OpenFiles = [this](const QString&) {
      ++OpenCalls;
      return Files;
    };
    ChooseOptions = [this](TVAVavuvur* ADecoder, int ARemaining, TTaskChoice& AChoice) {
      ++DialogCalls;
      Remaining.push_back(ARemaining);
      SourceOpenInDialog = ADecoder->FileHandle() != nullptr;
      if (!Accept)
        return false;
      AChoice = Choice(ADecoder);
      AChoice.ApplyToRest = ApplyToRest;
      AChoice.Choices = WatchChoices;
      return true;
    };
    ChooseOptionsFor = [this](TVAVavuvur* ADecoder) { return Choice(ADecoder); };
    ShowMessage = [this](QMessageBox::Icon AIcon, const QString& AText) {
      Messages.push_back({AIcon, AText});
    };
    Ask = [this](const QString& AText) {
      Questions << AText;
      return Answer;
    };
    ChooseFolder = [this](const QString&) { return WatchFolder; };
    OpenUrl = [this](const QUrl& AUrl) {
      Opened.push_back(AUrl);
      return OpenResult;
    };
  }

  TTaskChoice Choice(TVAVavuvur* ADecoder) const {
    const QFileInfo source(QString::fromStdString(ADecoder->FileName()));
    TTaskChoice choice;
    choice.Input.FileName = source.absoluteFilePath().toStdString();
    choice.Input.Options = InputOptionString;
    const QString dir = OutDir.isEmpty() ? source.absolutePath() : OutDir;
    choice.Name.Base = QDir(dir).filePath(source.completeBaseName()).toStdString();
    choice.Name.Extension = OutputExtension;
    choice.Overwrite = Overwrite;
    choice.Output.FileName = choice.Name.Base + "_(new)" + OutputExtension;
    choice.Output.Options = OutputOptionString;
    choice.Output.VideoInputHook = VideoInputHook;
    choice.Output.VideoOutputHook = VideoOutputHook;
    choice.Output.AudioOutputHook = AudioOutputHook;
    choice.Output.VideoHookBitsPixel = 32;
    return choice;
  }

  // What a drop on the window does (a synthetic drop bypasses Qt's drag manager).
  void Drop(QDropEvent* AEvent) { dropEvent(AEvent); }

  // Adds through "添加" and waits until the files are in.
  void AddThrough(const QStringList& AFiles) {
    Files = AFiles;
    btnAddClick();
    WaitAdded();
  }
  bool WaitAdded(int ATimeoutMs = 60000) {
    return WaitFor([this] { return !Adding(); }, ATimeoutMs);
  }
  // Waits for the batch's end, and for the box about its failures, which follows it.
  bool WaitBatch(int ATimeoutMs = 60000) {
    const bool ended = WaitFor([this] { return !Running(); }, ATimeoutMs);
    QCoreApplication::sendPostedEvents();
    return ended;
  }
  int Rows() { return Tasks().Count(); }
  QString Cell(int ARow, int ACol) { return Tasks().data(Tasks().index(ARow, ACol)).toString(); }
  QString Tip(int ARow, int ACol) {
    return Tasks().data(Tasks().index(ARow, ACol), Qt::ToolTipRole).toString();
  }

  // Chains a recorder in front of the window's termination handler.
  void WatchTerminate(std::function<void(const TTerminateInfo&)> AWatch) {
    auto original = Encoder().OnTerminate;
    Encoder().OnTerminate = [original, AWatch](TObject* ASender, const TTerminateInfo& AInfo) {
      AWatch(AInfo);
      original(ASender, AInfo);
    };
  }
};
