// The stream forms of AddTask, AddInput and SetOutput: a caller's stream registered under its
// memory name for as long as the task keeps it.
#include "FFEncode.h"

namespace {

// Keeps a registration until a task adopts it.
class TPendingName {
public:
  // Registers the caller's stream under a name derived from the stream and APrivateData; the
  // registration lasts until this object is destroyed or a task adopts it.
  TPendingName(TStreamIO& AStream, const std::string& APrivateData)
      : FName(MemoryName(AStream, APrivateData)) {
    RegisterMemoryStream(FName, AStream);
  }
  // When no task adopted the name, e.g. because the inner call failed or threw, the registration
  // is removed here, so none is left behind.
  ~TPendingName() {
    if (!FAdopted)
      UnregisterMemoryStream(FName);
  }
  // A copy would share the name, and both destructors would unregister it.
  TPendingName(const TPendingName&) = delete;
  TPendingName& operator=(const TPendingName&) = delete;
  const std::string& Name() const { return FName; }
  // The task takes over the name; setting FAdopted keeps the destructor from unregistering it.
  void AdoptBy(TFFmpeg* ATask) {
    ATask->AdoptMemoryName(FName);
    FAdopted = true;
  }

private:
  std::string FName;
  bool FAdopted = false;
};

} // namespace

// A non-negative ret is the new task's index, so that task adopts the name; a negative ret leaves
// it to the destructor.
int TCustomEncoder::AddTask(TStreamIO& AStream, const std::string& APrivateData,
                            PInputOptions AOptions) {
  TPendingName name(AStream, APrivateData);
  const int ret = AddTask(name.Name(), AOptions);
  if (ret >= 0)
    name.AdoptBy(TaskAt(ret));
  return ret;
}

int TCustomEncoder::AddTask(TStreamIO& AStream, const std::string& APrivateData,
                            const std::string& AOptions, const std::string& APresets) {
  TPendingName name(AStream, APrivateData);
  const int ret = AddTask(name.Name(), AOptions, APresets);
  if (ret >= 0)
    name.AdoptBy(TaskAt(ret));
  return ret;
}

// Here ret is not a task index, so on success the task at ATaskIndex adopts the name.
int TCustomEncoder::AddInput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
                             PInputOptions AOptions) {
  TPendingName name(AStream, APrivateData);
  const int ret = AddInput(ATaskIndex, name.Name(), AOptions);
  if (ret >= 0)
    name.AdoptBy(TaskAt(ATaskIndex));
  return ret;
}

int TCustomEncoder::AddInput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
                             const std::string& AOptions, const std::string& APresets) {
  TPendingName name(AStream, APrivateData);
  const int ret = AddInput(ATaskIndex, name.Name(), AOptions, APresets);
  if (ret >= 0)
    name.AdoptBy(TaskAt(ATaskIndex));
  return ret;
}

// Same pattern as AddInput: the output's stream name goes to the task at ATaskIndex only when ret
// >= 0.
int TCustomEncoder::SetOutput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
                              POutputOptions AOptions) {
  TPendingName name(AStream, APrivateData);
  const int ret = SetOutput(ATaskIndex, name.Name(), AOptions);
  if (ret >= 0)
    name.AdoptBy(TaskAt(ATaskIndex));
  return ret;
}

int TCustomEncoder::SetOutput(int ATaskIndex, TStreamIO& AStream, const std::string& APrivateData,
                              const std::string& AOptions, const std::string& APresets) {
  TPendingName name(AStream, APrivateData);
  const int ret = SetOutput(ATaskIndex, name.Name(), AOptions, APresets);
  if (ret >= 0)
    name.AdoptBy(TaskAt(ATaskIndex));
  return ret;
}
