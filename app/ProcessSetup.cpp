/*
 * Sets up the process before the window appears: it lifts the open-file soft limit, picks the
 * window's language from the arguments and the system locale, installs the matching translator,
 * and hands freed heap back to the system. The functions share no state. The language
 * ChooseLanguage returns is the one InstallTranslation takes, and ChooseLanguage also strips the
 * language options from the list it is given.
 */
#include "ProcessSetup.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

unsigned long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  // A failed setrlimit leaves limit as it was read, so the value returned is the soft limit
  // actually in force.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

QString ChooseLanguage(QStringList& AArguments, const QString& ASystemLanguage) {
  QString language =
      ASystemLanguage.startsWith(QLatin1String("zh")) ? QStringLiteral("zh") : QStringLiteral("en");
  for (int i = 0; i < AArguments.size(); ++i) {
    QString value;
    if (AArguments[i] == QLatin1String("--lang") && i + 1 < AArguments.size()) {
      value = AArguments[i + 1];
      AArguments.remove(i, 2);
    } else if (AArguments[i].startsWith(QLatin1String("--lang="))) {
      value = AArguments[i].mid(7);
      AArguments.removeAt(i);
    } else {
      continue;
    }
    if (value == QLatin1String("en") || value == QLatin1String("zh"))
      language = value;
    // Stepping back keeps i on the element that slid into the removed place. The last valid option
    // wins, an unknown value is still removed, and a trailing "--lang" with no value stays in the
    // list. E.g. {"--lang","fr","--lang=en"} is emptied and gives "en".
    --i;
  }
  return language;
}

bool InstallTranslation(QCoreApplication& AApp, const QString& ALanguage) {
  // A language chosen again replaces the one before: the translators installed here go.
  const QString name = QStringLiteral("languageTranslator");
  // Only direct children carrying this name are removed, so translators installed elsewhere stay.
  for (QTranslator* translator :
       AApp.findChildren<QTranslator*>(name, Qt::FindDirectChildrenOnly)) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  auto install = [&AApp, &name](const QString& AFile, const QString& AFolder) {
    auto* translator = new QTranslator(&AApp);
    translator->setObjectName(name);
    // The earlier translators are already gone, so a failed load leaves none of this function's
    // translators installed.
    if (!translator->load(AFile, AFolder) || !QCoreApplication::installTranslator(translator)) {
      delete translator;
      return false;
    }
    return true;
  };
  // The window's texts are written in Chinese; Qt's own (its dialogs' buttons and labels) in
  // English, so Chinese needs Qt's translation and English ours.
  if (ALanguage == QLatin1String("zh"))
    return install(QStringLiteral("qtbase_zh_CN"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  return install(QStringLiteral("ffconverter_") + ALanguage, QStringLiteral(":/i18n"));
}

void GiveBackFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
