/*
 * Builds single-line JSON text for the progress stream: each Add puts a key into an ordered
 * object, so fields print in the order they were added. Text serializes the object through Dump,
 * which replaces invalid UTF-8 instead of throwing.
 */
#include "Json.h"

#include <cmath>

namespace {

// Compact, with invalid UTF-8 replaced rather than refused.
std::string Dump(const nlohmann::ordered_json& AValue) {
  // Indent -1 adds no newlines, so a whole object fits on one line of the stream.
  return AValue.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string JsonString(std::string_view AText) {
  return Dump(nlohmann::ordered_json(std::string(AText)));
}

TJsonObject& TJsonObject::Add(std::string_view AKey, std::string_view AValue) {
  // A key added twice keeps its first position and takes the latest value.
  FObject[std::string(AKey)] = std::string(AValue);
  return *this;
}

TJsonObject& TJsonObject::Add(std::string_view AKey, int64_t AValue) {
  FObject[std::string(AKey)] = AValue;
  return *this;
}

TJsonObject& TJsonObject::Add(std::string_view AKey, double AValue) {
  if (!std::isfinite(AValue))
    return AddNull(AKey);
  FObject[std::string(AKey)] = AValue;
  return *this;
}

TJsonObject& TJsonObject::Add(std::string_view AKey, bool AValue) {
  FObject[std::string(AKey)] = AValue;
  return *this;
}

TJsonObject& TJsonObject::AddNull(std::string_view AKey) {
  FObject[std::string(AKey)] = nullptr;
  return *this;
}

std::string TJsonObject::Text() const {
  return Dump(FObject);
}
