// A task's list of named hardware devices.
#pragma once

#include "FFmpegTypes.h"

#include <memory>
#include <string>

// Thread rules: every function may be called from any thread; the list is guarded by its lock. A
// device found here stays valid for whoever holds it, also after the list has been emptied.
std::shared_ptr<THWDevice> hw_device_get_by_name(THWDeviceList& AList, const std::string& AName);
// The device of that type when exactly one exists.
std::shared_ptr<THWDevice> hw_device_get_by_type(THWDeviceList& AList, AVHWDeviceType AType);
// The type's name and the smallest number 0..999 no device uses; empty when all are taken.
std::string hw_device_default_name(THWDeviceList& AList, AVHWDeviceType AType);
// Creates a device from "type[=name][:device[,key=value...]]" or "type[=name]@source"; 0 or a
// negative code (the reason logged).
int hw_device_init_from_string(THWDeviceList& AList, const std::string& ASpec,
                               std::shared_ptr<THWDevice>* ADevice);
int hw_device_init_from_type(THWDeviceList& AList, AVHWDeviceType AType, const char* ADevice,
                             std::shared_ptr<THWDevice>* ADevice2);
void hw_device_free_all(THWDeviceList& AList);
int hw_device_count(THWDeviceList& AList);
