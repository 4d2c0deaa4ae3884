// The main window's log as the burner's debug window.
#pragma once

#include <QPlainTextEdit>
#include <string>

#include "app/gui_thread.h"
#include "platform/DebugWindow.h"

namespace vrlb {

// The log: lines of every thread reach the log widget on the GUI thread.
class TMemoLog : public TDebugWindow {
 public:
  TMemoLog(QPlainTextEdit* Memo, TGuiThread* Gui) : FMemo(Memo), FGui(Gui) {}
  void AddLine(const std::string& Line) override;

 private:
  QPlainTextEdit* FMemo;
  TGuiThread* FGui;
};

}  // namespace vrlb
