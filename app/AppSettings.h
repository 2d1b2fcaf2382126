// What the converter remembers between runs through QSettings (organisation and application
// names are set once in main): the settings dialog's choices (the clip excepted, but whether to
// cut it without re-encoding kept) and the main window's switches. Main thread only.
#pragma once

#include "OptionStrings.h"

class QSettings;

void WriteOptionChoices(QSettings& ASettings, const TOptionChoices& AChoices);
// The stored choices over the dialog's initial ones; an output folder that no longer exists
// becomes "<same as input>".
TOptionChoices ReadOptionChoices(QSettings& ASettings);
