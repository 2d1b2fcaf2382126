// ffbatch --info: the decoder component's description of files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Prints the information text of each file; 1 when one of them could not be opened.
int PrintFileInfo(const std::vector<std::string>& AFiles, FILE* AOut, FILE* AErr);
