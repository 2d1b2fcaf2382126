#include "Json.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at APos, or 0.
size_t Utf8Length(std::string_view AText, size_t APos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(AText[i]); };
  const unsigned char c = byte(APos);
  size_t len;
  uint32_t min;
  if (c < 0x80)
    return 1;
  if ((c & 0xE0) == 0xC0)
    len = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    len = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    len = 4, min = 0x10000;
  else
    return 0;
  if (APos + len > AText.size())
    return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(APos + i) & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte(APos + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not text.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

} // namespace

std::string JsonString(std::string_view AText) {
  std::string out = "\"";
  for (size_t i = 0; i < AText.size();) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else if (c >= 0x80) {
        const size_t len = Utf8Length(AText, i);
        if (len == 0) {
          out += "\\ufffd";
          ++i;
          continue;
        }
        out.append(AText.substr(i, len));
        i += len;
        continue;
      } else {
        out += static_cast<char>(c);
      }
    }
    ++i;
  }
  out += '"';
  return out;
}

void TJsonObject::Key(std::string_view AKey) {
  if (FText.size() > 1)
    FText += ',';
  FText += JsonString(AKey);
  FText += ':';
}

TJsonObject& TJsonObject::Add(std::string_view AKey, std::string_view AValue) {
  Key(AKey);
  FText += JsonString(AValue);
  return *this;
}

TJsonObject& TJsonObject::Add(std::string_view AKey, int64_t AValue) {
  Key(AKey);
  FText += std::to_string(AValue);
  return *this;
}

TJsonObject& TJsonObject::Add(std::string_view AKey, double AValue) {
  Key(AKey);
  if (!std::isfinite(AValue)) {
    FText += "null";
    return *this;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", AValue);
  FText += buf;
  return *this;
}

TJsonObject& TJsonObject::Add(std::string_view AKey, bool AValue) {
  Key(AKey);
  FText += AValue ? "true" : "false";
  return *this;
}

TJsonObject& TJsonObject::AddNull(std::string_view AKey) {
  Key(AKey);
  FText += "null";
  return *this;
}
