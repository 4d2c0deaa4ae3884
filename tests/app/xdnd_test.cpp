// A real drag and drop between two processes over the X server: a helper
// offers a file and a folder as an XDND source, and xdotool moves the pointer
// from it onto the compilation list, as a user dragging from a file manager.
#include <QProcess>

#include "app/program_fixture.h"
#include "image/tree_tempdir.h"

namespace vrlb::test {
namespace {

using XdndDrop = ProgramTest;

// The next line the process prints (empty when none comes in 10 seconds).
QString ReadLine(QProcess& p) {
  QString line;
  const bool whole = QTest::qWaitFor(
      [&] {
        line += QString::fromLocal8Bit(p.readLine());
        return line.endsWith('\n');
      },
      10000);
  return whole ? line : QString();
}

TEST_F(XdndDrop, AFileAndAFolderFromAnotherProcessBecomeRows) {
  if (!HaveTool("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
  SourceTree tree;
  const std::string file = tree.File("docs/report.txt", "text\n");
  const std::string folder = tree.Dir("docs/photos");
  tree.File("docs/photos/a.jpg", "jpeg");
  UseDrives({Drive(0, 'E')});
  Start();

  QProcess source;
  source.start(DRAG_SOURCE, {QString::fromStdString(file), QString::fromStdString(folder)});
  ASSERT_TRUE(source.waitForStarted());
  const QString ready = ReadLine(source);
  const QStringList at = ready.trimmed().split(' ');
  ASSERT_EQ(at.size(), 3) << ready.toStdString();
  const QPoint from(at[1].toInt(), at[2].toInt());
  QWidget* target = form_->clBox->viewport();
  const QPoint to = target->mapToGlobal(target->rect().center());

  auto step = [](const QPoint& p) { return QStringList{"mousemove", QString::number(p.x()), QString::number(p.y())}; };
  QStringList args = step(from) + QStringList{"mousedown", "1", "sleep", "0.2"};
  for (int i = 1; i <= 10; ++i) args += step(from + (to - from) * i / 10) + QStringList{"sleep", "0.1"};
  args += step(to + QPoint(3, 3)) + QStringList{"sleep", "0.3", "mouseup", "1"};
  QProcess xdotool;
  xdotool.start("xdotool", args);
  ASSERT_TRUE(xdotool.waitForStarted());
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->clBox->topLevelItemCount() == 2; }, 20000)) << Log().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return xdotool.state() == QProcess::NotRunning; }, 10000));
  const QString done = ReadLine(source);
  source.terminate();
  source.waitForFinished(5000);

  ASSERT_EQ(form_->clBox->topLevelItemCount(), 2);
  QTreeWidgetItem* fileRow = form_->clBox->topLevelItem(0);
  QTreeWidgetItem* folderRow = form_->clBox->topLevelItem(1);
  EXPECT_EQ(fileRow->text(1).toStdString(), file);
  EXPECT_EQ(fileRow->checkState(0), Qt::Unchecked);
  EXPECT_EQ(folderRow->text(1).toStdString(), folder + "/");
  EXPECT_EQ(folderRow->checkState(0), Qt::Checked);
  EXPECT_EQ(done.trimmed(), QString("done %1").arg(static_cast<int>(Qt::CopyAction)))
      << "the source was told to copy, though it proposed a move";
}

}  // namespace
}  // namespace vrlb::test
