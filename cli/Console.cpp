/*
 * Renders ffbatch's progress reporting. Task start, progress and end events arrive through
 * TConsole, which acts on the resolved mode: it redraws a block of bars in place on standard
 * error, prints throttled plain lines there, or writes one JSON object per event to standard
 * output. Every public method takes FLock, and each helper ending in Locked is only called with it
 * held. Bars mode tracks what is on screen in FBars and FDrawnLines: each change erases the drawn
 * block, updates the map and draws the block again, so log lines and result lines land above the
 * bars. The width helpers count terminal columns rather than bytes, so UTF-8 names line up.
 */
#include "Console.h"

#include "Json.h"
#include "Platform/SysUtils.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwchar>
#include <locale.h>
#include <wchar.h>

namespace {

// The columns one character takes on a terminal and its length in bytes: East Asian wide
// characters take two, combining marks none. Decoded as UTF-8 whatever the user's locale.
int CharColumns(const std::string& AText, size_t AAt, size_t& ALength) {
  // One UTF-8 locale is made once and switched in for this thread with uselocale, so decoding does
  // not depend on the user's locale; if it cannot be made, the global locale is used.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const locale_t previous = ::uselocale(utf8 ? utf8 : LC_GLOBAL_LOCALE);
  std::mbstate_t state{};
  wchar_t wc = 0;
  const size_t n = std::mbrtowc(&wc, AText.data() + AAt, AText.size() - AAt, &state);
  int columns = 1;
  ALength = 1;
  // An invalid or cut-off sequence, or a NUL byte, counts as one byte and one column, so the
  // callers' loops always advance. Otherwise wcwidth's -1 for a non-printable character becomes 1
  // below 0x20 and 0 above it.
  if (n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2) && n != 0) {
    ALength = n;
    columns = std::max(::wcwidth(wc), wc < 0x20 ? 1 : 0);
  }
  ::uselocale(previous);
  return columns;
}

// Cuts a line to AWidth columns, so a bar never wraps (a wrapped bar would throw off the count of
// lines to redraw).
std::string FitColumns(const std::string& AText, int AWidth) {
  int columns = 0;
  // Example: width 5 and "abc界d" sum to 1, 2, 3, 5, then 6 at "d", so "abc界" is returned; a wide
  // character that would straddle the edge is dropped whole.
  for (size_t i = 0, length = 0; i < AText.size(); i += length) {
    columns += CharColumns(AText, i, length);
    if (columns > AWidth)
      return AText.substr(0, i);
  }
  return AText;
}

int Columns(const std::string& AText) {
  int columns = 0;
  for (size_t i = 0, length = 0; i < AText.size(); i += length)
    columns += CharColumns(AText, i, length);
  return columns;
}

// printf pads by bytes; names are UTF-8.
std::string PadRight(const std::string& AText, size_t AWidth) {
  const size_t columns = static_cast<size_t>(Columns(AText));
  return columns >= AWidth ? AText : AText + std::string(AWidth - columns, ' ');
}

std::string ShortName(const std::string& AName, size_t AMax) {
  if (static_cast<size_t>(Columns(AName)) <= AMax)
    return AName;
  // Keep the end: the extension and the last characters tell outputs apart best.
  size_t start = AName.size();
  size_t kept = 0;
  // Steps back one character at a time, skipping continuation bytes (10xxxxxx) to reach the lead
  // byte. Characters are kept while they fit in AMax minus the three columns of the dots. Example:
  // a 30-column ASCII name with AMax 20 keeps its last 17 characters.
  while (start > 0) {
    size_t first = start - 1;
    while (first > 0 && (static_cast<unsigned char>(AName[first]) & 0xC0) == 0x80)
      --first;
    size_t length = 0;
    const size_t columns = static_cast<size_t>(CharColumns(AName, first, length));
    if (kept + columns > AMax - 3)
      break;
    kept += columns;
    start = first;
  }
  return "..." + AName.substr(start);
}

// An object with "event" and, for a shard, "shard" ("K/N").
TJsonObject JsonEvent(const char* AEvent, const std::string& AShard) {
  TJsonObject o;
  o.Add("event", AEvent);
  if (!AShard.empty())
    o.Add("shard", AShard);
  return o;
}

} // namespace

// Example: TimeUs 30000000 of TotalUs 120000000 gives 25; a time past the total is clamped to 100.
double TTaskProgress::Percent() const {
  if (TotalUs <= 0)
    return -1;
  return std::clamp(100.0 * static_cast<double>(TimeUs) / static_cast<double>(TotalUs), 0.0, 100.0);
}

// Seconds of media per second of wall time: 60 s converted in 30 s gives 2.0.
double TTaskProgress::Speed() const {
  if (ElapsedS <= 0 || TimeUs <= 0)
    return -1;
  return static_cast<double>(TimeUs) / 1e6 / ElapsedS;
}

// Remaining media time divided by speed: 60 s left at 2.0x gives 30 s, and the result is never
// negative once the time passes the total.
double TTaskProgress::EtaS() const {
  const double speed = Speed();
  if (TotalUs <= 0 || speed <= 0)
    return -1;
  return std::max(0.0, static_cast<double>(TotalUs - TimeUs) / 1e6 / speed);
}

const char* ResultText(TTaskResultKind AKind) {
  switch (AKind) {
  case TTaskResultKind::Finished:
    return "finished";
  case TTaskResultKind::Stopped:
    return "stopped";
  case TTaskResultKind::Skipped:
    return "skipped";
  case TTaskResultKind::Failed:
    // Failed and any value outside the enum both reach the return below.
    break;
  }
  return "failed";
}

std::string ShownResult(const TTaskResult& AResult) {
  if (AResult.Kind == TTaskResultKind::Finished && AResult.Errors.Any())
    return "finished with errors";
  return ResultText(AResult.Kind);
}

std::string SizeText(int64_t ABytes) {
  if (ABytes < 0)
    return "-";
  if (ABytes < 1024)
    return Format("%lld B", static_cast<long long>(ABytes));
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  // Divides until the value is below 1024 or TiB is reached. 1536 gives "1.5 KiB"; sizes past TiB
  // stay in TiB with a larger number.
  double value = static_cast<double>(ABytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return Format("%.1f %s", value, units[unit]);
}

std::string DurationText(double ASeconds, bool ATenths) {
  if (ASeconds < 0 || !std::isfinite(ASeconds))
    return "--:--";
  // Example: 125.4 s gives h 0, m 2, s 5. With tenths the seconds part is 125.4 minus 120, so
  // "02:05.4"; without them it is "00:02:05". An hour or more always uses the h:m:s form.
  const long long total = static_cast<long long>(ASeconds);
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (ATenths && h == 0)
    return Format("%02lld:%04.1f", m, ASeconds - static_cast<double>(total - s));
  return Format("%02lld:%02lld:%02lld", h, m, s);
}

TConsole::TConsole(TProgressMode AMode, FILE* AErr, FILE* AOut)
    : FMode(AMode), FErr(AErr), FOut(AOut) {}

TConsole::TSize TConsole::TerminalSize() const {
  winsize ws{};
  // Reads the size of the terminal behind FErr. If that fails, or it reports 10 columns or fewer
  // or 2 rows or fewer, 80 by 24 is assumed.
  if (::ioctl(::fileno(FErr), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10 && ws.ws_row > 2)
    return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

void TConsole::EraseBarsLocked() {
  if (FDrawnLines == 0)
    return;
  // Up to the first bar, then clear everything below it.
  std::fprintf(FErr, "\r\x1b[%dA\x1b[J", FDrawnLines);
  // With nothing counted as drawn, a second erase before the next redraw does nothing.
  FDrawnLines = 0;
}

std::string TConsole::BarLine(int ANumber, const TBar& ABar, int AWidth) const {
  const TTaskProgress& p = ABar.Progress;
  // The head is "[N] " plus the name, shortened and padded to 20 columns, so the figures of every
  // bar start in the same column.
  const std::string head = Format("[%d] ", ANumber) + PadRight(ShortName(ABar.Name, 20), 20) + " ";
  if (!ABar.HasProgress)
    return FitColumns(head + "starting", AWidth - 1);
  const double percent = p.Percent();
  const double speed = p.Speed();
  const std::string tail = (percent < 0 ? std::string("  ?%") : Format("%3.0f%%", percent)) +
                           (p.Fps < 0 ? std::string("    -fps") : Format(" %4dfps", p.Fps)) + " " +
                           DurationText(static_cast<double>(p.TimeUs) / 1e6, true) + " " +
                           SizeText(p.Size) + " " +
                           (speed < 0 ? std::string("-x") : Format("%.2fx", speed)) + " ETA " +
                           DurationText(p.EtaS(), false);
  // The figures always fit; the bar takes what room is left, and goes when there is too little.
  const int cells = std::min(30, AWidth - 1 - Columns(head) - Columns(tail) - 3);
  std::string bar;
  if (cells >= 5) {
    // The 3 subtracted above is the two brackets and the following space, and AWidth - 1 keeps
    // each line one column short of the terminal width. Example: 45% in 30 cells gives 13 '#' and
    // 17 '-'.
    const int full = percent < 0 ? 0 : static_cast<int>(percent / 100 * cells);
    bar = "[" + std::string(full, '#') + std::string(cells - full, '-') + "] ";
  }
  return FitColumns(head + bar + tail, AWidth - 1);
}

void TConsole::DrawBarsLocked() {
  const TSize size = TerminalSize();
  // Bars that scrolled off the screen could not be moved back to; the rest are counted instead.
  const int room = std::max(1, size.Rows - 2);
  int shown = 0;
  for (const auto& [number, bar] : FBars) {
    // The note takes the place of one bar, so it appears only when at least two bars would be left
    // out. With 24 rows room is 22: 30 bars show 22 plus "... and 8 more", while 23 bars all show.
    if (shown == room && static_cast<int>(FBars.size()) > room + 1) {
      std::fprintf(FErr, "\x1b[2K... and %d more running\n", static_cast<int>(FBars.size()) - room);
      // Every line written is counted, so EraseBarsLocked moves up exactly this far.
      ++FDrawnLines;
      break;
    }
    // \x1b[2K clears the old contents of the line before the new bar is written over it.
    std::fprintf(FErr, "\x1b[2K%s\n", BarLine(number, bar, size.Columns).c_str());
    ++FDrawnLines;
    ++shown;
  }
  std::fflush(FErr);
}

void TConsole::JsonLocked(const std::string& AText) {
  // One object per line, flushed at once so a reader of standard output sees each event as it
  // happens.
  std::fprintf(FOut, "%s\n", AText.c_str());
  std::fflush(FOut);
}

void TConsole::SetShard(int AIndex, int ACount, int ATotal) {
  std::lock_guard lock(FLock);
  // Kept as text, since every JSON event and the summary header repeat it.
  FShard = Format("%d/%d", AIndex, ACount);
  FShardTotal = ATotal;
}

void TConsole::LogLine(const std::string& ALine) {
  std::lock_guard lock(FLock);
  // In Lines and Json mode nothing is drawn, so FDrawnLines stays 0 and the erase does nothing.
  EraseBarsLocked();
  std::string line = ALine;
  // Trailing line ends are stripped, so a message that already ends in a newline does not leave a
  // blank line.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  std::fprintf(FErr, "%s\n", line.c_str());
  if (FMode == TProgressMode::Bars)
    DrawBarsLocked();
  std::fflush(FErr);
}

void TConsole::TaskStarted(int ANumber, const std::string& AName) {
  std::lock_guard lock(FLock);
  switch (FMode) {
  case TProgressMode::Bars:
    EraseBarsLocked();
    // operator[] creates the entry with HasProgress false, so the bar reads "starting" until the
    // first progress report.
    FBars[ANumber].Name = AName;
    DrawBarsLocked();
    break;
  case TProgressMode::Lines:
    std::fprintf(FErr, "[%d] %s: started\n", ANumber, AName.c_str());
    std::fflush(FErr);
    break;
  case TProgressMode::Json:
    JsonLocked(JsonEvent("start", FShard).Add("task", ANumber).Add("name", AName).Text());
    break;
  // None, and an Auto that was never resolved, print nothing.
  default:
    break;
  }
}

void TConsole::TaskProgress(int ANumber, const std::string& AName, const TTaskProgress& AProgress) {
  std::lock_guard lock(FLock);
  switch (FMode) {
  case TProgressMode::Bars: {
    EraseBarsLocked();
    TBar& bar = FBars[ANumber];
    bar.Name = AName;
    bar.Progress = AProgress;
    bar.HasProgress = true;
    DrawBarsLocked();
    break;
  }
  case TProgressMode::Lines: {
    // Lines end up in log files: one a second per task is plenty.
    const auto now = std::chrono::steady_clock::now();
    // try_emplace records the time on a task's first report, which is printed. Later reports are
    // dropped unless a second has passed since the last printed one.
    auto [it, fresh] = FLastLine.try_emplace(ANumber, now);
    if (!fresh && now - it->second < std::chrono::seconds(1))
      break;
    it->second = now;
    const double percent = AProgress.Percent();
    const double speed = AProgress.Speed();
    // Frames and rates are -1 for a task without pictures.
    std::fprintf(
        FErr, "[%d] %s: %s frame=%s fps=%s time=%s size=%s speed=%s eta=%s%s\n", ANumber,
        AName.c_str(), percent < 0 ? "?%" : Format("%.1f%%", percent).c_str(),
        AProgress.Frame < 0 ? "-" : std::to_string(AProgress.Frame).c_str(),
        AProgress.Fps < 0 ? "-" : std::to_string(AProgress.Fps).c_str(),
        DurationText(static_cast<double>(AProgress.TimeUs) / 1e6, true).c_str(),
        SizeText(AProgress.Size).c_str(), speed < 0 ? "-" : Format("%.2fx", speed).c_str(),
        DurationText(AProgress.EtaS(), false).c_str(),
        AProgress.Errors > 0
            ? Format(" errors=%llu", static_cast<unsigned long long>(AProgress.Errors)).c_str()
            : "");
    std::fflush(FErr);
    break;
  }
  case TProgressMode::Json: {
    TJsonObject o = JsonEvent("progress", FShard);
    o.Add("task", ANumber).Add("name", AName);
    o.Add("frame", AProgress.Frame).Add("fps", AProgress.Fps);
    o.Add("quality", static_cast<double>(AProgress.Quality));
    o.Add("bitrate_kbps", static_cast<double>(AProgress.BitRate));
    o.Add("size", AProgress.Size).Add("time_us", AProgress.TimeUs);
    // Unknown values are written as null rather than left out, so every progress object carries
    // the same keys.
    if (AProgress.TotalUs > 0)
      o.Add("duration_us", AProgress.TotalUs).Add("percent", AProgress.Percent());
    else
      o.AddNull("duration_us").AddNull("percent");
    const double speed = AProgress.Speed(), eta = AProgress.EtaS();
    if (speed >= 0)
      o.Add("speed", speed);
    else
      o.AddNull("speed");
    if (eta >= 0)
      o.Add("eta_s", eta);
    else
      o.AddNull("eta_s");
    o.Add("elapsed_s", AProgress.ElapsedS);
    o.Add("error_count", static_cast<int64_t>(AProgress.Errors));
    JsonLocked(o.Text());
    break;
  }
  default:
    break;
  }
}

void TConsole::TaskEnded(const TTaskResult& AResult) {
  std::lock_guard lock(FLock);
  // Json mode returns here without touching FBars or FLastLine, which only the other modes fill.
  if (FMode == TProgressMode::Json) {
    TJsonObject o = JsonEvent("end", FShard);
    o.Add("task", AResult.Number).Add("name", AResult.Name);
    o.Add("result", ResultText(AResult.Kind));
    o.Add("finished", AResult.Kind == TTaskResultKind::Finished);
    o.Add("message", AResult.Message);
    // "result" stays "finished" for scripts that test it; these say what went wrong in it.
    if (AResult.Errors.Any())
      o.Add("errors", AResult.Errors.Summary());
    else
      o.AddNull("errors");
    o.Add("error_messages", static_cast<int64_t>(AResult.Errors.ErrorMessages));
    o.Add("decoding_errors", static_cast<int64_t>(AResult.Errors.DecodeErrors));
    o.Add("input_ended_early", AResult.Errors.InputEndedEarly);
    if (AResult.OutputSize >= 0)
      o.Add("output_size", AResult.OutputSize);
    else
      o.AddNull("output_size");
    o.Add("elapsed_s", AResult.ElapsedS);
    JsonLocked(o.Text());
    return;
  }
  if (FMode == TProgressMode::None)
    return;
  EraseBarsLocked();
  // The ended task's bar and throttle time are dropped, so it no longer appears in the redraw.
  FBars.erase(AResult.Number);
  FLastLine.erase(AResult.Number);
  // The error summary takes precedence over the message, so a task finished with errors shows what
  // went wrong.
  const std::string detail = AResult.Errors.Any() ? AResult.Errors.Summary() : AResult.Message;
  std::fprintf(FErr, "[%d] %s: %s%s%s\n", AResult.Number, AResult.Name.c_str(),
               ShownResult(AResult).c_str(), detail.empty() ? "" : ": ", detail.c_str());
  if (FMode == TProgressMode::Bars)
    DrawBarsLocked();
  std::fflush(FErr);
}

void TConsole::BatchEnded(bool AStopped) {
  std::lock_guard lock(FLock);
  if (FMode == TProgressMode::Json)
    JsonLocked(JsonEvent("batch_end", FShard).Add("stopped", AStopped).Text());
  // Bars are wiped after the last task, so later output such as the summary starts on a clean
  // line.
  EraseBarsLocked();
  FBars.clear();
}

void TConsole::ClearBars() {
  std::lock_guard lock(FLock);
  EraseBarsLocked();
  std::fflush(FErr);
}

void TConsole::Summary(const std::vector<TTaskResult>& AResults) {
  std::lock_guard lock(FLock);
  EraseBarsLocked();
  // Columns sized to their contents; the message comes last since it may be long.
  size_t nameWidth = 4;
  // The minimum widths fit the headings: 4 for "Task", and 8 for "Result" and "finished".
  size_t resultWidth = 8;
  for (const TTaskResult& r : AResults) {
    nameWidth = std::max(nameWidth, static_cast<size_t>(Columns(r.Name)));
    resultWidth = std::max(resultWidth, ShownResult(r).size());
  }
  // Longer names are cut to 40 columns by ShortName in the rows below, which keeps the dots and
  // the end of the name.
  nameWidth = std::min<size_t>(nameWidth, 40);
  if (!FShard.empty())
    std::fprintf(FErr, "\nShard %s: %zu of %d tasks\n", FShard.c_str(), AResults.size(),
                 FShardTotal);
  std::fprintf(FErr, "\n%-4s  %s  %s  %11s  %10s\n", "#", PadRight("Task", nameWidth).c_str(),
               PadRight("Result", resultWidth).c_str(), "Output size", "Time");
  for (const TTaskResult& r : AResults) {
    std::fprintf(FErr, "%-4d  %s  %s  %11s  %10s", r.Number,
                 PadRight(ShortName(r.Name, nameWidth), nameWidth).c_str(),
                 PadRight(ShownResult(r), resultWidth).c_str(), SizeText(r.OutputSize).c_str(),
                 DurationText(r.ElapsedS, true).c_str());
    // What went wrong in a finished task, or why a task did not finish.
    if (r.Errors.Any())
      std::fprintf(FErr, "  %s", r.Errors.Summary().c_str());
    else if (!r.Message.empty() && r.Kind != TTaskResultKind::Finished)
      std::fprintf(FErr, "  %s", r.Message.c_str());
    std::fprintf(FErr, "\n");
  }
  std::fflush(FErr);
}
