/*
 * Keeps a list of named hardware device contexts. Devices are created from a text specification,
 * from a type, or derived from an existing device, and are later found by name or by type. Each
 * public function holds the list's Lock for its whole body and calls unlocked helpers in the
 * anonymous namespace, which assume that lock is held. Entries are shared_ptr, so clearing the
 * list only drops the list's references. The two option handlers at the end fill the list and pick
 * the one device used by filters.
 */
#include "FFmpegHW.h"

#include "FFLog.h"
#include "FFmpegOpt.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <mutex>
#include <vector>

namespace {

// Linear search that returns the first device whose name matches exactly, or null.
std::shared_ptr<THWDevice> FindByName(THWDeviceList& AList, const std::string& AName) {
  for (const auto& dev : AList.Items)
    if (dev->name == AName)
      return dev;
  return nullptr;
}

// Tries the type name followed by 0 up to 999 and returns the first unused name; with "vaapi0" and
// "vaapi1" taken it returns "vaapi2". It returns an empty string when all are taken, which callers
// report as ENOMEM.
std::string DefaultName(THWDeviceList& AList, AVHWDeviceType AType) {
  const char* type_name = av_hwdevice_get_type_name(AType);
  for (int index = 0; index < 1000; ++index) {
    std::string name = Format("%s%d", type_name, index);
    if (!FindByName(AList, name))
      return name;
  }
  return {};
}

// The new entry takes the given AVBufferRef as it is and is appended at the end.
std::shared_ptr<THWDevice> AddDevice(THWDeviceList& AList, std::string AName, AVHWDeviceType AType,
                                     AVBufferRef* ARef) {
  auto dev = std::make_shared<THWDevice>();
  dev->name = std::move(AName);
  dev->type_ = AType;
  dev->device_ref = ARef;
  AList.Items.push_back(dev);
  return dev;
}

// Logs the specification with the reason and returns EINVAL, so parsers can fail in one statement.
int Invalid(const std::string& ASpec, const char* AReason) {
  av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%s\": %s\n", ASpec.c_str(),
         AReason);
  return AVERROR(EINVAL);
}

// Splits "a=1,b=2" into a dictionary.
bool ParseOptions(const std::string& AText, TAVDictionary& AOptions) {
  return av_dict_parse_string(AOptions.ref(), AText.c_str(), "=", ",", 0) >= 0;
}

} // namespace

std::shared_ptr<THWDevice> hw_device_get_by_name(THWDeviceList& AList, const std::string& AName) {
  std::lock_guard lock(AList.Lock);
  return FindByName(AList, AName);
}

// Returns a device only if exactly one has this type. None, or two or more, gives null.
std::shared_ptr<THWDevice> hw_device_get_by_type(THWDeviceList& AList, AVHWDeviceType AType) {
  std::lock_guard lock(AList.Lock);
  std::shared_ptr<THWDevice> found;
  for (const auto& dev : AList.Items) {
    if (dev->type_ == AType) {
      if (found)
        return nullptr;
      found = dev;
    }
  }
  return found;
}

std::string hw_device_default_name(THWDeviceList& AList, AVHWDeviceType AType) {
  std::lock_guard lock(AList.Lock);
  return DefaultName(AList, AType);
}

// Accepts "type", optionally followed by "=name", then either ":device,key=val,...", "@source" or
// nothing. For "t=n:d,k=v" it gives name n, device d and option k=v.
int hw_device_init_from_string(THWDeviceList& AList, const std::string& ASpec,
                               std::shared_ptr<THWDevice>* ADevice) {
  std::lock_guard lock(AList.Lock);
  // The type ends at the first ':', '=' or '@'. When none is found, npos is clamped to the size,
  // so the whole specification is the type.
  const size_t typeEnd = std::min(ASpec.find_first_of(":=@"), ASpec.size());
  const std::string type_name = ASpec.substr(0, typeEnd);
  const AVHWDeviceType type = av_hwdevice_find_type_by_name(type_name.c_str());
  if (type == AV_HWDEVICE_TYPE_NONE)
    return Invalid(ASpec, "unknown device type");

  size_t pos = typeEnd;
  std::string name;
  if (pos < ASpec.size() && ASpec[pos] == '=') {
    // The name runs up to the next ':' or '@' or the end, and an existing name is rejected.
    const size_t nameEnd = std::min(ASpec.find_first_of(":@", pos + 1), ASpec.size());
    name = ASpec.substr(pos + 1, nameEnd - pos - 1);
    if (FindByName(AList, name))
      return Invalid(ASpec, "named device already exists");
    pos = nameEnd;
  } else {
    name = DefaultName(AList, type);
    if (name.empty())
      return AVERROR(ENOMEM);
  }

  AVBufferRef* ref = nullptr;
  int err = 0;
  // With nothing left, the library's default device for the type is opened.
  if (pos >= ASpec.size()) {
    err = av_hwdevice_ctx_create(&ref, type, nullptr, nullptr, 0);
  } else if (ASpec[pos] == ':') {
    const std::string rest = ASpec.substr(pos + 1);
    std::string device = rest;
    TAVDictionary options;
    // Text before the first comma names the device and the rest are options. Without a comma, all
    // of it is the device. An empty device is passed as null.
    if (const size_t comma = rest.find(','); comma != std::string::npos) {
      device = rest.substr(0, comma);
      if (!ParseOptions(rest.substr(comma + 1), options))
        return Invalid(ASpec, "failed to parse options");
    }
    err = av_hwdevice_ctx_create(&ref, type, device.empty() ? nullptr : device.c_str(),
                                 options.get(), 0);
  } else if (ASpec[pos] == '@') {
    // Everything after '@' is taken as the source device name.
    const std::shared_ptr<THWDevice> src = FindByName(AList, ASpec.substr(pos + 1));
    if (!src)
      return Invalid(ASpec, "invalid source device name");
    err = av_hwdevice_ctx_create_derived(&ref, type, src->device_ref, 0);
  } else {
    return Invalid(ASpec, "parse error");
  }
  if (err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
    return err;
  }
  // The device is added only after creation succeeds, so a failed specification leaves no entry.
  std::shared_ptr<THWDevice> dev = AddDevice(AList, std::move(name), type, ref);
  if (ADevice)
    *ADevice = std::move(dev);
  return 0;
}

// Creates a device of the given type on the given device string, under the next default name.
int hw_device_init_from_type(THWDeviceList& AList, AVHWDeviceType AType, const char* ADevice,
                             std::shared_ptr<THWDevice>* ADevice2) {
  std::lock_guard lock(AList.Lock);
  std::string name = DefaultName(AList, AType);
  if (name.empty())
    return AVERROR(ENOMEM);
  AVBufferRef* ref = nullptr;
  const int err = av_hwdevice_ctx_create(&ref, AType, ADevice, nullptr, 0);
  if (err < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", err);
    return err;
  }
  std::shared_ptr<THWDevice> dev = AddDevice(AList, std::move(name), AType, ref);
  if (ADevice2)
    *ADevice2 = std::move(dev);
  return 0;
}

void hw_device_free_all(THWDeviceList& AList) {
  std::lock_guard lock(AList.Lock);
  // Only the list's references are dropped. A device still held elsewhere, such as in
  // Ffilter_hw_device, stays alive.
  AList.Items.clear();
}

int hw_device_count(THWDeviceList& AList) {
  std::lock_guard lock(AList.Lock);
  return static_cast<int>(AList.Items.size());
}

int TCustomFFmpegOpt::opt_init_hw_device(void*, const char*, const char* arg) {
  // "list" prints the supported types and returns -1, so no device is created.
  if (std::string(arg) == "list") {
    GlobalLogger()->Log(this, llInfo, "Supported hardware device types:");
    for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
         t != AV_HWDEVICE_TYPE_NONE; t = av_hwdevice_iterate_types(t))
      GlobalLogger()->Log(this, llInfo, "%s", av_hwdevice_get_type_name(t));
    return -1;
  }
  return hw_device_init_from_string(Fhw_devices, arg, nullptr);
}

int TCustomFFmpegOpt::opt_filter_hw_device(void*, const char*, const char* arg) {
  // A second call fails even with the same name. The name must already be in Fhw_devices, so the
  // device has to be created first.
  if (Ffilter_hw_device) {
    GlobalLogger()->Log(this, llError, "Only one filter device can be used.");
    return AVERROR(EINVAL);
  }
  Ffilter_hw_device = hw_device_get_by_name(Fhw_devices, arg);
  if (!Ffilter_hw_device) {
    GlobalLogger()->Log(this, llError, "Invalid filter device %s.", arg);
    return AVERROR(EINVAL);
  }
  return 0;
}
