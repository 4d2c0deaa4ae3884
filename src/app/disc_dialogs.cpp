/*
 * Shows the sessions on a disc and the burner's directory tree, and lets the user verify, extract
 * or delete. The session list is filled from drive queries; a chosen session is verified in place,
 * or imported into vrlb.RootDir and opened in a viewer. The viewer and the layout dialog share a
 * base class that mirrors RootDir as a tree of directories beside a grid of the selected one's
 * entries. Tree items and grid cells carry plain pointers into RootDir, so they must be rebuilt as
 * soon as an entry is removed.
 */
#include "app/disc_dialogs.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/accessible.h"
#include "app/fit.h"
#include "app/main_window.h"
#include "app/notifier.h"
#include "app/path_input.h"
#include "image/session_import.h"
#include "image/zrISOLib.h"
#include "program/verify.h"

namespace vrlb {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A sector holds 2048 bytes, so 512 of them make a megabyte; halves round up: 256 sectors give 1,
// and 359847 (702.83) give 703.
int64_t RoundedMegabytes(uint64_t Sectors) { return std::llround(static_cast<double>(Sectors) * 2048 / 1048576); }

QString TwoDecimalMegabytes(uint64_t Sectors) {
  return QString::number(static_cast<double>(Sectors) * 2048 / 1048576, 'f', 2) + " MB";
}

std::string RightAligned4(int64_t v) { return IntToDec(v, 4, " "); }

constexpr int kEntryRole = Qt::UserRole;

// The variant holds a bare address without its type, so the caller must ask for what was stored:
// TDEntry in tree items, TFEntry in the grid's first column. An empty variant gives a null
// pointer. Nothing is owned through it.
template <class T>
T* EntryOf(const QVariant& v) {
  return reinterpret_cast<T*>(v.value<quintptr>());
}

QVariant Pointer(const void* p) { return QVariant::fromValue(reinterpret_cast<quintptr>(p)); }

}  // namespace

// Minutes get three digits because they can run up to 255.
std::string MSFText(uint8_t M, uint8_t S, uint8_t F) {
  return IntToDec(M, 3, "0") + ":" + IntToDec(S, 2, "0") + ":" + IntToDec(F, 2, "0");
}

std::string MSFTextOf(uint32_t Lba) {
  // The form READ TOC gives with the TIME bit: 150 frames ahead, saturated
  // at 255:59:74 where the address no longer fits.
  constexpr uint64_t kLast = (255u * 60 + 59) * 75 + 74;
  // The sum is made in 64 bits, as an address near the top of the 32-bit range would otherwise
  // wrap round to a small time. From address 1151849 on, the result stays at the limit.
  const uint64_t frames = std::min<uint64_t>(uint64_t{Lba} + 150, kLast);
  // A minute is 60 * 75 = 4500 frames. Address 16 becomes 166 frames: 0 minutes, 166 / 75 = 2
  // seconds and 16 frames left, so 000:02:16. The limit above keeps the minutes within a byte.
  return MSFText(static_cast<uint8_t>(frames / 4500), static_cast<uint8_t>(frames / 75 % 60),
                 static_cast<uint8_t>(frames % 75));
}

// A negative size means that it is unknown and shows as question marks, which take the same width
// as a number so that the column stays straight.
std::string SessionRow(int Session, const std::string& Start, int64_t Megabytes) {
  return "  " + IntToDec(Session, 3, "0") + "      " + Start +
         (Megabytes < 0 ? std::string("  ???? MB") : "  " + RightAligned4(Megabytes) + " MB");
}

// The leading text is as wide as a session row's number column, which puts the lead-out under the
// start times.
std::string FreeRow(const std::string& LeadOut, int64_t Megabytes) {
  return " Free      " + LeadOut + "  " + RightAligned4(Megabytes) + " MB";
}

// The month comes before the day; the milliseconds are decoded because the call returns them, and
// then dropped.
std::string LayoutDateText(TDateTime When) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(When, y, mo, d, h, mi, s, ms);
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", mo, d, y, h, mi, s);
  return text;
}

// ---- disc and sessions ----

TfrmSessions::TfrmSessions(TVRLBurner& Burner, QWidget* Parent) : QDialog(Parent), vrlb(Burner) {
  setObjectName("frmSessions");
  setWindowTitle("Disc & Sessions Information");
  resize(334, 202);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  auto* top = new QFrame(this);
  top->setObjectName("Panel1");
  top->setMinimumHeight(55);
  top->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  top->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  auto* grid = new QGridLayout(top);
  grid->setContentsMargins(4, 2, 4, 2);
  grid->setVerticalSpacing(0);
  QFont bold = font();
  bold.setBold(true);
  // Adds one caption and value row and returns the value's label, which Fill sets later. The
  // object name is also the key by which DescribeControls finds the label's accessible name below.
  const auto value = [&](int row, const char* caption, const char* name) {
    auto* c = new QLabel(caption, top);
    c->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* l = new QLabel(top);
    l->setObjectName(name);
    l->setFont(bold);
    grid->addWidget(c, row, 0);
    grid->addWidget(l, row, 1);
    return l;
  };
  lMedium = value(0, "Medium  :", "lMedium");
  lDiscSize = value(1, "Disc Size  :", "lDiscSize");
  lUsedSpace = value(2, "Used Space  :", "lUsedSpace");
  grid->setColumnStretch(1, 1);
  v->addWidget(top);

  HeaderStrip = new QFrame(this);
  HeaderStrip->setObjectName("Panel2");
  HeaderStrip->setMinimumHeight(20);
  HeaderStrip->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  HeaderStrip->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // The strip uses the list's monospaced font, so that the header words stand above the columns
  // SessionRow and FreeRow build with spaces. The button in it gets the dialog's font back.
  HeaderStrip->setFont(Monospaced());
  auto* h = new QHBoxLayout(HeaderStrip);
  h->setContentsMargins(1, 0, 1, 0);
  auto* header = new QLabel(" Number     Start     Size", HeaderStrip);
  header->setObjectName("lHeader");
  SpeedButton1 = new QPushButton("Show Files", HeaderStrip);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setFlat(true);
  // Buttons in a dialog take Enter for themselves while focused; with this off, Enter still goes
  // to the default button.
  SpeedButton1->setAutoDefault(false);
  SpeedButton1->setFont(font());
  h->addWidget(header, 1);
  h->addWidget(SpeedButton1);
  v->addWidget(HeaderStrip);

  lb = new QListWidget(this);
  lb->setObjectName("lb");
  lb->setFont(Monospaced());
  v->addWidget(lb, 1);

  // The default button lies outside the client area: Enter closes the dialog.
  Button1 = new QPushButton("OK", this);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  Button1->setGeometry(-200, -200, 75, 25);

  aVerify = new QAction("Verify", lb);
  aVerify->setObjectName("aVerify");
  lb->addAction(aVerify);
  lb->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(aVerify, &QAction::triggered, this, &TfrmSessions::VerifySelected);
  connect(SpeedButton1, &QPushButton::clicked, this, &TfrmSessions::ShowFiles);
  connect(lb, &QListWidget::itemClicked, this, &TfrmSessions::ShowFiles);
  connect(lb, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  DescribeControls(
      this, {{"lb", "Sessions"}, {"lMedium", "Medium"}, {"lDiscSize", "Disc Size"}, {"lUsedSpace", "Used Space"}});
  FitFixed(this, {334, 202});
}

// Rebuilds the list from the drive: a row for each session whose start can be read, then the Free
// row. The handlers below count on that last row not being a session.
void TfrmSessions::Fill() {
  lb->clear();
  const TDisc disc = vrlb.GetDiscInformation();
  // With no disc information the error text is the sole row, which is why the handlers below want
  // at least two rows before they take one for a session.
  if (!disc.Ready) {
    lb->addItem("     Error getting session information");
    return;
  }
  std::vector<uint8_t> toc(65536);
  std::vector<uint8_t> sector(2048);
  for (int s = disc.FirstSession; s <= disc.LastSession; ++s) {
    // The start by logical address: minutes, seconds and frames cannot hold
    // a later DVD or BD session's, and a drive saturates them there.
    uint32_t start = 0;
    if (!vrlb.SessionStart(static_cast<uint8_t>(s), start)) continue;
    vrlb.ReadTrackInformation(static_cast<uint8_t>(s));
    const uint32_t trackSize = vrlb.TrackInfo().TrackSize;
    // An ISO 9660 session has its primary volume descriptor 16 sectors after its start, with the
    // volume's size in blocks at bytes 80 to 83, low byte first. A failed read or a zero size
    // gives the row an unknown size. The read is tested first, so bytes left from the session
    // before are not looked at. The last byte is widened to unsigned because shifting it by 24
    // could overflow an int.
    const bool iso = vrlb.Read10(start + 16, 1, sector.data(), 2048) &&
                     (sector[80] | sector[81] << 8 | sector[82] << 16 | uint32_t{sector[83]} << 24) != 0;
    lb->addItem(Q(SessionRow(s, MSFTextOf(start), iso ? RoundedMegabytes(trackSize) : -1)));
  }
  std::fill(toc.begin(), toc.end(), 0);
  // Track 0xAA stands for the lead-out. The answer has a 4-byte header, then a descriptor whose
  // address field starts at byte 8 with a reserved byte, so minutes, seconds and frames are at 9,
  // 10 and 11.
  const std::string leadOut =
      vrlb.ReadTOC(0, toc.data(), 248, 0xAA, true, 0) ? MSFText(toc[9], toc[10], toc[11]) : "00:00:00";
  lb->addItem(Q(FreeRow(leadOut, RoundedMegabytes(vrlb.FreeBlocksOnDisc()))));

  vrlb.GetDiscInformation();
  const uint8_t type = vrlb.DiscType();
  lMedium->setText(Q(DiscTypeName(type)));
  lDiscSize->setText(TwoDecimalMegabytes(vrlb.TotalBlocksOnDisc()));
  lUsedSpace->setText(TwoDecimalMegabytes(vrlb.UsedBlocksOnDisc()));
  // Fitted again, as the texts just set may need more room than the empty labels did in the
  // constructor.
  FitFixed(this, {334, 202});
}

void TfrmSessions::VerifySelected() {
  const int row = lb->currentRow();
  // The current row can outlive the selection, so both are checked. With two sessions the list has
  // three rows: 0 and 1 pass, 2 is the Free row and is refused.
  if (lb->selectedItems().isEmpty() || lb->count() < 2 || row == lb->count() - 1) {
    QMessageBox::information(this, windowTitle(), "Select session from list");
    return;
  }
  // Kept because the progress callback overwrites the caption; it is put back afterwards and also
  // heads the result box.
  const QString title = windowTitle();
  vrlb.DebugMsg(">>> VERIFYING SESSION " + std::to_string(row + 1), 1);
  uint64_t shown = 0;
  const TVerifyReport report =
      VerifyRecorded(vrlb, {static_cast<uint32_t>(row + 1)}, [&](uint64_t Done, uint64_t Total) {
        // The caption changes after 256 or more further units, and at the end. With a total of
        // 1000 and a call every 100, it is set at 300, 600, 900 and 1000.
        if (Done - shown < 256 && Done != Total) return;
        shown = Done;
        setWindowTitle(title + QString(" - verifying %1%").arg(Total ? Done * 100 / Total : 100));
        // Lets the window repaint during the long call. Clicks and keys are held back, so the user
        // cannot start another action on the same burner meanwhile.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      });
  setWindowTitle(title);
  for (const std::string& line : ReportLines(report)) vrlb.DebugMsg(">>> VERIFY: " + line, 1);
  QString text = Q(report.Summary());
  // The count runs on across the sessions, so the box shows ten findings at most and stays small
  // enough for the screen.
  int lines = 0;
  for (const TSessionVerify& s : report.Sessions)
    for (const TVerifyFinding& f : s.Findings)
      if (lines++ < 10) text += "\n" + Q(f.Text);
  if (report.ExitCode() == 0) QMessageBox::information(this, title, text);
  else QMessageBox::warning(this, title, text);
}

void TfrmSessions::ShowFiles() {
  if (lb->selectedItems().isEmpty()) {
    QMessageBox::information(this, windowTitle(), "Select session from list");
    return;
  }
  const int row = lb->currentRow();
  // The Free row and the error row have no files; a click on them is passed over without a
  // message, since clicks on rows land here too.
  if (lb->count() < 2 || row == lb->count() - 1) return;
  // Must come before the import, which reads the session into vrlb.RootDir, the same tree the
  // viewer shows. After a failed import the earlier contents are not brought back.
  vrlb.ClearAll(65535, 8191);
  try {
    vrlb.ImportSession(static_cast<int8_t>(row + 1), vrlb.RootDir);
  } catch (const std::exception& e) {
    // A disc whose session cannot be read: said, and the dialog stays usable.
    vrlb.DebugMsg(std::string(">>> ") + e.what(), 0);
    QMessageBox::information(this, windowTitle(), QString::fromStdString(e.what()));
    return;
  }
  // The viewer deletes itself when exec ends, so it must be on the heap and not be touched
  // afterwards. Its parent also matters: ExtractionError climbs the parents to find the main
  // window.
  auto* viewer = new TfrmTree(vrlb, this);
  viewer->exec();
}

// ---- a tree and a grid of directory entries ----

TEntryTreeDialog::TEntryTreeDialog(TVRLBurner& Burner, bool Layout, QWidget* Parent)
    : QDialog(Parent), vrlb(Burner), FLayout(Layout) {
  setAttribute(Qt::WA_DeleteOnClose);
  setSizeGripEnabled(true);
  tvDir = new QTreeWidget(this);
  tvDir->setObjectName("tvDir");
  tvDir->setHeaderHidden(true);
  // Names are never cut: the tree scrolls sideways, and its splitter moves.
  tvDir->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // A stretched last column would be held to the width of the view, and long names would be cut
  // after all.
  tvDir->header()->setStretchLastSection(false);
  tvDir->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvDir->setAllColumnsShowFocus(true);
  fl = new QTableWidget(this);
  fl->setObjectName("fl");
  // The layout dialog has a third column for the date; the viewer does without it.
  fl->setColumnCount(Layout ? 3 : 2);
  fl->verticalHeader()->hide();
  fl->verticalHeader()->setDefaultSectionSize(18);
  fl->setFont(Monospaced());
  fl->setSelectionBehavior(QAbstractItemView::SelectRows);
  fl->setSelectionMode(QAbstractItemView::SingleSelection);
  fl->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fl->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  fl->horizontalHeader()->setStretchLastSection(true);
  fl->setToolTip("Double click on a file name to extract");
  fl->setColumnWidth(0, Layout ? 254 : 361);
  fl->setColumnWidth(1, 71);
  if (Layout) fl->setColumnWidth(2, 141);
  QStringList headers{"File Name", "File Size"};
  if (Layout) headers << "    Date & Time ";
  fl->setHorizontalHeaderLabels(headers);
  connect(tvDir, &QTreeWidget::currentItemChanged, this, [this] { FillGrid(); });
}

// Called by the derived constructors once their bottom widget exists and after their resize,
// because the splitter's first sizes come from width(): at 646 the layout dialog gives the tree
// 145 and the grid 501. Later width goes to the grid.
void TEntryTreeDialog::LayOut(QWidget* Bottom) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName("TreeSplitter");
  split->addWidget(tvDir);
  split->addWidget(fl);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({FLayout ? 145 : 121, width() - (FLayout ? 145 : 121)});
  v->addWidget(split, 1);
  v->addWidget(Bottom);
}

void TEntryTreeDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A window can be shown more than once, for instance when restored from minimized; building
  // again would throw the user's selection back to the root.
  if (FBuilt) return;
  FBuilt = true;
  BuildTree();
}

// Adds a node for each entry with the directory bit (16) and descends into it. The node keeps the
// entry's Dir, not the entry itself. A null Dir adds nothing and so ends the recursion.
void TEntryTreeDialog::AddChildren(QTreeWidgetItem* Node, TDEntry* Dir) {
  for (TFEntry* e = Dir ? Dir->Entries : nullptr; e; e = e->Next) {
    if (!(e->Attr & 16)) continue;
    auto* child = new QTreeWidgetItem(Node, QStringList{Q(e->LongName)});
    child->setData(0, kEntryRole, Pointer(e->Dir));
    AddChildren(child, e->Dir);
  }
}

void TEntryTreeDialog::BuildTree() {
  // Clearing the tree and choosing the root would each set off FillGrid, the first while the old
  // items are going away. Signals stay blocked, and the grid is filled once by hand at the end.
  const QSignalBlocker quiet(tvDir);
  tvDir->clear();
  auto* root = new QTreeWidgetItem(tvDir, QStringList{"CDROOT"});
  root->setData(0, kEntryRole, Pointer(vrlb.RootDir));
  AddChildren(root, vrlb.RootDir);
  tvDir->expandAll();
  tvDir->setCurrentItem(root);
  FillGrid();
}

TDEntry* TEntryTreeDialog::SelectedDir() const {
  const QTreeWidgetItem* node = tvDir->currentItem();
  return node ? EntryOf<TDEntry>(node->data(0, kEntryRole)) : nullptr;
}

// Gives null when no row is current, and for the blank row of an empty directory, which has no
// cell.
TFEntry* TEntryTreeDialog::SelectedEntry() const {
  const QTableWidgetItem* cell = fl->item(fl->currentRow(), 0);
  return cell ? EntryOf<TFEntry>(cell->data(kEntryRole)) : nullptr;
}

void TEntryTreeDialog::FillGrid() {
  const TDEntry* dir = SelectedDir();
  std::vector<TFEntry*> entries;
  for (TFEntry* e = dir ? dir->Entries : nullptr; e; e = e->Next) entries.push_back(e);
  fl->clearContents();
  // One row is kept even for an empty directory; it gets no items, so the readers of the grid must
  // expect a null cell.
  fl->setRowCount(std::max<int>(1, static_cast<int>(entries.size())));
  for (int r = 0; r < static_cast<int>(entries.size()); ++r) {
    const TFEntry* e = entries[static_cast<size_t>(r)];
    const bool isDir = e->Attr & 16;
    // The viewer puts a running number before the name. The cell is therefore for show alone;
    // actions take the name from the entry behind it.
    const std::string name = FLayout ? e->LongName : IntToDec(r + 1, 2, " ") + " " + e->LongName;
    auto* first = new QTableWidgetItem(Q(name));
    first->setData(kEntryRole, Pointer(e));
    fl->setItem(r, 0, first);
    fl->setItem(r, 1, new QTableWidgetItem(isDir ? QString(" < DIR > ") : Q(IntToDec(e->Size, 9, " "))));
    if (FLayout) fl->setItem(r, 2, new QTableWidgetItem(isDir ? QString() : Q(LayoutDateText(e->DateTime))));
  }
  // The design's widths held these columns in its font; a wider font widens them.
  for (int c = 0; c < fl->columnCount(); ++c) {
    // This is the present width, so columns grow but do not shrink: one widened from 361 to 400 by
    // a long name is still 400 in a directory of short names. A width dragged wider by the user is
    // kept too.
    const int designed = fl->columnWidth(c);
    fl->resizeColumnToContents(c);
    if (fl->columnWidth(c) < designed) fl->setColumnWidth(c, designed);
  }
}

// ---- the session file viewer ----

TReplaceQuestion::TAnswer TReplaceQuestion::Ask(const QString& Path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as existing and is
  // asked about. A path that cannot be examined is not reported as missing, and leads to the
  // question as well.
  const auto status = std::filesystem::symlink_status(Path.toStdString(), ec);
  if (status.type() == std::filesystem::file_type::not_found) return Write;
  if (FAll) return Write;
  QMessageBox box(QMessageBox::Warning, "Extract File", Path + " already exists.\nReplace it?", QMessageBox::NoButton,
                  FParent);
  QPushButton* replace = box.addButton("Replace", QMessageBox::AcceptRole);
  QPushButton* skip = FMany ? box.addButton("Skip", QMessageBox::RejectRole) : nullptr;
  QPushButton* all = FMany ? box.addButton("Replace all", QMessageBox::AcceptRole) : nullptr;
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  // Keeping the file is what Enter does.
  box.setDefaultButton(skip ? skip : cancel);
  box.setEscapeButton(cancel);
  box.exec();
  const QAbstractButton* answer = box.clickedButton();
  if (answer == replace) return Write;
  // Skip and Replace all are null when a single file is asked about. Without the test for null, a
  // box that returned no button would match them and count as a yes; it now ends as Cancel.
  if (answer && answer == all) {
    FAll = true;
    return Write;
  }
  if (answer && answer == skip) return Skip;
  return Cancel;
}

TfrmTree::TfrmTree(TVRLBurner& Burner, QWidget* Parent) : TEntryTreeDialog(Burner, false, Parent) {
  setObjectName("frmTree");
  setWindowTitle("File and Directories Viewer and Extractor (Double Click on a file name to extract)");
  // Wide enough that a window manager shows the whole caption (its bold
  // title font and buttons need more than the text in this font).
  QFont title = font();
  title.setBold(true);
  resize(std::max(625, QFontMetrics(title).horizontalAdvance(windowTitle()) + 120), 369);
  Msg = new QLabel(this);
  Msg->setObjectName("Msg");
  Msg->setMinimumHeight(19);
  Msg->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Msg->setToolTip("Click here to extract all files of the list");
  // A label has no click signal, so eventFilter turns the mouse release on it into MsgClick.
  Msg->installEventFilter(this);
  LayOut(Msg);
  connect(fl, &QTableWidget::cellDoubleClicked, this, &TfrmTree::flDblClick);
  DescribeControls(this, {{"tvDir", "Directories"}, {"fl", "Files"}, {"Msg", "Extract all files of the list"}});
}

bool TfrmTree::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == Msg && Event->type() == QEvent::MouseButtonRelease) {
    MsgClick();
    return true;
  }
  return TEntryTreeDialog::eventFilter(Watched, Event);
}

void TfrmTree::flDblClick() {
  const TFEntry* e = SelectedEntry();
  if (!e) return;
  if (e->Attr & 16) {
    QMessageBox::information(this, windowTitle(),
                             "You can not extract directory, " + Q(e->LongName) + " is a directory");
    return;
  }
  // A relative name lands in the current directory; the name from the disc
  // is offered as one path component.
  QString to = Q(LocalNameOf(e->LongName));
  // The path is edited in place; a cancelled dialog or an emptied name leaves without writing.
  if (!TPathInput::GetPath(this, "Extract File", "Enter Filename and Path", "All Files (*)", to) || to.isEmpty())
    return;
  if (TReplaceQuestion(this, false).Ask(to) != TReplaceQuestion::Write) return;
  if (vrlb.ExtractFile(e, to.toStdString())) {
    NotifyDesktop("File extracted", to, false);
    return;
  }
  // Looked up right after the failure, because it is the newest matching line of the log.
  const QString why = ExtractionError();
  NotifyDesktop("Extraction failed", Q(e->LongName), true);
  QMessageBox::warning(this, "Extract File", "Could not extract " + Q(e->LongName) + (why.isEmpty() ? "" : "\n" + why));
}

void TfrmTree::MsgClick() {
  // Asked for while still empty; later clicks go to the same folder without asking again.
  if (ExtractFolder.isEmpty()) {
    ExtractFolder = QFileDialog::getExistingDirectory(this, "Extract all files of the list to");
    if (ExtractFolder.isEmpty()) return;
  }
  // Made anew for each click, so that Replace all holds for one run and not for the next.
  TReplaceQuestion question(this, true);
  int extracted = 0;
  QStringList failed;
  bool cancelled = false;
  for (int r = 0; r < fl->rowCount(); ++r) {
    const QTableWidgetItem* cell = fl->item(r, 0);
    const TFEntry* e = cell ? EntryOf<TFEntry>(cell->data(kEntryRole)) : nullptr;
    if (!e || (e->Attr & 16)) continue;
    // The question must concern the very file that is written, so the path is built from the same
    // folder and LocalNameOf as the extraction below.
    const TReplaceQuestion::TAnswer answer = question.Ask(QDir(ExtractFolder).filePath(Q(LocalNameOf(e->LongName))));
    if (answer == TReplaceQuestion::Cancel) {
      cancelled = true;
      break;
    }
    if (answer == TReplaceQuestion::Skip) continue;
    Msg->setText("Extracting " + Q(e->LongName));
    // The loop does not return to the event loop between files, and a changed text alone would
    // just wait there to be painted.
    Msg->repaint();
    // Each file lands directly in the chosen folder, whatever its name on the disc says.
    if (vrlb.ExtractFile(e, ExtractFolder.toStdString(), LocalNameOf(e->LongName))) ++extracted;
    else failed << Q(e->LongName) + (ExtractionError().isEmpty() ? "" : ": " + ExtractionError());
  }
  const QString count = QString::number(extracted) + (extracted == 1 ? " file to " : " files to ") + ExtractFolder;
  // Failures come before a cancel: a run with both is reported as failed. The box names the first
  // ten, the notification gives the full number.
  if (!failed.isEmpty()) {
    NotifyDesktop("Extraction failed", QString::number(failed.size()) + " not extracted; " + count, true);
    QMessageBox::warning(this, "Extract File", "Could not extract:\n" + failed.mid(0, 10).join("\n"));
  } else {
    NotifyDesktop(cancelled ? "Extraction cancelled" : "Files extracted", count, false);
  }
}

// Climbs from the dialog to the main window and searches its log from the end, cutting the 4
// characters of ">>> ". The result is empty when no parent is the main window or no such line is
// found.
QString TfrmTree::ExtractionError() const {
  // The reason the burner logged for the last failed file, from the main window's log.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (const auto* form = qobject_cast<const TForm1*>(w)) {
      const QStringList lines = form->Memo1->toPlainText().split('\n');
      for (auto l = lines.crbegin(); l != lines.crend(); ++l)
        if (l->startsWith(">>> ERROR EXTRACTING FILE ")) return l->mid(4);
      return {};
    }
  }
  return {};
}

// ---- the layout dialog ----

TfrmDiscLayout::TfrmDiscLayout(TVRLBurner& Burner, QWidget* Parent) : TEntryTreeDialog(Burner, true, Parent) {
  setObjectName("frmDiscLayout");
  setWindowTitle("Remove files or directories");
  resize(646, 369);
  auto* bottom = new QFrame(this);
  bottom->setObjectName("Panel1");
  bottom->setMinimumHeight(22);
  auto* bl = new QHBoxLayout(bottom);
  bl->setContentsMargins(0, 0, 0, 0);
  bClose = new TAtLeast<QPushButton>(QSize(121, 0), false, "Close", bottom);
  bClose->setObjectName("bClose");
  bClose->setAutoDefault(false);
  bl->addStretch(1);
  bl->addWidget(bClose);
  LayOut(bottom);

  // Each control has its own menu: Del acts in the control with the focus.
  const auto menu = [this](QWidget* w, void (TfrmDiscLayout::*onDelete)()) {
    auto* del = new QAction("Delete", w);
    del->setShortcut(Qt::Key_Delete);
    // Both lists have Delete and F5. With the usual window-wide reach Qt would find each key
    // ambiguous and run neither action.
    del->setShortcutContext(Qt::WidgetShortcut);
    auto* refresh = new QAction("Refresh", w);
    refresh->setShortcut(Qt::Key_F5);
    refresh->setShortcutContext(Qt::WidgetShortcut);
    w->addAction(del);
    w->addAction(refresh);
    w->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(del, &QAction::triggered, this, onDelete);
    connect(refresh, &QAction::triggered, this, &TfrmDiscLayout::RefreshClick);
  };
  menu(tvDir, &TfrmDiscLayout::DeleteDirClick);
  menu(fl, &TfrmDiscLayout::DeleteFileClick);
  connect(bClose, &QPushButton::clicked, this, &QDialog::close);
  DescribeControls(this, {{"tvDir", "Directories"}, {"fl", "Files"}});
}

void TfrmDiscLayout::DeleteFileClick() {
  TFEntry* e = SelectedEntry();
  if (!e) return;
  if (e->Attr & 16) {
    QMessageBox::information(
        this, windowTitle(),
        "You can not delete directory, " + Q(e->LongName) + " is a directory, use tree view to delete directory");
    return;
  }
  TDEntry* dir = SelectedDir();
  if (!dir) return;
  vrlb.RemoveFile(dir, e);
  // The cells still point to the removed entry, so the grid is filled again before anything can
  // read them.
  FillGrid();
}

void TfrmDiscLayout::DeleteDirClick() {
  TDEntry* dir = SelectedDir();
  if (!dir) return;
  vrlb.RemoveDir(dir);
  // The nodes of the directory and of those below it point to what was removed. The whole tree is
  // built anew, and the selection returns to CDROOT.
  BuildTree();
}

void TfrmDiscLayout::RefreshClick() { BuildTree(); }

}  // namespace vrlb
