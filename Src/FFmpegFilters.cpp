// Filter graphs: the records made while a task's options are processed.
#include "FFLog.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavfilter/avfilter.h>
}

#include <cstring>

// Records the argument as the description of a new complex filter graph. Its index is read before
// the push, so the first graph gets 0. The graph's inputs and outputs stay empty here;
// init_complex_filters fills them in later.
int TCustomFFmpegOpt::opt_filter_complex(void*, const char*, const char* arg) {
  auto fg = std::make_unique<TFilterGraph>();
  fg->index = nb_filtergraphs();
  fg->graph_desc = arg;
  Ffiltergraphs.push_back(std::move(fg));
  Finput_stream_potentially_available = 1;
  return 0;
}

// Reads the whole named file and passes its contents on as if they were given inline. A failed
// read returns AVERROR(EINVAL) and adds no graph.
int TCustomFFmpegOpt::opt_filter_complex_script(void* optctx, const char* opt, const char* arg) {
  std::string text;
  if (!read_file(arg, text))
    return AVERROR(EINVAL);
  return opt_filter_complex(optctx, opt, text.c_str());
}

// Builds a graph with no description text, one input fed by ist and one output feeding ost. ist
// and ost keep raw pointers to filters the graph owns, so those pointers are valid only while the
// graph stays in Ffiltergraphs.
int TCustomFFmpegOpt::init_simple_filtergraph(TInputStream* ist, TOutputStream* ost) {
  auto fg = std::make_unique<TFilterGraph>();
  fg->index = nb_filtergraphs();

  auto ofilter = std::make_unique<TOutputFilter>();
  ofilter->ost = ost;
  ofilter->graph = fg.get();
  ofilter->format = -1;
  // The raw pointer is taken before the move. Moving the unique_ptr into outputs does not relocate
  // the filter, so the pointer stays valid.
  ost->filter = ofilter.get();
  fg->outputs.push_back(std::move(ofilter));

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = fg.get();
  ifilter->format = -1;
  ifilter->type_ = ist->st->codecpar->codec_type; // an audio or video stream: it needs a format
  ist->filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));

  Ffiltergraphs.push_back(std::move(fg));
  return 0;
}

// Gives the filter's name and adds ":" plus the pad name only when that side has more than one
// pad. A filter with two inputs yields "name:pad", and one with a single output yields just
// "name".
std::string TCustomFFmpegOpt::describe_filter_link(TFilterGraph*, AVFilterInOut* inout,
                                                   bool AIsInput) {
  const AVFilterContext* ctx = inout->filter_ctx;
  const unsigned nb_pads = AIsInput ? ctx->nb_inputs : ctx->nb_outputs;
  std::string text = ctx->filter->name;
  if (nb_pads > 1) {
    const AVFilterPad* pads = AIsInput ? ctx->input_pads : ctx->output_pads;
    text += ':';
    text += avfilter_pad_get_name(pads, inout->pad_idx);
  }
  return text;
}

// Binds one open input pad of a parsed graph to an input stream and records a TInputFilter for it.
// Pads that are neither audio nor video end in RaiseFatal.
void TCustomFFmpegOpt::init_input_filter(TFilterGraph* fg, AVFilterInOut* in) {
  const AVFilterPad* pads = in->filter_ctx->input_pads;
  const AVMediaType type = avfilter_pad_get_type(pads, in->pad_idx);
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
    RaiseFatal("Only video and audio filters supported currently.");

  TInputStream* ist = nullptr;
  if (in->name) {
    char* rest = nullptr;
    // strtol with base 0 reads the leading file number. For the label "1:a", file_idx is 1 and
    // rest is ":a".
    const long file_idx = std::strtol(in->name, &rest, 0);
    if (file_idx < 0 || file_idx >= nb_input_files())
      RaiseFatalFmt("Invalid file index %d in filtergraph description %s.",
                    static_cast<int>(file_idx), fg->graph_desc.c_str());
    AVFormatContext* s = Finput_files[file_idx]->ctx;
    // The colon is skipped when present. Otherwise the remaining text is used as the specifier as
    // it is, so a bare "0" gives an empty specifier.
    const char* spec = *rest == ':' ? rest + 1 : rest;
    unsigned i = 0;
    // The first stream of that file whose type suits the pad and which matches the specifier wins.
    // i counts within the file.
    for (; i < s->nb_streams; ++i) {
      const AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
      // A subtitle stream can feed a video pad: it is drawn on a canvas.
      if (stream_type != type &&
          !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO))
        continue;
      if (check_stream_specifier(s, s->streams[i], spec) == 1)
        break;
    }
    if (i == s->nb_streams)
      RaiseFatalFmt("Stream specifier \"%s\" in filtergraph description %s matches no streams.",
                    rest, fg->graph_desc.c_str());
    // Streams of all files sit in one flat list, and ist_index is where this file's streams begin.
    ist = Finput_streams[Finput_files[file_idx]->ist_index + i].get();
    if (ist->user_set_discard == AVDISCARD_ALL)
      RaiseFatalFmt("Stream specifier \"%s\" in filtergraph description %s matches a disabled "
                    "input stream.",
                    rest, fg->graph_desc.c_str());
  } else {
    // For an unlabelled pad, takes the first stream in overall order that has the pad's decoder
    // type and still has discard set. Streams the user disabled are skipped.
    for (const auto& candidate : Finput_streams) {
      if (candidate->user_set_discard == AVDISCARD_ALL)
        continue;
      if (candidate->dec_ctx->codec_type == type && candidate->discard) {
        ist = candidate.get();
        break;
      }
    }
    if (!ist)
      RaiseFatalFmt("Cannot find a matching stream for unlabeled input pad %d on filter %s",
                    in->pad_idx, in->filter_ctx->name);
  }

  // Clearing discard keeps the unlabelled search from picking this stream again for a later pad.
  // Setting AVDISCARD_NONE makes the demuxer keep its packets.
  ist->discard = 0;
  ist->decoding_needed |= 2;
  ist->st->discard = AVDISCARD_NONE;

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = fg;
  ifilter->format = -1;
  ifilter->type_ = ist->st->codecpar->codec_type;
  ifilter->name = describe_filter_link(fg, in, true);
  ist->filters.push_back(ifilter.get());
  fg->inputs.push_back(std::move(ifilter));
}

// Parses the description into a temporary graph, with one thread, only to learn its open pads.
// Each open pad becomes a TInputFilter or a TOutputFilter, and the graph is freed before
// returning.
int TCustomFFmpegOpt::init_complex_filtergraph(TFilterGraph* fg) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  if (!graph)
    return AVERROR(ENOMEM);
  graph->nb_threads = 1;

  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = avfilter_graph_parse2(graph, fg->graph_desc.c_str(), &inputs, &outputs);
  if (ret >= 0) {
    try {
      for (AVFilterInOut* cur = inputs; cur; cur = cur->next)
        init_input_filter(fg, cur);
      for (AVFilterInOut* cur = outputs; cur;) {
        auto ofilter = std::make_unique<TOutputFilter>();
        ofilter->graph = fg;
        ofilter->format = -1;
        ofilter->type_ = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
        ofilter->name = describe_filter_link(fg, cur, false);
        // Each descriptor stands alone from here on; only its label is read later.
        AVFilterInOut* next = cur->next;
        // The descriptor is cut from the list so it can be owned alone as out_tmp.
        cur->next = nullptr;
        ofilter->out_tmp = cur;
        fg->outputs.push_back(std::move(ofilter));
        cur = next;
      }
      // All output descriptors now belong to filters, so the list is cleared; otherwise the free
      // calls below would release them too.
      outputs = nullptr;
    } catch (...) {
      // If a loop throws, the parse results and the graph are freed before the exception is passed
      // on.
      avfilter_inout_free(&inputs);
      avfilter_inout_free(&outputs);
      avfilter_graph_free(&graph);
      throw;
    }
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  avfilter_graph_free(&graph);
  // A non-negative parse result is collapsed to 0.
  return ret < 0 ? ret : 0;
}

int TCustomFFmpegOpt::init_complex_filters() {
  for (const auto& fg : Ffiltergraphs) {
    // A graph's inputs and outputs are found once, even when the task has several outputs.
    if (filtergraph_is_simple(fg.get()) || !fg->inputs.empty() || !fg->outputs.empty())
      continue;
    const int ret = init_complex_filtergraph(fg.get());
    if (ret < 0)
      return ret;
  }
  return 0;
}
