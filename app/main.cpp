// The converter program: the main window over the encoder, decoder and logger components. Files
// named on the command line are added as if they had been dropped on the list; "--lang en" or
// "--lang zh" chooses the window's language.
#include "AppArt.h"
#include "ConverterFrm.h"
#include "ProcessSetup.h"
#include "QtMainThread.h"

#include <QApplication>
#include <QLocale>
#include <QTimer>

#include <clocale>

int main(int argc, char* argv[]) {
  RaiseOpenFileLimit();
  QApplication app(argc, argv);
  // Qt takes the locale from the environment; option strings and the engine's numbers must not.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setOrganizationName(QStringLiteral("ffcomponents"));
  QApplication::setApplicationName(QStringLiteral("ffconverter"));
  QGuiApplication::setDesktopFileName(QStringLiteral("ffconverter"));
  QStringList files = QApplication::arguments();
  files.removeFirst();
  InstallTranslation(app, ChooseLanguage(files, QLocale::system().name()));
  QApplication::setApplicationDisplayName(AppTitle());
  ApplyAllportsRedStyle(app);
  InstallQtMainThreadPump();

  int result;
  {
    TfrmConverter form;
    form.show();
    QTimer::singleShot(0, &form, [&form, files] {
      // The rows a close or a crash left unfinished are offered before anything new is added.
      form.OfferRestore();
      // Then the folders watched in the last run; what arrived meanwhile is taken up.
      form.RestoreWatches();
      if (!files.isEmpty())
        form.AddFiles(files);
    });
    result = QApplication::exec();
  }
  UninstallQtMainThreadPump();
  return result;
}
