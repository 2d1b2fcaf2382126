// Caller byte streams behind memory names: the registry and the library I/O contexts over them.
#include "FFStreamIO.h"

#include "Platform/SysUtils.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cinttypes>
#include <cstdio>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>

namespace {

// Count is how many registrations share the name; Stream is the last stream registered under it.
struct TRegistered {
  TStreamIO* Stream = nullptr;
  int Count = 0;
};

struct TRegistry {
  std::mutex Lock;
  std::map<std::string, TRegistered> Streams;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

constexpr int IOBufferSize = 64 * 1024;

// The three adapters below are handed to avio_alloc_context, which passes the TStreamIO back as
// AOpaque.
int ReadPacket(void* AOpaque, uint8_t* ABuffer, int ASize) {
  auto* io = static_cast<TStreamIO*>(AOpaque);
  if (!io->Read)
    return AVERROR(ENOSYS);
  const int ret = io->Read(ABuffer, ASize);
  // The library expects AVERROR_EOF at the end, so a read of 0 bytes is turned into it.
  return ret == 0 ? AVERROR_EOF : ret;
}

int WritePacket(void* AOpaque, uint8_t* ABuffer, int ASize) {
  auto* io = static_cast<TStreamIO*>(AOpaque);
  return io->Write ? io->Write(ABuffer, ASize) : AVERROR(ENOSYS);
}

int64_t SeekStream(void* AOpaque, int64_t AOffset, int AWhence) {
  auto* io = static_cast<TStreamIO*>(AOpaque);
  // AVSEEK_FORCE is cleared so the stream sees a plain whence; for example AVSEEK_SIZE |
  // AVSEEK_FORCE reaches Seek as AVSEEK_SIZE.
  return io->Seek ? io->Seek(AOffset, AWhence & ~AVSEEK_FORCE) : AVERROR(ENOSYS);
}

// Standard streams: AIn and/or AOut (the same object for an iostream).
TStreamIO StdStreamIO(std::istream* AIn, std::ostream* AOut) {
  TStreamIO io;
  if (AIn)
    io.Read = [AIn](uint8_t* ABuffer, int ASize) {
      AIn->read(reinterpret_cast<char*>(ABuffer), ASize);
      const auto got = static_cast<int>(AIn->gcount());
      // A short read that hits the end still returns its bytes and clears the state; the next call
      // then reads 0, which ReadPacket turns into AVERROR_EOF.
      if (AIn->eof())
        AIn->clear(); // a later seek must still work
      else if (!*AIn)
        return AVERROR(EIO);
      return got;
    };
  if (AOut)
    io.Write = [AOut](const uint8_t* ABuffer, int ASize) {
      AOut->write(reinterpret_cast<const char*>(ABuffer), ASize);
      return *AOut ? ASize : AVERROR(EIO);
    };
  io.Seek = [AIn, AOut](int64_t AOffset, int AWhence) -> int64_t {
    std::ios_base::seekdir dir;
    switch (AWhence) {
    case SEEK_SET:
      dir = std::ios_base::beg;
      break;
    case SEEK_CUR:
      dir = std::ios_base::cur;
      break;
    case SEEK_END:
      dir = std::ios_base::end;
      break;
    // Measures the size by seeking to the end and back to the saved position; the input side is
    // used when there is one, else the output side, and a position of -1 gives ENOSYS.
    case AVSEEK_SIZE: {
      if (AIn) {
        const auto pos = AIn->tellg();
        AIn->seekg(0, std::ios_base::end);
        const auto size = AIn->tellg();
        AIn->seekg(pos);
        return size < 0 ? AVERROR(ENOSYS) : static_cast<int64_t>(size);
      }
      const auto pos = AOut->tellp();
      AOut->seekp(0, std::ios_base::end);
      const auto size = AOut->tellp();
      AOut->seekp(pos);
      return size < 0 ? AVERROR(ENOSYS) : static_cast<int64_t>(size);
    }
    default:
      return AVERROR(EINVAL);
    }
    // For an iostream both positions are moved, and the result is the output side's position.
    int64_t result = AVERROR(EIO);
    if (AIn) {
      AIn->clear();
      AIn->seekg(AOffset, dir);
      result = *AIn ? static_cast<int64_t>(AIn->tellg()) : AVERROR(EIO);
    }
    if (AOut) {
      AOut->clear();
      AOut->seekp(AOffset, dir);
      result = *AOut ? static_cast<int64_t>(AOut->tellp()) : AVERROR(EIO);
    }
    return result;
  };
  return io;
}

} // namespace

TStreamIO TStreamIO::FromStream(std::iostream& AStream) {
  return StdStreamIO(&AStream, &AStream);
}
TStreamIO TStreamIO::FromStream(std::istream& AStream) {
  return StdStreamIO(&AStream, nullptr);
}
TStreamIO TStreamIO::FromStream(std::ostream& AStream) {
  return StdStreamIO(nullptr, &AStream);
}

std::string MemoryName(const TStreamIO& AStream, const std::string& APrivateData) {
  // The whole address: a 64-bit one cut to 32 bits could name another stream.
  return Format("memory:%" PRIdPTR ":%s", reinterpret_cast<intptr_t>(&AStream),
                APrivateData.c_str());
}

bool IsMemoryName(const std::string& AName) {
  std::lock_guard lock(Registry().Lock);
  return Registry().Streams.count(AName) != 0;
}

void RegisterMemoryStream(const std::string& AName, TStreamIO& AStream) {
  std::lock_guard lock(Registry().Lock);
  // operator[] creates the entry on first use; registering the same name twice sets Count to 2,
  // and the entry is erased only after two unregistrations.
  TRegistered& entry = Registry().Streams[AName];
  entry.Stream = &AStream;
  ++entry.Count;
}

void UnregisterMemoryStream(const std::string& AName) {
  std::lock_guard lock(Registry().Lock);
  auto it = Registry().Streams.find(AName);
  // Unregistering a name that is not registered does nothing.
  if (it != Registry().Streams.end() && --it->second.Count <= 0)
    Registry().Streams.erase(it);
}

AVIOContext* OpenMemoryIO(const std::string& AName, bool AWrite) {
  TStreamIO* io = nullptr;
  {
    std::lock_guard lock(Registry().Lock);
    auto it = Registry().Streams.find(AName);
    if (it == Registry().Streams.end())
      return nullptr;
    // Only the stream pointer is taken under the lock; the context keeps using it afterwards, so
    // the stream must stay alive until CloseMemoryIO.
    io = it->second.Stream;
  }
  // The buffer comes from av_malloc because the I/O context takes it over; it is freed here only
  // when the context cannot be made.
  auto* buffer = static_cast<unsigned char*>(av_malloc(IOBufferSize));
  if (!buffer)
    return nullptr;
  AVIOContext* ctx =
      avio_alloc_context(buffer, IOBufferSize, AWrite ? 1 : 0, io, AWrite ? nullptr : ReadPacket,
                         AWrite ? WritePacket : nullptr, SeekStream);
  if (!ctx) {
    av_free(buffer);
    return nullptr;
  }
  // Without Seek the context is marked unseekable, so the library does not try to seek and get
  // ENOSYS.
  if (!io->Seek)
    ctx->seekable = 0;
  return ctx;
}

void CloseMemoryIO(AVIOContext** AContext) {
  if (!AContext || !*AContext)
    return;
  // Bytes still buffered for a writing context are flushed before the buffer is freed.
  if ((*AContext)->write_flag)
    avio_flush(*AContext);
  // The buffer is freed on its own, before the context, through the field that may point to a
  // buffer the library replaced.
  av_freep(&(*AContext)->buffer);
  avio_context_free(AContext);
}
