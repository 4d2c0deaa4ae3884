// How the program presents itself to the desktop: its name, the desktop
// entry its windows belong to and their icon. The window captions stay as
// the windows set them; nothing is appended to them.
#pragma once

namespace vrlb {

// Call once, after the QApplication exists and before the first window.
void SetUpApplication();

}  // namespace vrlb
