// Paths on the program's command line (a file manager opening a folder with
// it) become compilation rows like paths dropped on the list.
#include <unistd.h>

#include <filesystem>

#include "app/command_line.h"
#include "app/program_fixture.h"
#include "image/tree_tempdir.h"

namespace vrlb::test {
namespace {

class PathArguments : public ProgramTest {
 protected:
  void SetUp() override { UseDrives({Drive(0, 'E')}); }
  // The test moves the whole process into its source tree, so the directory saved in cwd_ at
  // construction is restored before the base class cleans up.
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    ProgramTest::TearDown();
  }
  QStringList Names() const {
    QStringList out;
    for (int i = 0; i < form_->clBox->topLevelItemCount(); ++i) out << form_->clBox->topLevelItem(i)->text(1);
    return out;
  }
  QString At(const std::string& rel) const { return QString::fromStdString(tree_.At(rel)); }

  SourceTree tree_;
  std::filesystem::path cwd_ = std::filesystem::current_path();
};

TEST_F(PathArguments, ExistingPathsBecomeRowsAndMissingOnesAreReturned) {
  tree_.File("music/a.txt", "aaa\n");
  tree_.File("music/old/b.txt", "bb\n");
  tree_.File("notes.txt", "notes\n");
  std::filesystem::create_symlink(tree_.At("") + "gone", tree_.At("") + "dangling");
  Start();
  std::filesystem::current_path(tree_.At("music"));

  const QStringList missing =
      AddPathArguments(*form_, {"old", At("notes.txt"), "../music/", "nothing-here", At("dangling"), "", "a.txt"});

  EXPECT_EQ(Names(), (QStringList{At("music/old/"), At("notes.txt"), At("music/"), At("music/a.txt")}));
  EXPECT_EQ(missing, (QStringList{"nothing-here", At("dangling"), ""}));
  // Said in the window's log too, not only on the terminal.
  for (const QString& m : missing)
    EXPECT_TRUE(LogLines().contains(">>> NO SUCH FILE OR FOLDER: " + m)) << m.toStdString();
  const QList<Qt::CheckState> expected{Qt::Checked, Qt::Unchecked, Qt::Checked, Qt::Unchecked};
  for (int i = 0; i < form_->clBox->topLevelItemCount(); ++i)
    EXPECT_EQ(form_->clBox->topLevelItem(i)->checkState(0), expected[i]) << "row " << i;
  EXPECT_EQ(form_->clBox->topLevelItem(0)->text(2), "3");
}

}  // namespace
}  // namespace vrlb::test
