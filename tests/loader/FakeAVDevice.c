/* A stand-in for the device library, built twice: once without avdevice_register_all, once
   reporting another major version than the headers'. */
#include <libavdevice/version.h>

unsigned avdevice_version(void) {
  return FAKE_AVDEVICE_VERSION;
}

const char* avdevice_configuration(void) {
  return "";
}

const char* avdevice_license(void) {
  return "fake";
}

#ifdef FAKE_WITH_REGISTER_ALL
void avdevice_register_all(void) {}
#endif
