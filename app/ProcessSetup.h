// What the converter program sets up for its process before the window appears.
#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

// Raises the soft limit of open files to the hard one, as ffbatch does: the libraries open
// several files a task, and a desktop session often starts with 1024. Returns the soft limit in
// force afterwards (0 when it cannot be read).
unsigned long RaiseOpenFileLimit();

// The language of the window: "zh" (the texts as written) or "en". "--lang en" or "--lang zh"
// among the arguments decides (the pair is taken out of AArguments); otherwise Chinese when
// ASystemLanguage (a QLocale name such as "zh_CN") is Chinese, English for any other.
QString ChooseLanguage(QStringList& AArguments, const QString& ASystemLanguage);
// Installs the translations for ALanguage in place of those installed before: for "en" the
// window's own, for "zh" Qt's (the texts of its dialogs; from the qt6-translations-l10n package).
// False when the file is missing.
bool InstallTranslation(QCoreApplication& AApp, const QString& ALanguage);

// Hands the allocator's free memory back to the system, from every thread's arena. A conversion
// or a probed source takes and frees large blocks; what is allocated afterwards settles in the
// gaps they leave, and without this the process stays as large as its busiest moment, growing
// further with every batch. A few milliseconds.
void GiveBackFreeMemory();
