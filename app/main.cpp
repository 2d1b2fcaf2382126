// The converter program: the main window over the encoder, decoder and logger components. Files
// named on the command line are added as if they had been dropped on the list.
#include "AppArt.h"
#include "ConverterFrm.h"
#include "QtMainThread.h"
#include "QtPreviewWindow.h"

#include <QApplication>
#include <QTimer>

#include <clocale>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Qt takes the locale from the environment; option strings and the engine's numbers must not.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QStringLiteral("ffconverter"));
  QApplication::setApplicationDisplayName(AppTitle());
  QGuiApplication::setDesktopFileName(QStringLiteral("ffconverter"));
  ApplyAllportsRedStyle(app);
  InstallQtMainThreadPump();
  InstallQtPreviewWindowMaker();

  int result;
  {
    TfrmConverter form;
    form.show();
    QStringList files = QApplication::arguments();
    files.removeFirst();
    if (!files.isEmpty())
      QTimer::singleShot(0, &form, [&form, files] { form.AddFiles(files); });
    result = QApplication::exec();
  }
  UninstallQtPreviewWindowMaker();
  UninstallQtMainThreadPump();
  return result;
}
