// The task list kept between runs, so that a close, a crash or a power cut during a long batch
// does not lose it: every row with its options and how far it got, as JSON in the user's data
// folder. Written to a temporary file and renamed over the old one, so a reader finds the old list
// or the new one, never half of one. Main thread only.
#pragma once

#include "TaskList.h"

#include <QString>

#include <vector>

// The file in QStandardPaths::AppDataLocation.
QString SavedListFile();
// False with the reason when the list could not be written (the old one then stays).
bool WriteSavedList(const QString& APath, const TTaskListModel& AList, QString& AError);
// The rows of the file; none when it is missing or unreadable.
std::vector<TTaskRow> ReadSavedList(const QString& APath);
