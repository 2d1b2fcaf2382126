// ffbatch --info: the decoder component's description of files. Kept apart from the encoder's
// sources: the decoder's header and the engine's types cannot meet in one translation unit.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Prints the information text of each file; 1 when one of them could not be opened.
int PrintFileInfo(const std::vector<std::string>& AFiles, FILE* AOut, FILE* AErr);
