#include "Info.h"

#include "Batch.h"
#include "FFDecode.h"

int PrintFileInfo(const std::vector<std::string>& AFiles, FILE* AOut, FILE* AErr) {
  int status = ExitOk;
  bool first = true;
  for (const std::string& file : AFiles) {
    TVAVavuvur decoder;
    if (!decoder.LoadFile(file)) {
      const std::string message = OneLine(decoder.LastErrMsg());
      // The decoder's message usually names the file already.
      if (message.find(file) != std::string::npos)
        std::fprintf(AErr, "ffbatch: %s\n", message.c_str());
      else
        std::fprintf(AErr, "ffbatch: %s: %s\n", file.c_str(), message.c_str());
      status = ExitFailed;
      continue;
    }
    std::string text = decoder.FileInfoText();
    if (!first)
      std::fputc('\n', AOut);
    first = false;
    // The component writes CR LF for every platform; a terminal here wants LF.
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
        lf += text[i];
    std::fprintf(AOut, "%s", lf.c_str());
    if (!lf.empty() && lf.back() != '\n')
      std::fputc('\n', AOut);
    std::fflush(AOut);
  }
  return status;
}
