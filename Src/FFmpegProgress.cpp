// Progress reports and the final statistics of a task.
#include "FFmpeg.h"

// Written next.
void TCustomFFmpeg::print_report(bool, int64_t, int64_t) {}
void TCustomFFmpeg::print_final_stats(int64_t) {}
