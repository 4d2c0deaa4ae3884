/*
 * Empty registration functions, which leave the handler table they are given unchanged.
 */
#include "vdrive/drive.h"
namespace vdrive {
void RegisterInformationCommands(HandlerTable&) {}
void RegisterModeCommands(HandlerTable&) {}
void RegisterRecordingCommands(HandlerTable&) {}
}
