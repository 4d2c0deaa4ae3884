/*
 * Copies each line into a QString and appends it on the GUI thread.
 */
#include "app/memo_log.h"

namespace vrlb {

void TMemoLog::AddLine(const std::string& Line) {
  const QString text = QString::fromStdString(Line);
  FGui->Call([this, text] { FMemo->appendPlainText(text); });
}

}  // namespace vrlb
