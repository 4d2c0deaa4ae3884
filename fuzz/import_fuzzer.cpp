// libFuzzer entry: the session importer on a disc made of the input bytes.
#include "import_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrlb::fuzz::ImportDiscBytes(data, size);
  return 0;
}
