#include "writer/zrCDReader.h"

namespace vrlb {

void TCDReader::MakeISOImage() {}

}  // namespace vrlb
