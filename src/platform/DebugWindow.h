// The log target of the library: an abstract sink that takes one line at a
// time. The program adapts its log widget to it (delivering lines on the GUI
// thread, in order); tests and the command line use TStringsDebugWindow.
#pragma once

#include "vrlb_export.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/Component.h"

namespace vrlb {

class VRLB_EXPORT TDebugWindow : public TComponent {
 public:
  explicit TDebugWindow(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  virtual void AddLine(const std::string& line) = 0;
};

// Keeps the lines in memory; safe to feed from several threads.
class VRLB_EXPORT TStringsDebugWindow : public TDebugWindow {
 public:
  explicit TStringsDebugWindow(TComponent* AOwner = nullptr) : TDebugWindow(AOwner) {}
  void AddLine(const std::string& line) override {
    std::lock_guard<std::mutex> lk(m_);
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace vrlb
