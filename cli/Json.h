// Just enough JSON writing for the progress stream: one object per line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 (file names may hold
// anything) become U+FFFD, so every line stays readable by a strict parser.
std::string JsonString(std::string_view AText);

// Builds {"key":value,...} in the order the fields are added.
class TJsonObject {
public:
  TJsonObject& Add(std::string_view AKey, std::string_view AValue);
  TJsonObject& Add(std::string_view AKey, const char* AValue) {
    return Add(AKey, std::string_view(AValue));
  }
  TJsonObject& Add(std::string_view AKey, const std::string& AValue) {
    return Add(AKey, std::string_view(AValue));
  }
  TJsonObject& Add(std::string_view AKey, int64_t AValue);
  TJsonObject& Add(std::string_view AKey, int AValue) { return Add(AKey, int64_t{AValue}); }
  // Not finite (an unknown speed, say) is written as null.
  TJsonObject& Add(std::string_view AKey, double AValue);
  TJsonObject& Add(std::string_view AKey, bool AValue);
  TJsonObject& AddNull(std::string_view AKey);
  std::string Text() const;

private:
  nlohmann::ordered_json FObject = nlohmann::ordered_json::object();
};
