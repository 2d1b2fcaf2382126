#include "ProcessSetup.h"

#include <QCoreApplication>
#include <QTranslator>

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

unsigned long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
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
    --i;
  }
  return language;
}

bool InstallTranslation(QCoreApplication& AApp, const QString& ALanguage) {
  if (ALanguage == QLatin1String("zh"))
    return true;
  auto* translator = new QTranslator(&AApp);
  if (!translator->load(QStringLiteral(":/i18n/ffconverter_") + ALanguage)) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

void GiveBackFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
