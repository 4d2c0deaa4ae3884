// TExDragDrop at the level of events: drops of URI lists on hooked widgets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>

#include "widgets/zrExDD.h"

namespace vrlb {
namespace {

// Sends a drag-enter and a drop of urls to w; true when the drop was taken.
bool Drop(QWidget* w, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  // Both events carry only a pointer to the stack-held data, which works because sendEvent returns
  // after delivery. Each is set to ignored before it is sent, so an accepted flag afterwards can
  // only come from a receiver. The drop goes out even when the enter was refused, and the result
  // needs both.
  QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  enter.ignore();
  QApplication::sendEvent(w, &enter);
  QDropEvent drop(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  drop.ignore();
  QApplication::sendEvent(w, &drop);
  return enter.isAccepted() && drop.isAccepted();
}

// The callbacks capture this object's address, so it must not be moved or destroyed while drops
// can still reach the hooked widget.
struct Recorder {
  std::vector<int32_t> counts;
  QStringList ignored;
  void Attach(TExDragDrop& dd) {
    dd.OnDropped = [this](QObject*, int32_t n) { counts.push_back(n); };
    dd.OnIgnored = [this](QObject*, const QString& uri) { ignored << uri; };
  }
};

TEST(ExDragDrop, ADropFillsItemsInOrderAndReplacesTheLastOne) {
  QLabel label;
  TExDragDrop dd;
  Recorder r;
  r.Attach(dd);
  dd.SetControl(&label);
  EXPECT_TRUE(label.acceptDrops());
  // Of the five URLs four are local, so the count is 4. The web address goes to OnIgnored without
  // leaving a gap in the order, and the percent-encoded name arrives decoded.
  ASSERT_TRUE(Drop(
      &label, {QUrl::fromLocalFile("/a/one.txt"), QUrl::fromLocalFile("/a/two words.txt"),
               QUrl("file:///a/%C3%A9t%C3%A9"), QUrl("https://example.org/page"), QUrl::fromLocalFile("/a/folder")}));
  EXPECT_EQ(dd.Items(), (QStringList{"/a/one.txt", "/a/two words.txt", "/a/été", "/a/folder"}));
  EXPECT_EQ(r.counts, std::vector<int32_t>{4});
  EXPECT_EQ(r.ignored, QStringList{"https://example.org/page"});
  ASSERT_TRUE(Drop(&label, {QUrl::fromLocalFile("/b")}));
  EXPECT_EQ(dd.Items(), QStringList{"/b"});
  EXPECT_EQ(dd.ItemsCount(), 1);
}

TEST(ExDragDrop, LongPathsAreCutTo2047Characters) {
  QLabel label;
  TExDragDrop dd;
  dd.SetControl(&label);
  // Two-byte characters and one outside the Basic Multilingual Plane: the
  // cut counts characters, not bytes nor UTF-16 units.
  const QString longPath = "/" + QString(1500, QChar(0x00E9)) + QString::fromUcs4(U"\U0001F600") + QString(600, 'x');
  // The path has 1 + 1500 + 1 + 600 = 2102 characters but 2103 UTF-16 units, so the cut keeps 545
  // of the x's. Counting units instead would leave 2046 characters.
  ASSERT_TRUE(Drop(&label, {QUrl::fromLocalFile(longPath)}));
  ASSERT_EQ(dd.Items().size(), 1);
  EXPECT_EQ(dd.Items()[0].toUcs4().size(), 2047);
  EXPECT_TRUE(longPath.startsWith(dd.Items()[0]));
  ASSERT_TRUE(Drop(&label, {QUrl::fromLocalFile("/" + QString(2046, 'y'))}));
  EXPECT_EQ(dd.Items()[0].size(), 2047) << "2047 characters arrive whole";
}

TEST(ExDragDrop, HookingMovesBetweenWidgetsAndUnhookingRestoresThem) {
  QLabel first, second;
  QListWidget list;  // a scroll area: drops reach its viewport
  TExDragDrop dd, other;
  Recorder r, o;
  r.Attach(dd);
  o.Attach(other);
  dd.SetControl(&first);
  dd.SetControl(&first);  // the same control: nothing changes
  other.SetControl(&list);
  ASSERT_TRUE(Drop(&first, {QUrl::fromLocalFile("/1")}));
  ASSERT_TRUE(Drop(list.viewport(), {QUrl::fromLocalFile("/2"), QUrl::fromLocalFile("/3")}));
  // One entry shows that setting the same control twice did not make a drop report twice.
  EXPECT_EQ(r.counts, std::vector<int32_t>{1});
  EXPECT_EQ(o.counts, std::vector<int32_t>{2});
  EXPECT_EQ(dd.Items(), QStringList{"/1"});

  dd.SetControl(&second);
  EXPECT_FALSE(first.acceptDrops()) << "the first widget is as it was";
  EXPECT_FALSE(Drop(&first, {QUrl::fromLocalFile("/x")}));
  ASSERT_TRUE(Drop(&second, {QUrl::fromLocalFile("/4")}));
  // A third entry here would mean that the refused drop on the first widget still reached the
  // handler.
  EXPECT_EQ(r.counts, (std::vector<int32_t>{1, 1}));

  other.SetControl(nullptr);
  EXPECT_EQ(other.Control(), nullptr);
  EXPECT_FALSE(list.viewport()->acceptDrops());
  // The result is left unchecked, since only the absence of a further OnDropped call matters here.
  Drop(list.viewport(), {QUrl::fromLocalFile("/5")});
  EXPECT_EQ(o.counts, std::vector<int32_t>{2}) << "no event after unhooking";

  // A widget that accepted drops before keeps accepting them.
  QLabel accepting;
  // Set before hooking, so unhooking has to bring back the earlier value rather than simply switch
  // drops off.
  accepting.setAcceptDrops(true);
  dd.SetControl(&accepting);
  dd.SetControl(nullptr);
  EXPECT_TRUE(accepting.acceptDrops());
}

TEST(ExDragDrop, AHookedWidgetThatGoesAwayIsForgotten) {
  TExDragDrop dd;
  {
    // The inner scope destroys the label while it is still hooked. The later SetControl(nullptr)
    // must then cope with having no widget to restore.
    QLabel label;
    dd.SetControl(&label);
  }
  EXPECT_EQ(dd.Control(), nullptr);
  dd.SetControl(nullptr);
}

}  // namespace
}  // namespace vrlb
