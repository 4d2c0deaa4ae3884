// The program's main window on the emulated drive, as its tests start it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/main_window.h"
#include "device/driver_library.h"
#include "image/image_checks.h"
#include "program/settings.h"
#include "vdrive/testing.h"

// Failure messages show the text of a QString.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace vrlb::test {

inline vdrive::DriveConfig Drive(uint8_t target, char letter, std::string medium = "cdr") {
  vdrive::DriveConfig d;
  d.ha = 0;
  d.target = target;
  d.letter = letter;
  d.medium = std::move(medium);
  return d;
}

// Runs Action and answers the first modal dialog it opens (a message box, or
// any dialog when Answer is given); returns the message box's text. With
// Expected false, an Action that opened nothing is no failure.
inline QString AnswerModal(const std::function<void()>& Action, const std::function<void(QWidget*)>& Answer = {},
                           bool Expected = true) {
  QString text;
  bool answered = false;
  QPointer<QWidget> open;
  int ticks = 0;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* w = QApplication::activeModalWidget();
    if (answered) {
      // An answer that did not close the dialog would hang the test: close it.
      if (open && w == open && ++ticks == 150) {
        ADD_FAILURE() << "the answer left the dialog open";
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      }
      return;
    }
    if (!w) return;
    answered = true;
    open = w;
    if (auto* box = qobject_cast<QMessageBox*>(w)) text = box->text();
    if (Answer) Answer(w);
    else if (auto* d = qobject_cast<QDialog*>(w)) d->accept();
  });
  poll.start();
  Action();
  if (Expected) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000)) << "no dialog came";
  }
  return text;
}

class ProgramTest : public ::testing::Test {
 protected:
  void UseDrives(std::vector<vdrive::DriveConfig> drives) {
    vdrive::Config cfg;
    cfg.drives = std::move(drives);
    scratch_.Use(cfg);
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
  }
  // Shows the window and waits for the end of its first showing.
  void Start() {
    form_ = std::make_unique<TForm1>();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogLines().isEmpty() && LogLines().last() == " "; }, 20000))
        << Log().toStdString();
  }
  void TearDown() override {
    form_.reset();
    UnbindDriverLibrary();
    std::error_code ec;
    std::filesystem::remove(SettingsFilePath(), ec);
  }
  QString Log() const { return form_->Memo1->toPlainText(); }
  QStringList LogLines() const { return Log().split('\n'); }
  bool Logged(const QString& line) const { return LogLines().contains(line); }
  std::string SettingsText() const { return ReadFile(SettingsFilePath()); }

  vdrive::testing::Scratch scratch_;
  std::unique_ptr<TForm1> form_;
};

}  // namespace vrlb::test
