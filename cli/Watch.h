// ffbatch --watch: the task written once as a template, whose file names hold placeholders that
// each file of the watched folder fills in, as GNU parallel and find -exec write them:
//   {}    the source's path             /in/cam/clip.MOV
//   {.}   without its extension          /in/cam/clip
//   {/}   its name                       clip.MOV
//   {//}  its folder                     /in/cam
//   {/.}  its name without the extension clip
//   {sub} its folder under the watched one, with a '/' after it when not empty: cam/
// Placeholders are replaced in file names only, never in options (a filter may hold braces).
#pragma once

#include "CommandLine.h"

#include <string>

// APattern with the placeholders filled for ASource under the watched folder AFolder.
std::string ExpandWatchPattern(const std::string& APattern, const std::string& ASource,
                               const std::string& AFolder);

// The task the template gives for ASource.
TTaskSpec WatchedTask(const TTaskSpec& ATemplate, const std::string& ASource,
                      const std::string& AFolder);

// Throws EUsage when the options cannot make a watch: one task, its input and every output named
// from the source, no outputs the watch would take for sources, no --tasks or --shard.
void CheckWatchOptions(const TCliOptions& AOptions);
