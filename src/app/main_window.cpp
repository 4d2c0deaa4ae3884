/*
 * Builds the main window in code and turns its buttons into jobs on one burner object: burn a
 * compilation, build an image, burn an image, erase a disc. A job marks the window busy through
 * Timer1, FJob and, for writes, FWriting, then starts the burner. The burner's worker reports the
 * end through Gui->Call, which emits a signal on the GUI thread and runs the matching handler
 * while the worker waits. A write that is to be read back stays busy until VerifyWrite has
 * finished. Disc polling and drive rescans share the same burner, so they run only while Idle()
 * holds.
 */
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStorageInfo>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>

#include "app/caps_dialog.h"
#include "app/accessible.h"
#include "app/disc_dialogs.h"
#include "app/fit.h"
#include "app/notifier.h"
#include "app/path_input.h"
#include "app/settings_dialog.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include <QFileDialog>
#include "device/medium_rules.h"
#include "program/disc_state.h"
#include "program/speeds.h"

namespace vrlb {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Makes a named button with its tooltip. The object name is what findChild and style sheets can
// find it by; callers only have to place it in a layout.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption, const QString& hint = {}) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setToolTip(hint);
  b->setAutoDefault(false);
  return b;
}

// A strip with a row layout. The Fixed vertical policy keeps it at its own height, so extra window
// height goes to the splitter between the bars. Callers cast layout() to QHBoxLayout, so the kind
// of layout made here must not change.
QFrame* Bar(QWidget* parent, const char* name, int height, bool lowered) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  // The design height, or what a larger font needs.
  f->setMinimumHeight(height);
  f->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  if (lowered) f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  auto* l = new QHBoxLayout(f);
  l->setContentsMargins(2, 1, 2, 1);
  l->setSpacing(2);
  return f;
}

// Returns the same pointer with its full type, so that a widget can be created, named and assigned
// in one expression.
template <class T>
T* Named(T* w, const char* name) {
  w->setObjectName(name);
  return w;
}

// The README installed with the program: beside it when installed under
// any prefix, else where the build installs it.
QString Documentation() {
  // Looks one level up from the program: /usr/bin gives /usr/bin/../share/doc/vrlb/README.md,
  // which canonicalFilePath shortens to /usr/share/doc/vrlb/README.md. That call returns an empty
  // string for a missing file, so the existence test comes first.
  const QString beside = QCoreApplication::applicationDirPath() + "/../share/doc/vrlb/README.md";
  if (QFileInfo::exists(beside)) return QUrl::fromLocalFile(QFileInfo(beside).canonicalFilePath()).toString();
  // VRLB_DOC_DIR must be a string literal, since it is joined to the file name at compile time.
  // Whether this file exists is not tested here; Label1Click does that before opening it.
  return QUrl::fromLocalFile(VRLB_DOC_DIR "/README.md").toString();
}

}  // namespace

// The style hint makes Qt pick another fixed-pitch font where Courier New is missing, so the
// columns of the drive names and the log still line up.
QFont Monospaced() {
  QFont f("Courier New");
  f.setStyleHint(QFont::Monospace);
  return f;
}

QString MakerAddress() { return Documentation(); }
QString SupportPage() { return Documentation() + "#drives-and-drivers"; }

// The order matters: Gui exists before anything can post to it, BuildWindow makes the controls,
// and only then can their colours, descriptions and the log that writes into Memo1 be set up. The
// timers made here stay stopped; FormShow starts the polling.
TForm1::TForm1(QWidget* Parent) : QMainWindow(Parent) {
  setObjectName("Form1");
  setWindowTitle(kProgramTitle);
  Gui = new TGuiThread(this);
  BuildWindow();
  ApplyPaletteColours();
  DescribeControls(this, {{"cbDrives", "Drive"},
                          {"cbSpeed", "Write speed"},
                          {"bCaps", "Drive capabilities"},
                          {"clBox", "Compilation"},
                          {"DriveCB", "Place"},
                          {"lbDir", "Folders"},
                          {"lbFiles", "Files"},
                          {"Memo1", "Log"},
                          {"pcd", "CD progress"},
                          {"lSize", "Size"},
                          {"lTimeLeft", "Time left"},
                          {"pBuf", "Software buffer status"},
                          {"pHBuf", "Device buffer status"},
                          {"Label1", "Documentation"}});

  FLog = std::make_unique<TMemoLog>(Memo1, Gui);
  // From here to the volume label the burner gets its starting values. They hold until FormShow
  // hands the burner to LoadSettings.
  vrlb.SetDebugWindow(FLog.get());
  vrlb.SetDoDebug(true);
  vrlb.SetUnderrunProtection(true);
  vrlb.SetReadSpeed(0);
  vrlb.SetFinalizeDisc(false);
  vrlb.SetTestWrite(false);
  vrlb.SetReplaceFile(true);
  // A burn with the settings file absent leaves a readable disc: the session
  // is closed (the disc stays open for more unless "Close Disc" is ticked).
  vrlb.SetFinalizeTrack(true);
  // A DVD-R/RW takes session after session as on the command line.
  vrlb.SetIncrementalDVD(true);
  vrlb.SetPerformOPC(true);
  vrlb.SetJolietFileSystem(true);
  vrlb.SetRockRidge(true);
  vrlb.SetIdSystem(" ");
  vrlb.SetIdPublisher("Kestrin");
  vrlb.SetIdPreparer("Vorla CD/DVD Burner");
  vrlb.SetCacheSize(4194304);
  // A starting suggestion for "Build .ISO". RestoreWindowState moves it to the last image folder
  // when that folder still exists.
  vrlb.SetISOFileName(QDir::home().filePath("abc.iso").toStdString());
  vrlb.SetWritePostGap(true);
  vrlb.SetDeviceBufferSize(0);
  vrlb.SetDeviceFreeBufferSize(0);
  vrlb.SetIdVolume(kDesignVolumeLabel);
  InstallVetting(
      vrlb, [this](const std::string& l) { Log(l); },
      [this] {
        // setText only schedules a paint for the next turn of the event loop. A compilation is
        // added on this thread without returning to that loop, so repaint draws the growing size
        // at once.
        lSize->setText(Q(FormatMegabytes(vrlb.DataSize()) + " MB"));
        lSize->repaint();
      });
  InstallBurnerEvents();

  DeviceWatch = new TDeviceWatch(this);
  connect(DeviceWatch, &TDeviceWatch::Changed, this, &TForm1::RefreshDrives);
  // A low rate: a disc put in or taken out is seen within a few seconds.
  DiscPoll = new QTimer(this);
  // Started at the end of FormShow, and not at all when the drive layer could not be set up. It
  // keeps ticking during jobs; PollDisc returns at once unless the window is idle.
  DiscPoll->setObjectName("DiscPoll");
  DiscPoll->setInterval(2000);
  connect(DiscPoll, &QTimer::timeout, this, &TForm1::PollDisc);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // Refreshes the progress figures twice a second while a job runs. Idle() also reads its running
  // state as a sign that a job is under way, so each way out of a job has to stop it.
  Timer1->setInterval(500);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  ExplorerDragDrop = new TExDragDrop(this);
  ExplorerDragDrop->setObjectName("ExplorerDragDrop");
  ExplorerDragDrop->SetControl(clBox);
  ExplorerDragDrop->OnDropped = [this](QObject* s, int32_t n) { ExplorerDragDropDropped(s, n); };
  ExplorerDragDrop->OnIgnored = [this](QObject*, const QString& uri) {
    Log(">>> SKIPING; NOT A LOCAL FILE " + uri.toStdString());
  };

  // The settings dialog exists before the window is first shown: the first
  // showing reads and sets its check boxes.
  frmSettings = new TfrmSettings(this);
}

// The worker may be blocked in Gui->Call waiting for this thread, while this thread waits for the
// worker. Running the pending calls inside both loops is what lets the two of them finish.
TForm1::~TForm1() {
  // A write or an erase may still run: stop it, and serve the calls its
  // worker makes to this thread until it has let go of the burner.
  vrlb.Abort();
  while (!vrlb.WaitForWrite(10)) Gui->RunPending();
  // Erasing() only reports a state and does not wait, so the short sleep keeps this loop from
  // using a whole processor.
  while (vrlb.Erasing()) {
    Gui->RunPending();
    QThread::msleep(10);
  }
  // The burner holds a pointer to the log and callbacks into this window. They are taken back
  // while the window's members still exist.
  vrlb.SetDebugWindow(nullptr);
  vrlb.OnAddFile = nullptr;
  vrlb.OnAddDir = nullptr;
  ExplorerDragDrop->SetControl(nullptr);
}

// These callbacks are raised on the burner's worker threads and touch no widget themselves. Each
// one copies its values into a call for the GUI thread, which emits the signal there. The worker
// stays blocked until the connected handler returns, so a handler must not wait for that worker to
// end.
void TForm1::InstallBurnerEvents() {
  vrlb.OnWriteDone = [this](TObject*, const std::string& error) {
    const QString e = Q(error);
    Gui->Call([this, e] { emit WriteDone(e); });
  };
  vrlb.OnFinalizingTrack = [this](TObject*) { Gui->Call([this] { emit FinalizingTrack(); }); };
  vrlb.SetOnEraseDone(
      [this](TObject*, bool withError) { Gui->Call([this, withError] { emit EraseDone(withError); }); });
}

// Lays out the window from top to bottom: the drive bar, the command bar, a splitter with the list
// and browser above the log, and the status bar. The command handlers are connected last, so that
// setting the first values of the controls does not run them.
void TForm1::BuildWindow() {
  resize(685, 466);
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  pTop = Bar(central, "pTop", 27, false);
  // Valid because Bar gives each strip a QHBoxLayout.
  auto* tl = static_cast<QHBoxLayout*>(pTop->layout());
  lDrive = Named(new QLabel(" Drive :", pTop), "lDrive");
  // At least the design width; as wide as the longest drive name, which the
  // tooltip holds as well.
  cbDrives = Named(new TAtLeast<QComboBox>(QSize(277, 0), true, pTop), "cbDrives");
  cbDrives->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  cbDrives->setFont(Monospaced());
  bCaps = Named(new TAtLeast<QPushButton>(QSize(24, 0), false, "...", pTop), "bCaps");
  bCaps->setToolTip("Drive capabilities");
  bCaps->setAutoDefault(false);
  // As narrow as its text allows (a push button is wide by default).
  bCaps->setMaximumWidth(std::max(24, bCaps->fontMetrics().horizontalAdvance("...") + 16));
  // 46 pixels in the design's font; Qt's arrow needs more room to show "48x".
  cbSpeed = Named(new TAtLeast<TSpeedCombo>(QSize(46, 0), true, pTop), "cbSpeed");
  cbSpeed->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  bDisc = Button(pTop, "bDisc", "Disc &Info", "Disc & Session information (Extract file from any session)");
  bAdvance = Button(pTop, "bAdvance", "Ad&vance", "Start Burning");
  bBurn = Button(pTop, "bBurn", "&Burn", "Start Burning");
  QFont bold = bBurn->font();
  bold.setBold(true);
  bBurn->setFont(bold);
  // The list type is written out because the pointers are of different classes, from which no
  // common element type could be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{lDrive, cbDrives, bCaps, cbSpeed, bDisc}) tl->addWidget(w);
  tl->addStretch(1);
  tl->addWidget(bAdvance);
  tl->addWidget(bBurn);
  v->addWidget(pTop);

  pTop2 = Bar(central, "pTop2", 26, true);
  auto* t2 = static_cast<QHBoxLayout*>(pTop2->layout());
  bQErase = Button(pTop2, "bQErase", "&Q.Erase", "Quick Erase");
  bCErase = Button(pTop2, "bCErase", "&C.Erase", "Full Erase (Normally not required)");
  bLoad = Button(pTop2, "bLoad", "&Load", "Load Medium");
  bEject = Button(pTop2, "bEject", "&Eject", "Eject Medium");
  bReady = Button(pTop2, "bReady", "&Ready", "Is Unit Ready ?");
  Label1 = Named(new QLabel(MakerAddress(), pTop2), "Label1");
  Label1->setAlignment(Qt::AlignCenter);
  Label1->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal; eventFilter watches for the mouse release instead.
  Label1->installEventFilter(this);
  for (QWidget* w : std::initializer_list<QWidget*>{bQErase, bCErase, bLoad, bEject, bReady}) t2->addWidget(w);
  t2->addWidget(Label1, 1, Qt::AlignRight | Qt::AlignVCenter);
  v->addWidget(pTop2);

  // The order in which splitters are created counts. WindowState saves them in the order
  // findChildren returns them and RestoreWindowState hands the states back by position, so a
  // splitter added or moved here changes which saved state belongs to which.
  auto* logSplit = Named(new QSplitter(Qt::Vertical, central), "LogSplitter");
  auto* middle = Named(new QSplitter(Qt::Horizontal, logSplit), "MiddleSplitter");

  pDiscFiles = Named(new QWidget(middle), "pDiscFiles");
  auto* dl = new QVBoxLayout(pDiscFiles);
  dl->setContentsMargins(0, 0, 0, 0);
  dl->setSpacing(1);
  auto* tools = new QHBoxLayout;
  bSaveISO = Button(pDiscFiles, "bSaveISO", "Buil&d .ISO", "Build and Save .ISO Image");
  bBurnISO = Button(pDiscFiles, "bBurnISO", "Burn .IS&O", "Start Burning");
  cPathInfo = Named(new QCheckBox("Save &path", pDiscFiles), "cPathInfo");
  cPathInfo->setToolTip("Preserve directory structure");
  // The half-ticked state stands for TSavePath::Grayed. It is set before stateChanged is connected
  // further down, so building the window does not write it to the settings file.
  cPathInfo->setTristate(true);
  cPathInfo->setCheckState(Qt::PartiallyChecked);
  bClear = Button(pDiscFiles, "bClear", "Cle&ar");
  tools->addWidget(bSaveISO);
  tools->addWidget(bBurnISO);
  tools->addWidget(cPathInfo);
  tools->addStretch(1);
  tools->addWidget(bClear);
  dl->addLayout(tools);
  clBox = Named(new TCompilationList(this, pDiscFiles), "clBox");
  clBox->setColumnCount(3);
  clBox->setHeaderLabels({"R", "Name", "Size "});
  clBox->setRootIsDecorated(false);
  clBox->setSelectionBehavior(QAbstractItemView::SelectRows);
  clBox->setSelectionMode(QAbstractItemView::SingleSelection);
  clBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  clBox->setMouseTracking(true);  // hot tracking; the list draws its own grid lines
  clBox->header()->setStretchLastSection(false);
  clBox->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  clBox->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  clBox->header()->setSectionResizeMode(2, QHeaderView::Interactive);
  clBox->header()->setMinimumSectionSize(23);
  clBox->setColumnWidth(0, 23);
  clBox->setColumnWidth(2, 90);
  clBox->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  // Holds the size column between 70 and 100 pixels. Dragged to 130, it is set back to 100; that
  // raises sectionResized again, but 100 passes the test and the recursion ends there.
  connect(clBox->header(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    if (section == 2 && (size < 70 || size > 100)) clBox->setColumnWidth(2, std::clamp(size, 70, 100));
  });
  auto* remove = new QAction("Remove", clBox);
  remove->setObjectName("Remove1");
  remove->setShortcut(Qt::Key_Delete);
  // Delete removes a row only while the list or a child of it has the focus, so the key keeps its
  // meaning in the other controls.
  remove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  clBox->addAction(remove);
  clBox->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(remove, &QAction::triggered, this, &TForm1::Remove1Click);
  dl->addWidget(clBox, 1);
  pDiscFiles->resize(361, pDiscFiles->height());

  pDrivesDir = Named(new QWidget(middle), "pDrivesDir");
  BuildBrowser(pDrivesDir);
  // Both halves widen with the window: the list's paths and the browser's names.
  middle->setStretchFactor(0, 1);
  middle->setStretchFactor(1, 1);
  middle->setSizes({361, 685 - 361});

  Memo1 = Named(new QPlainTextEdit(logSplit), "Memo1");
  Memo1->setToolTip("Log");
  Memo1->setFont(Monospaced());
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setReadOnly(true);
  ClearLog1 = new QAction("Clear Log", Memo1);
  ClearLog1->setObjectName("ClearLog1");
  ClearLog1->setShortcut(Qt::Key_F8);
  ClearLog1->setShortcutContext(Qt::WindowShortcut);
  // Added to the window and not to the log, so that F8 works wherever the focus is. The log's own
  // context menu is replaced by one that holds just this action.
  addAction(ClearLog1);
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Memo1, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    QMenu menu(Memo1);
    menu.addAction(ClearLog1);
    menu.exec(Memo1->mapToGlobal(p));
  });
  connect(ClearLog1, &QAction::triggered, Memo1, &QPlainTextEdit::clear);
  logSplit->setStretchFactor(0, 1);
  logSplit->setStretchFactor(1, 0);
  // The log gets 86 pixels and the upper half what the design height leaves after the bars: 466 -
  // 27 - 26 - 20 - 86 = 307. With stretch factors 1 and 0, later growth goes to the upper half.
  logSplit->setSizes({466 - 27 - 26 - 20 - 86, 86});
  v->addWidget(logSplit, 1);

  pbottom = Bar(central, "pbottom", 20, true);
  auto* bl = static_cast<QHBoxLayout*>(pbottom->layout());
  Label6 = Named(new QLabel(" CD Progress : ", pbottom), "Label6");
  pcd = Named(new TProgressBar(pbottom), "pcd");
  pcd->setMinimumWidth(151);
  pcd->setTextVisible(false);
  lSize = Named(new TAtLeast<QLabel>(QSize(112, 0), false, "Size", pbottom), "lSize");
  lSize->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lTimeLeft = Named(new QLabel(pbottom), "lTimeLeft");
  lTimeLeft->setToolTip("Estimated time left");
  bAbort = Button(pbottom, "bAbort", "Abor&t", "Abort write operation");
  // Shown only while a disc is being written. bAbortClick also reads the hidden state as the sign
  // that the write has ended.
  bAbort->hide();
  Label5 = Named(new QLabel("Buffer : ", pbottom), "Label5");
  pBuf = Named(new TProgressBar(pbottom), "pBuf");
  pBuf->setToolTip("Software buffer status");
  pBuf->setMinimumWidth(98);
  pBuf->setTextVisible(false);
  pHBuf = Named(new TProgressBar(pbottom), "pHBuf");
  pHBuf->setToolTip("Device buffer status");
  pHBuf->setMinimumWidth(50);
  pHBuf->setTextVisible(false);
  // The range stays 0 until ReadDeviceBuffer has asked the drive for the length of its buffer.
  pHBuf->SetMax(0);
  pcd->SetMax(100);
  pBuf->SetMax(100);
  for (QWidget* w : std::initializer_list<QWidget*>{Label6, pcd, lSize, lTimeLeft, bAbort}) bl->addWidget(w);
  bl->addStretch(1);
  for (QWidget* w : std::initializer_list<QWidget*>{Label5, pBuf, pHBuf}) bl->addWidget(w);
  v->addWidget(pbottom);

  // F5 copies the whole log, whichever control has the focus.
  auto* copy = new QShortcut(Qt::Key_F5, this);
  connect(copy, &QShortcut::activated, this, &TForm1::CopyLog);

  // activated is emitted for a choice made by the user, not for setCurrentIndex. Code that selects
  // a drive itself therefore has to call cbDrivesChange afterwards, as FormShow, RefreshDrives and
  // RestoreWindowState do.
  connect(cbDrives, &QComboBox::activated, this, [this] { cbDrivesChange(); });
  cbSpeed->OnDropDown = [this] { cbSpeedDropDown(); };
  connect(bCaps, &QPushButton::clicked, this, &TForm1::bCapsClick);
  connect(bAdvance, &QPushButton::clicked, this, [this] { frmSettings->exec(); });
  connect(bLoad, &QPushButton::clicked, this, &TForm1::bLoadClick);
  connect(bEject, &QPushButton::clicked, this, &TForm1::bEjectClick);
  connect(bReady, &QPushButton::clicked, this, &TForm1::bReadyClick);
  connect(bClear, &QPushButton::clicked, this, &TForm1::bClearClick);
  // stateChanged also fires when code changes the box, so a state loaded in FormShow that differs
  // from the current one is written back to the settings file once.
  connect(cPathInfo, &QCheckBox::stateChanged, this, [this] { cPathInfoClick(); });
  connect(bBurn, &QPushButton::clicked, this, &TForm1::bBurnClick);
  connect(bSaveISO, &QPushButton::clicked, this, &TForm1::bSaveISOClick);
  connect(bBurnISO, &QPushButton::clicked, this, &TForm1::bBurnISOClick);
  connect(bQErase, &QPushButton::clicked, this, &TForm1::bQEraseClick);
  connect(bCErase, &QPushButton::clicked, this, &TForm1::bCEraseClick);
  connect(bAbort, &QPushButton::clicked, this, &TForm1::bAbortClick);
  connect(bDisc, &QPushButton::clicked, this, &TForm1::bDiscClick);
  // Emitted on the GUI thread (TGuiThread::Call): the handlers run directly
  // while the worker that raised the event waits.
  connect(this, &TForm1::WriteDone, this, &TForm1::vrlbWriteDone, Qt::DirectConnection);
  connect(this, &TForm1::EraseDone, this, &TForm1::vrlbEraseDone, Qt::DirectConnection);
  connect(this, &TForm1::FinalizingTrack, this, &TForm1::vrlbFinalizingTrack, Qt::DirectConnection);
}

void TForm1::BuildBrowser(QWidget* Parent) {
  auto* l = new QVBoxLayout(Parent);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(1);
  auto* row = new QHBoxLayout;
  DriveCB = Named(new QComboBox(Parent), "DriveCB");
  // The home folder first: the browser opens there.
  QStringList places{QDir::homePath(), "/"};
  // Adds the mounted volumes after the two fixed places. Volumes that are not ready are left out,
  // and so is a mount point already in the list, such as "/".
  for (const QStorageInfo& s : QStorageInfo::mountedVolumes())
    if (s.isValid() && s.isReady() && !places.contains(s.rootPath())) places.append(s.rootPath());
  DriveCB->addItems(places);
  // A long mount path must not widen the window: the list opens wide enough.
  DriveCB->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  DriveCB->setMinimumContentsLength(12);
  auto* netPanel = Named(new TAtLeast<QWidget>(QSize(50, 0), false, Parent), "pNetwork");
  auto* nl = new QHBoxLayout(netPanel);
  nl->setContentsMargins(0, 0, 0, 0);
  bNetwork = Button(netPanel, "bNetwork", "&Network");
  nl->addWidget(bNetwork);
  row->addWidget(DriveCB, 1);
  row->addWidget(netPanel);
  l->addLayout(row);

  auto* split = Named(new QSplitter(Qt::Horizontal, Parent), "BrowserSplitter");
  // Two models are needed because a QFileSystemModel has one filter for all its views: this one
  // holds folders for the tree, FileModel holds the files of the folder selected there.
  DirModel = new QFileSystemModel(this);
  DirModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
  DirModel->setRootPath("/");
  lbDir = Named(new QTreeView(split), "lbDir");
  lbDir->setModel(DirModel);
  for (int c = 1; c < DirModel->columnCount(); ++c) lbDir->hideColumn(c);
  lbDir->setHeaderHidden(true);
  lbDir->setDragEnabled(true);
  lbDir->setDragDropMode(QAbstractItemView::DragOnly);
  lbDir->setDefaultDropAction(Qt::CopyAction);
  FileModel = new QFileSystemModel(this);
  FileModel->setFilter(QDir::Files);
  lbFiles = Named(new QListView(split), "lbFiles");
  lbFiles->setModel(FileModel);
  lbFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lbFiles->setDragEnabled(true);
  lbFiles->setDragDropMode(QAbstractItemView::DragOnly);
  lbFiles->setDefaultDropAction(Qt::CopyAction);
  split->setSizes({201, 200});
  l->addWidget(split, 1);

  // Runs for a change made by code as well as by the user. The tree's root is moved first, then
  // the place itself becomes the current folder. SetCurrentFolder blocks this signal while it
  // changes the place.
  connect(DriveCB, &QComboBox::currentTextChanged, this, [this](const QString& place) {
    lbDir->setRootIndex(DirModel->index(place));
    SetCurrentFolder(place);
  });
  // setModel gives the view a new selection model, so this connection has to come after it. Moving
  // through the tree then points the file list at the folder under the cursor.
  connect(lbDir->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& i) {
    const QString path = DirModel->filePath(i);
    FileModel->setRootPath(path);
    lbFiles->setRootIndex(FileModel->index(path));
  });
  connect(bNetwork, &QPushButton::clicked, this, &TForm1::bNetworkClick);
  lbDir->setRootIndex(DirModel->index(DriveCB->currentText()));
  SetCurrentFolder(QDir::homePath());

  // Hidden folders and files stay out of the lists until asked for.
  ShowHidden = new QAction("Show &Hidden Files", this);
  ShowHidden->setObjectName("ShowHidden");
  ShowHidden->setCheckable(true);
  connect(ShowHidden, &QAction::toggled, this, &TForm1::SetShowHidden);
  for (QAbstractItemView* v : std::initializer_list<QAbstractItemView*>{lbDir, lbFiles}) {
    v->addAction(ShowHidden);
    v->setContextMenuPolicy(Qt::ActionsContextMenu);
  }
  ImageFolder = QDir::homePath();
}

// Rebuilds both filters from their base values, so switching off needs no memory of what was
// added. Called by the menu action and by RestoreWindowState.
void TForm1::SetShowHidden(bool Show) {
  const QDir::Filters hidden = Show ? QDir::Hidden | QDir::System : QDir::Filters();
  DirModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | hidden);
  FileModel->setFilter(QDir::Files | hidden);
  // When code calls this, setChecked emits toggled and the function runs a second time. By then
  // the action already equals Show, so the nested call stops here.
  if (ShowHidden->isChecked() != Show) ShowHidden->setChecked(Show);
}

// With no folder selected in the tree, the answer is the root of the place shown.
QString TForm1::CurrentFolder() const {
  const QModelIndex i = lbDir->currentIndex();
  return i.isValid() ? DirModel->filePath(i) : DirModel->filePath(lbDir->rootIndex());
}

// Selects a folder in the browser, switching the place above the tree when another one holds it. A
// path the model has no index for changes nothing.
void TForm1::SetCurrentFolder(const QString& Path) {
  const QModelIndex i = DirModel->index(Path);
  if (!i.isValid()) return;
  // The tree shows the place (the deepest one) that holds the folder.
  int best = -1;
  for (int p = 0; p < DriveCB->count(); ++p) {
    const QString place = DriveCB->itemText(p);
    // The added slash keeps /mnt/data2 from matching the place /mnt/data. For /mnt/data/a both "/"
    // and "/mnt/data" hold the folder, and the longer one wins. "/" already ends in a slash, so it
    // does not become "//".
    const bool holds = Path == place || Path.startsWith(place.endsWith('/') ? place : place + "/");
    if (holds && (best < 0 || place.size() > DriveCB->itemText(best).size())) best = p;
  }
  if (best >= 0 && best != DriveCB->currentIndex()) {
    // Without the blocker, the change of place would run its handler and make the place itself the
    // current folder. The tree's root is therefore moved here by hand.
    const QSignalBlocker quiet(DriveCB);
    DriveCB->setCurrentIndex(best);
    lbDir->setRootIndex(DirModel->index(DriveCB->itemText(best)));
  }
  // This raises currentChanged, which points the file list at the folder. When the index is
  // already the current one no signal comes, so the two lines at the end do it directly.
  lbDir->setCurrentIndex(i);
  lbDir->scrollTo(i);
  FileModel->setRootPath(Path);
  lbFiles->setRootIndex(FileModel->index(Path));
}

// Show events come again each time the window is hidden and shown, so FShown lets the centring and
// the first set-up happen once. FormShow is queued because it talks to the drives and may open a
// message box.
void TForm1::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (FShown) return;
  FShown = true;
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  lbDir->setFocus(Qt::OtherFocusReason);
  // The first showing runs once the window is on the screen.
  QMetaObject::invokeMethod(
      this, [this] { FormShow(); }, Qt::QueuedConnection);
}

// Returning true ends the handling of the release, so the label itself does not get it.
bool TForm1::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == Label1 && Event->type() == QEvent::MouseButtonRelease) {
    Label1Click();
    return true;
  }
  return QMainWindow::eventFilter(Watched, Event);
}

// First set-up, in an order that counts: the drive layer, the drives, the settings, then the
// window state, which can select another drive and speed. The disc is looked at after that, so the
// look goes to the drive finally chosen.
void TForm1::FormShow() {
  Log(">>> " + windowTitle().toStdString());
  vrlb.InitializeASPI(false);
  // Without the drive layer the two upper bars are switched off and disc polling is not started.
  // The compilation list and the browser stay usable, which is why the window state is still
  // restored, without its drive part.
  if (!vrlb.ASPIInitialized()) {
    pTop->setEnabled(false);
    pTop2->setEnabled(false);
    QMessageBox::information(
        this, windowTitle(),
        "Error initializing ASPI Layer, Please visit support page, " + SupportPage() + " for more information");
    RestoreWindowState(false);
    return;
  }
  cbSpeedDropDown();
  if (vrlb.Devices().Count() > 0) {
    for (int i = 0; i < vrlb.Devices().Count(); ++i) cbDrives->addItem(Q(vrlb.Devices()[i]));
    cbDrives->setCurrentIndex(0);
    cbDrivesChange();
  }
  const std::string file = SettingsFilePath();
  // Filled with the current values before loading, so whatever LoadSettings leaves untouched comes
  // back unchanged when the fields are copied out again.
  TProgramSettings s;
  s.VerifyAfterWriting = VerifyAfterWriting;
  s.ArchiveOnly = ArchiveOnly;
  s.QuickSave = QuickSave;
  s.SessionNumber = SessionNumber;
  s.SavePath = SavePathState();
  s.Eject = frmSettings->cEject->isChecked();
  s.ShowFiles = frmSettings->cShowFiles->isChecked();
  s.ImportSession = frmSettings->cImportSession->isChecked();
  LoadSettings(TIniFile(file), vrlb, s);
  VerifyAfterWriting = s.VerifyAfterWriting;
  ArchiveOnly = s.ArchiveOnly;
  QuickSave = s.QuickSave;
  SessionNumber = s.SessionNumber;
  SetSavePathState(s.SavePath);
  frmSettings->cEject->setChecked(s.Eject);
  frmSettings->cShowFiles->setChecked(s.ShowFiles);
  frmSettings->cImportSession->setChecked(s.ImportSession);
  RestoreWindowState(true);
  // Taken before the polling starts, so a disc already in the drive is not logged as a new one.
  FDiscSeen = LookAtDisc();
  DiscPoll->start();
  Log(" ");
}

// True when polling and rescanning may use the burner. FWriting lasts through the read-back,
// Timer1 covers the preparation of an image before FWriting is set, and the modal test covers
// questions and dialogs that are open before a job begins.
bool TForm1::Idle() const {
  return vrlb.ASPIInitialized() && !FWriting && !vrlb.Erasing() && !Timer1->isActive() &&
         !QApplication::activeModalWidget();
}

// Takes a snapshot of the drive: whether it answers media events, whether it is ready, and the
// disc type, which is 0 when not ready. With no drive listed, the snapshot comes back without
// Known set. The logging switch is put back to what it was.
TForm1::TDiscSeen TForm1::LookAtDisc() {
  TDiscSeen seen;
  if (cbDrives->count() == 0) return seen;
  // A look that is no command of the user's: its refusals (no disc) are not logged.
  const bool debug = vrlb.DoDebug();
  vrlb.SetDoDebug(false);
  seen.Known = true;
  // Also takes any event already pending: what it told is seen here.
  uint8_t event = 0;
  uint8_t status = 0;
  seen.Events = vrlb.GetMediaEvent(event, status, kTimeoutPoll);
  // Asked a second time when the first fails: after a disc change a drive reports the change once
  // by failing a command, and answers the next one normally.
  seen.Ready = vrlb.TestUnitReady(kTimeoutPoll) || vrlb.TestUnitReady(kTimeoutPoll);
  seen.Type = seen.Ready ? vrlb.DiscType() : 0;
  vrlb.SetDoDebug(debug);
  return seen;
}

// Stores the snapshot before anything else, so the next poll compares with this disc and the
// change is told once.
void TForm1::DiscChanged(const TDiscSeen& Now) {
  FDiscSeen = Now;
  Log(Now.Ready ? ">>> DISC IN THE DRIVE: " + DiscTypeName(Now.Type) : std::string(">>> NO DISC IN THE DRIVE"));
  // The speeds are the disc's.
  cbSpeedDropDown();
}

// Notices disc changes in two ways. A drive that answers media events is asked for one event,
// which costs a single command on a quiet poll. For other drives, and when the event query fails,
// the readiness and disc type are compared with the last snapshot.
void TForm1::PollDisc() {
  if (!Idle()) return;
  if (FDiscSeen.Known && FDiscSeen.Events && cbDrives->count() > 0) {
    const bool debug = vrlb.DoDebug();
    vrlb.SetDoDebug(false);
    uint8_t event = 0;
    uint8_t status = 0;
    const bool answered = vrlb.GetMediaEvent(event, status, kTimeoutPoll);
    vrlb.SetDoDebug(debug);
    if (answered) {
      // NewMedia, MediaRemoval, MediaChanged; no change and an eject
      // request (the disc still in) leave the disc as it was.
      const bool changed = event >= 2 && event <= 4;
      // A quiet poll normally ends here. While Settling is set the disc is looked at anyway,
      // because a disc that becomes ready after spinning up need not bring an event of its own.
      if (!changed && !FDiscSeen.Settling) return;
      TDiscSeen now = LookAtDisc();
      if (!now.Known) return;
      // A status of 0x02 passes this test; 0x03 does not, nor does 0x00. FDiscSeen keeps the old
      // readiness and type meanwhile, so the change is still there to be told once the disc is
      // ready.
      if (!now.Ready && (status & 0x02) && !(status & 0x01)) {
        // A disc is in, not ready yet (spinning up): told once it is.
        FDiscSeen.Settling = true;
        return;
      }
      // The end of a wait that brought no usable disc: nothing is logged. A real change event gets
      // past this test even with the same readiness and type, since it can mean another disc of
      // the same kind.
      if (!changed && now.Ready == FDiscSeen.Ready && now.Type == FDiscSeen.Type && !now.Ready) {
        FDiscSeen = now;
        return;
      }
      DiscChanged(now);
      return;
    }
    // The drive stopped answering events: readiness and disc type below.
  }
  const TDiscSeen now = LookAtDisc();
  if (!now.Known || (FDiscSeen.Known && now.Ready == FDiscSeen.Ready && now.Type == FDiscSeen.Type)) {
    FDiscSeen = now;
    return;
  }
  // With no earlier snapshot there is nothing to compare with, so the first look is stored without
  // a log line.
  const bool first = !FDiscSeen.Known;
  if (first) {
    FDiscSeen = now;
    return;
  }
  DiscChanged(now);
}

// Rescans the drives after the system reports a device change. While a job or dialog is active it
// puts itself off by two seconds, as often as needed, because a rescan would disturb the burner in
// use.
void TForm1::RefreshDrives() {
  if (!vrlb.ASPIInitialized()) return;
  if (!Idle()) {
    // Not under a running job or an open dialog: again a little later.
    QTimer::singleShot(2000, this, &TForm1::RefreshDrives);
    return;
  }
  QStringList before;
  for (int i = 0; i < cbDrives->count(); ++i) before << cbDrives->itemText(i);
  const QString chosen = cbDrives->currentText();
  // A rescan the user did not ask for: its own lines (the layer, the
  // adapters) stay out of the log; what changed is logged below.
  vrlb.SetDebugWindow(nullptr);
  const bool debug = vrlb.DoDebug();
  vrlb.SetDoDebug(false);
  vrlb.ScanDevices();
  vrlb.SetDoDebug(debug);
  vrlb.SetDebugWindow(FLog.get());
  QStringList after;
  for (int i = 0; i < vrlb.Devices().Count(); ++i) after << Q(vrlb.Devices()[i]);
  // Compares the names and their order. An unchanged list leaves the combo box, the speeds and the
  // disc snapshot as they are; only the chosen drive is named to the burner again after its scan.
  if (after == before) {
    if (!chosen.isEmpty()) vrlb.SetDeviceID(chosen.toStdString());
    return;
  }
  for (const QString& d : after)
    if (!before.contains(d)) Log(">>> DRIVE ADDED: " + d.toStdString());
  for (const QString& d : before)
    if (!after.contains(d)) Log(">>> DRIVE REMOVED: " + d.toStdString());
  {
    const QSignalBlocker quiet(cbDrives);
    cbDrives->clear();
    cbDrives->addItems(after);
  }
  if (after.isEmpty()) {
    FDiscSeen = {};
    cbSpeedDropDown();
    return;
  }
  // The chosen drive is looked up by name, since its position may have moved: with A and B before,
  // B chosen and A unplugged, B is found at 0 and stays chosen. If it is gone, indexOf gives -1
  // and the first drive is taken.
  const auto keep = static_cast<int>(after.indexOf(chosen));
  cbDrives->setCurrentIndex(keep >= 0 ? keep : 0);
  cbDrivesChange();
  if (keep < 0) {
    // The old snapshot belonged to the drive that went away. Taking a new one here keeps the next
    // poll from reporting the other drive's disc as a change.
    FDiscSeen = LookAtDisc();
    cbSpeedDropDown();
  }
}

// Puts back what WindowState saved. Each value is checked on its own, so an absent or outdated one
// leaves that part of the window as built. With Drives false it stops before the drive and speed.
void TForm1::RestoreWindowState(bool Drives) {
  const std::string file = SettingsFilePath();
  if (file.empty()) return;
  const TWindowState w = LoadWindowState(TIniFile(file));
  if (!w.Geometry.empty()) restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(w.Geometry)));
  // The comma can separate the states because base64 text never contains one. The loop below ends
  // at the shorter of the two lists, so a file with fewer or more states does no harm.
  const QStringList splits = Q(w.Splitters).split(',', Qt::SkipEmptyParts);
  const QList<QSplitter*> splitters = findChildren<QSplitter*>();
  for (int i = 0; i < splits.size() && i < splitters.size(); ++i)
    splitters[i]->restoreState(QByteArray::fromBase64(splits[i].toLatin1()));
  SetShowHidden(w.ShowHidden);
  // A folder deleted or unmounted since the last run is skipped, and the browser stays where
  // BuildBrowser put it.
  if (!w.BrowserFolder.empty() && QFileInfo(Q(w.BrowserFolder)).isDir()) SetCurrentFolder(Q(w.BrowserFolder));
  if (!w.ImageFolder.empty() && QFileInfo(Q(w.ImageFolder)).isDir()) {
    ImageFolder = Q(w.ImageFolder);
    vrlb.SetISOFileName(QDir(ImageFolder).filePath("abc.iso").toStdString());
  }
  if (!Drives) return;
  // findText gives -1 when the drive of the last run is not connected; the first drive then stays
  // selected.
  const int drive = cbDrives->findText(Q(w.Drive));
  if (drive >= 0 && drive != cbDrives->currentIndex()) {
    cbDrives->setCurrentIndex(drive);
    cbDrivesChange();
  }
  // An empty text or "Max" keeps the selection FormShow has already made. For others the list is
  // built anew, because the speeds depend on the drive just selected, and a speed it no longer
  // offers is ignored.
  if (!w.Speed.empty() && w.Speed != "Max") {
    // The list of this drive's speeds, to find the one chosen last time.
    cbSpeedDropDown();
    const int speed = cbSpeed->findText(Q(w.Speed));
    if (speed >= 0) cbSpeed->setCurrentIndex(speed);
  }
}

// The counterpart of RestoreWindowState: the splitters have to be collected in the same order here
// as they are given back there.
TWindowState TForm1::WindowState() const {
  TWindowState w;
  w.Geometry = saveGeometry().toBase64().toStdString();
  QStringList splits;
  for (const QSplitter* split : findChildren<QSplitter*>())
    splits << QString::fromLatin1(split->saveState().toBase64());
  w.Splitters = splits.join(',').toStdString();
  w.Drive = cbDrives->currentText().toStdString();
  w.Speed = cbSpeed->currentText().toStdString();
  w.BrowserFolder = CurrentFolder().toStdString();
  w.ImageFolder = ImageFolder.toStdString();
  w.ShowHidden = ShowHidden->isChecked();
  return w;
}

// A settings file that cannot be written is logged and does not keep the window open.
void TForm1::closeEvent(QCloseEvent* e) {
  const std::string file = SettingsFilePath();
  if (!file.empty()) {
    try {
      TIniFile ini(file);
      SaveWindowState(ini, WindowState());
    } catch (const EFileError& error) {
      Log(std::string(">>> ") + error.what());
    }
  }
  QMainWindow::closeEvent(e);
}

// Tells the burner which drive is chosen and brings the label and the Burn button in line with it.
// The speed list is not rebuilt here; callers that need it call cbSpeedDropDown.
void TForm1::cbDrivesChange() {
  vrlb.SetDeviceID(cbDrives->currentText().toStdString());
  cbDrives->setToolTip(cbDrives->currentText());
  cbDrives->setAccessibleDescription(cbDrives->currentText());
  const char letter = vrlb.GetDriveLetter();
  lDrive->setText(letter ? QString("Drive %1:").arg(QChar(letter)) : QString("  Drive :"));
  const TDeviceCapabilities caps = vrlb.Capabilities();
  // Set on the button itself, while EnableWriteControls switches the whole bar. Qt does not enable
  // a child that was disabled on its own, so Burn stays off for a read-only drive when the bar
  // comes back.
  bBurn->setEnabled(caps.Contains(dcWriteCDR) || caps.Contains(dcWriteDVDR) || caps.Contains(dcWriteDVDRAM));
}

void TForm1::cbSpeedDropDown() {
  // Read before clear(), which resets the index to -1. KeptSelection turns the old position and
  // the new count into the row to select.
  const int old = cbSpeed->currentIndex();
  cbSpeed->clear();
  // The text in the disc's multiples, the WriteSpeed it stands for beside it.
  for (const TSpeedEntry& e : BuildSpeedEntries(vrlb)) cbSpeed->addItem(Q(e.Text), QVariant(e.Speed));
  cbSpeed->setCurrentIndex(KeptSelection(old, cbSpeed->count()));
}

// Takes the speed stored beside the entry. The text is interpreted only when the current entry
// carries no stored value or nothing is selected.
uint16_t TForm1::ChosenSpeed() const {
  const QVariant kept = cbSpeed->currentData();
  if (kept.isValid()) return static_cast<uint16_t>(kept.toUInt());
  return SpeedFromText(cbSpeed->currentText().toStdString());
}

// Draws the progress of the running job. Besides the timer, vrlbWriteDone calls it once after
// stopping the timer, to show the final figures.
void TForm1::Timer1Timer() {
  if (vrlb.Erasing()) {
    // An erase is measured in percent, so the bar's range becomes 100 and the launcher gets a
    // fraction: 45 percent is passed on as 0.45.
    const int32_t progress = vrlb.EraseProgress();
    pcd->SetMax(100);
    pcd->SetPosition(progress);
    // Not the sizes of the last write: the erase's own figure.
    lSize->setText(QString("%1 %").arg(progress));
    lTimeLeft->setText(Q(TimeLeftText(FTimeLeft.Update(GetTickCount64(), progress, 100))));
    ShowLauncherProgress(progress / 100.0, true);
    return;
  }
  const int64_t written = vrlb.BytesWritten();
  // False in the last call from vrlbWriteDone: the sizes and bars are still updated, but the time
  // estimate and the launcher are left alone because the job is over.
  if (Timer1->isActive()) {
    const double total = static_cast<double>(vrlb.GetImageSize()) * 2048;
    lTimeLeft->setText(Q(TimeLeftText(FTimeLeft.Update(GetTickCount64(), static_cast<double>(written), total))));
    ShowLauncherProgress(total > 0 ? static_cast<double>(written) / total : 0.0, true);
  }
  lSize->setText(Q(FormatMegabytes(written) + "/" + FormatMegabytes(vrlb.GetImageSize() * 2048) + " MB"));
  pBuf->SetPosition(vrlb.BufferProgress());
  // The bar counts sectors of 2048 bytes, the unit its maximum was set in: 10,485,760 bytes
  // written put it at 5120.
  pcd->SetPosition(static_cast<int>(written / 2048));
  const uint32_t size = vrlb.DeviceBufferSize(), free = vrlb.DeviceFreeBufferSize();
  // Shows the filled part: 2000 with 500 free gives 1500. Both numbers are unsigned, so 500 with
  // 600 free would wrap to 4294967196; such a reading is skipped and the bar keeps its last
  // position.
  if (size >= free) pHBuf->SetPosition(static_cast<int>(size - free));
}

void TForm1::bLoadClick() {
  if (vrlb.LoadMedium(false)) Log(">>> LOAD MEDIUM COMMAND DONE.");
}

void TForm1::bEjectClick() {
  vrlb.FlushCache(300000, false);
  vrlb.LockMedium(true);
  Log(vrlb.LoadMedium(true) ? ">>> EJECT MEDIUM COMMAND DONE." : ">>> EJECT MEDIUM COMMAND FAILED.");
}

void TForm1::bReadyClick() { Log(vrlb.TestUnitReady(5000) ? ">>> DRIVE IS READY" : ">>> DRIVE IS NOT READY "); }

void TForm1::bNetworkClick() {
  bool ok = false;
  const QString path = QInputDialog::getText(
      this, "Network Path",
      "Enter the complete path of a mounted network folder (for example /mnt/share, or a gvfs mount under "
      "/run/user/<uid>/gvfs)",
      QLineEdit::Normal, QString(), &ok);
  if (ok) SetCurrentFolder(path);
}

void TForm1::bCapsClick() {
  auto* dlg = new TForm2(this);
  // A DVD+R/RW or BD: the fastest of the write speeds the drive lists for the
  // disc (the page's 16-bit kB/s cannot hold a fast BD, and a drive's page
  // may give its fastest for any disc); other discs, or none: the page's. As
  // the drives and info commands show it.
  const uint8_t type = vrlb.DiscType();
  dlg->Fill(vrlb, SpeedFamilyOf(type), vrlb.MediumMaxWriteSpeed());
  dlg->exec();
  // The dialog is a child of the window and would otherwise stay in memory until the window
  // closes, one more for each click.
  dlg->deleteLater();
}

// Tries the installed documentation, then the copy in the source tree, and says so when neither
// exists. Only after that is the desktop asked to open it, so a missing file and a missing viewer
// give different messages.
void TForm1::Label1Click() {
  QUrl url(MakerAddress());
  // A program run from its build tree has its documentation in the sources.
  if (url.isLocalFile() && !QFileInfo::exists(url.toLocalFile()) && QFileInfo::exists(VRLB_SOURCE_DIR "/README.md"))
    url = QUrl::fromLocalFile(VRLB_SOURCE_DIR "/README.md");
  if (url.isLocalFile() && !QFileInfo::exists(url.toLocalFile())) {
    Log(">>> THE DOCUMENTATION IS NOT INSTALLED: " + url.toLocalFile().toStdString());
    QMessageBox::information(this, windowTitle(), "The documentation is not installed: " + url.toLocalFile());
    return;
  }
  Log(">>> OPENING " + url.toString().toStdString());
  if (!QDesktopServices::openUrl(url)) {
    Log(">>> NO PROGRAM OPENS " + url.toString().toStdString());
    QMessageBox::information(
        this, windowTitle(),
        "No program is set up on this desktop to open " + url.toString() + "\n(see xdg-mime and xdg-open)");
  }
}

void TForm1::ApplyPaletteColours() {
  // The link in the palette's link colour; Abort red, lighter on a dark window.
  const QPalette p = palette();
  Label1->setStyleSheet(QString("color: %1; text-decoration: underline;").arg(p.color(QPalette::Link).name()));
  // Lightness runs from 0 to 255, so 128 splits it in the middle: a button colour of #303030 has
  // 48 and counts as dark.
  const bool dark = p.color(QPalette::Button).lightness() < 128;
  bAbort->setStyleSheet(QString("color: %1;").arg(dark ? "#ff7070" : "#c00000"));
}

void TForm1::changeEvent(QEvent* e) {
  QMainWindow::changeEvent(e);
  // A palette change can arrive before BuildWindow has made the label; the test of Label1 skips it
  // then.
  if (e->type() == QEvent::PaletteChange && Label1) ApplyPaletteColours();
}

void TForm1::CopyLog() {
  Memo1->selectAll();
  QApplication::clipboard()->setText(Memo1->toPlainText());
}

// ---- compilation list ----

void TForm1::AddRow(const TCompilationRow& Row) {
  // Giving the list as parent appends the row at its end. The row itself is the stored data: the
  // check box in column 0 tells whether subfolders are taken along, column 1 holds the path, and
  // Rows() reads both back.
  auto* item = new QTreeWidgetItem(clBox);
  item->setFlags((item->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable);
  item->setCheckState(0, Row.Recursive ? Qt::Checked : Qt::Unchecked);
  item->setText(1, Q(Row.Path));
  item->setText(2, Q(FormatSize(vrlb.GetDirSize(Row.Path))));
  item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
}

std::vector<TCompilationRow> TForm1::Rows() const {
  std::vector<TCompilationRow> rows;
  for (int i = 0; i < clBox->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = clBox->topLevelItem(i);
    rows.push_back({item->text(1).toStdString(), item->checkState(0) == Qt::Checked});
  }
  return rows;
}

// Adds what was dragged from the program's own browser. The source widget decides: the tree gives
// its current folder, the file list its selected files, and another source adds nothing.
void TForm1::clBoxDragDrop(QObject* Source) {
  if (RefusedWhileWriting()) return;
  if (Source == lbDir) {
    AddRow(RowForFolder(DirModel->filePath(lbDir->currentIndex()).toStdString()));
  } else if (Source == lbFiles) {
    // selectedIndexes follows no fixed order, so the files are sorted by row and join the
    // compilation in the order the user sees.
    QModelIndexList selected;
    for (const QModelIndex& i : lbFiles->selectionModel()->selectedIndexes())
      if (i.column() == 0) selected.append(i);
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString folder = CurrentFolder();
    // For the root folder the path is "/", which becomes empty here, so a file a ends up as /a and
    // not //a. Other folders normally have no slash at the end.
    if (folder.endsWith('/')) folder.chop(1);
    for (const QModelIndex& i : selected) AddRow({(folder + "/" + FileModel->fileName(i)).toStdString(), false});
  }
}

void TForm1::ExplorerDragDropDropped(QObject*, int32_t ItemsCount) {
  if (RefusedWhileWriting()) return;
  for (int32_t i = 0; i < ItemsCount; ++i) AddRow(RowForDroppedPath(ExplorerDragDrop->Items()[i].toStdString()));
}

void TForm1::Remove1Click() {
  if (RefusedWhileWriting()) return;
  const auto selected = clBox->selectedItems();
  // Deleting the item also takes it out of the list. The list allows one selected row, so the
  // first is the only one.
  if (!selected.isEmpty()) delete selected.first();
}

void TForm1::bClearClick() {
  // The running write reads the compilation Clear would empty.
  if (RefusedWhileWriting()) return;
  clBox->clear();
  vrlb.ClearAll(65535, 8191);
}

// Translates the three states of the box. SetSavePathState is its inverse, and a new TSavePath
// value would have to be added to both.
TSavePath TForm1::SavePathState() const {
  switch (cPathInfo->checkState()) {
    case Qt::Checked: return TSavePath::Checked;
    case Qt::PartiallyChecked: return TSavePath::Grayed;
    case Qt::Unchecked: break;
  }
  return TSavePath::Unchecked;
}

void TForm1::SetSavePathState(TSavePath State) {
  cPathInfo->setCheckState(State == TSavePath::Checked  ? Qt::Checked
                           : State == TSavePath::Grayed ? Qt::PartiallyChecked
                                                        : Qt::Unchecked);
}

// Saved at once, not when the window closes. With no settings file path nothing is stored, and a
// write error ends up in the log without a message box.
void TForm1::cPathInfoClick() {
  const std::string file = SettingsFilePath();
  if (file.empty()) return;
  try {
    TIniFile(file).WriteString(kSettingsSection, "SavePath", SavePathText(SavePathState()));
  } catch (const EFileError& e) {
    Log(std::string(">>> ") + e.what());
  }
}

// Passes the listed rows and the current options to the function that fills the burner. The
// planning callers do not rely on the result; they count the burner's folders and files instead.
bool TForm1::BuildCompilation() {
  const std::vector<TCompilationRow> rows = Rows();
  // The qualifier names the namespace although a member is also called vrlb: before "::" the
  // language looks only for namespaces and types. Without it the call would find this member
  // function.
  const bool added = vrlb::BuildCompilation(vrlb, rows, {SavePathState(), ArchiveOnly, SessionNumber});
  if (rows.empty()) QMessageBox::information(this, windowTitle(), "Atleast one file/directory should be selected");
  return added;
}

// ---- burn, image and erase commands ----

namespace {

// Takes 64 bits so that the product in bytes does not overflow: 5120 sectors are 10,485,760 bytes.
QString MegabytesOf(int64_t Sectors) { return Q(FormatMegabytes(Sectors * 2048)); }

}  // namespace

// The list and its Clear button are left enabled, since their handlers ask RefusedWhileWriting.
// The status bar is not touched either, so Abort stays usable during a write.
void TForm1::EnableWriteControls(bool Enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{pTop, pTop2, bSaveISO, bBurnISO, DriveCB}) w->setEnabled(Enabled);
}

// The bar takes an int, so a length above INT32_MAX is cut to that. When the drive does not
// answer, the range stays as it was.
void TForm1::ReadDeviceBuffer() {
  uint32_t length = 0, free = 0;
  if (vrlb.ReadBufferCapacity(length, free)) pHBuf->SetMax(static_cast<int>(std::min<uint32_t>(length, INT32_MAX)));
}

// Runs a step that may throw, and turns a std::exception into a log line and a message box.
// Callers only test the result; false means the user has already been told.
bool TForm1::Attempt(const std::function<void()>& Step) {
  try {
    Step();
    return true;
  } catch (const std::exception& e) {
    // Planning switches the drive log off while it runs and leaves it off when it throws.
    vrlb.SetDoDebug(true);
    Refuse(e.what());
  }
  return false;
}

void TForm1::Refuse(const std::string& Text) {
  Log(">>> " + Text);
  QMessageBox::information(this, windowTitle(), Q(Text));
}

// FWriting stays set through the read-back after a write, so the list is held until that has ended
// too. Callers return without doing anything when this is true.
bool TForm1::RefusedWhileWriting() {
  if (!FWriting) return false;
  Log(">>> A WRITE IS RUNNING; THE COMPILATION LIST STAYS AS IT IS UNTIL IT ENDS");
  return true;
}

// Checks the state of the disc first and the room on it second, so a closed disc is reported as
// such and not as full. Either refusal is shown to the user here; the caller only has to stop.
bool TForm1::DiscTakes(int64_t Sectors, bool Image) {
  const TDiscState disc = ReadDiscState(vrlb);
  if (Image ? !disc.TakesImage() : !disc.TakesSession()) {
    Refuse("The disc is " + DiscStatusText(disc.Status) + ": " +
           (Image ? "an image is written from its first sector, which is already written"
                  : "no session can be added to it"));
    return false;
  }
  const TFit fit = CheckFit(vrlb, Sectors);
  if (fit.Fits()) return true;
  Refuse(FitRefusal(Image ? "The image" : "The compilation", fit));
  return false;
}

// Plans the compilation, lets the user look at it, checks that it fits and asks before starting.
// Up to the start each way out leaves the controls enabled and FWriting false. The job ends in
// vrlbWriteDone.
void TForm1::bBurnClick() {
  ReadDeviceBuffer();
  if (cbSpeed->currentIndex() < 0 && cbSpeed->count() > 0) cbSpeed->setCurrentIndex(0);
  vrlb.SetWriteSpeed(ChosenSpeed());
  QCoreApplication::processEvents();
  bool empty = false;
  const bool planned = Attempt([&] {
    // The burner may still hold an earlier plan, for instance from an attempt answered with No;
    // without this the same files would be added again.
    vrlb.ClearAll(65535, 8191);
    BuildCompilation();
    Log(">>> ADD FILES/DIRS TO CD DONE.");
    QCoreApplication::processEvents();
    // The return below leaves only the lambda, with Attempt reporting success. The outer code
    // therefore tests empty as well before it goes on.
    empty = vrlb.GetDirsCount() == 0 && vrlb.GetFilesCount() == 0;
    if (empty) return;
    // Shown before Prepare, so entries the user deletes in the dialog are no longer there when the
    // layout is planned.
    if (frmSettings->cShowFiles->isChecked()) {
      auto* layout = new TfrmDiscLayout(vrlb, this);
      layout->exec();
    }
    vrlb.Prepare(false, nullptr);
  });
  if (!planned || empty) return;
  // A write that cannot go onto the disc would spoil a write-once disc at its end.
  if (!DiscTakes(vrlb.GetImageSize(), false)) return;
  // In sectors, matching the position Timer1Timer sets.
  pcd->SetMax(static_cast<int>(vrlb.GetImageSize()));
  QMessageBox box(QMessageBox::Question, "Want to Burn the CD ?",
                  "Start Writing " + MegabytesOf(vrlb.GetImageSize()) + " MB", QMessageBox::Yes | QMessageBox::No,
                  this);
  box.setDefaultButton(QMessageBox::Yes);
  if (box.exec() != QMessageBox::Yes) {
    Timer1->stop();
    return;
  }
  // The read-back checks the new session against the checksums it records,
  // else compares the files it adds with their sources (the plan knows them).
  FVerify = VerifyAfterWriting && !vrlb.TestWrite();
  FVerifyRecorded = FVerify && vrlb.RecordChecksums();
  // Has to be collected now: vrlbWriteDone clears the burner's plan before the read-back starts,
  // and the list of new files could not be made from it any more.
  FVerifyFiles = FVerify && !FVerifyRecorded ? NewFiles(vrlb) : TVerifyFiles{};
  FVerifyImage.clear();
  bAbort->show();
  StartProgress(TJob::Burn);
  // Looked up before the write starts, so that bAbortClick need not question a drive that is busy
  // writing.
  FAbortSpoilsDisc = !vrlb.MediumRules().Rewritable;
  Log(">>> STARTING BURNCD ON " + vrlb.DeviceID());
  EnableWriteControls(false);
  // Set before the start, since the end of the write may be reported soon after and its handler
  // resets the flag.
  FWriting = true;
  vrlb.BurnCD();
}

// Asks for a file name, plans the compilation and writes it to that file. No disc is involved, so
// there is neither a fit check nor a read-back.
void TForm1::bSaveISOClick() {
  QString name = Q(vrlb.ISOFileName());
  if (!TPathInput::GetPath(this, "Build ISO", "Enter ISO File Name to build", "ISO Images (*.iso);;All Files (*)",
                           name))
    return;
  // "Burn .ISO" opens here next time.
  if (const QFileInfo built(name); built.absoluteDir().exists()) ImageFolder = built.absolutePath();
  StartProgress(TJob::BuildImage);
  FImagePath = name;
  bool empty = false;
  if (!Attempt([&] {
        vrlb.ClearAll(65535, 8191);
        BuildCompilation();
        empty = vrlb.GetDirsCount() == 0 && vrlb.GetFilesCount() == 0;
      })) {
    Timer1->stop();
    return;
  }
  if (empty) return;
  Log(">>> ADD FILES/DIRS TO .ISO DONE.");
  QCoreApplication::processEvents();
  Log(">>> START BUILDING .ISO FILE");
  EnableWriteControls(false);
  if (!Attempt([&] { vrlb.Prepare(true, nullptr); })) {
    // Refused before anything was written: the window is idle again.
    Timer1->stop();
    EnableWriteControls(true);
    return;
  }
  pcd->SetMax(static_cast<int>(vrlb.GetImageSize()));
  lSize->setText(MegabytesOf(vrlb.GetImageSize()) + " MB");
  // Clears a request that a burn may have left, since vrlbWriteDone would otherwise start reading
  // a disc back after an image build.
  FVerify = false;
  FWriting = true;
  // The quick form writes on this thread and raises no completion event; the
  // other ends with one, unless it throws before it started.
  QString error;
  try {
    vrlb.SaveToISOFile(name.toStdString(), QuickSave);
  } catch (const std::exception& e) {
    error = e.what();
    // vrlbWriteDone takes an empty text as success, so an exception without a message needs some
    // text to count as a failure.
    if (error.isEmpty()) error = "ERROR";
  }
  // Ends the job by hand when no event will: after a quick build, or after a failed start. A
  // threaded build that started normally is left to its completion event, so the end is handled
  // once.
  if (QuickSave || !error.isEmpty()) vrlbWriteDone(error);
}

void TForm1::bBurnISOClick() {
  const QString file = QFileDialog::getOpenFileName(this, {}, ImageFolder, "ISO Images (*.iso);;All Files (*)");
  if (file.isEmpty()) return;
  // An image larger than the disc's room would fail only at its end.
  const int64_t size = QFileInfo(file).size();
  // Rounds up to whole sectors: 2048 bytes need 1, 2049 need 2. A path that is not a regular file
  // skips this check and goes on to BurnISOImage.
  if (QFileInfo(file).isFile() && !DiscTakes((size + 2047) / 2048, true)) return;
  ReadDeviceBuffer();
  FAbortSpoilsDisc = !vrlb.MediumRules().Rewritable;
  bAbort->show();
  StartProgress(TJob::BurnImage);
  FImagePath = file;
  Log(">>> STARTING BURN .ISO IMAGE ON " + vrlb.DeviceID());
  EnableWriteControls(false);
  FVerify = VerifyAfterWriting && !vrlb.TestWrite();
  // An image is read back as a whole against its file, so the recorded checksums and the list of
  // files play no part. VerifyWrite recognises this case by FVerifyImage not being empty.
  FVerifyRecorded = false;
  FVerifyFiles.clear();
  FVerifyImage = file.toStdString();
  FWriting = true;
  vrlb.BurnISOImage(file.toStdString());
  pcd->SetMax(static_cast<int>(vrlb.GetImageSize()));
}

// Shared by both erase buttons, which pass 1 for quick and 0 for complete. No is the default
// button, so pressing Enter does not wipe the disc. The erase runs on and ends in vrlbEraseDone;
// FWriting is not used, as Idle() asks Erasing() instead.
void TForm1::Erase(const QString& Caption, uint8_t BlankType) {
  QMessageBox box(QMessageBox::Warning, Caption, "All Data on the CD will be lost", QMessageBox::Yes | QMessageBox::No,
                  this);
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  StartProgress(TJob::Erase);
  lSize->setText("0 %");
  vrlb.SetWriteSpeed(ChosenSpeed());
  vrlb.EraseDisc(BlankType);
}

void TForm1::bQEraseClick() {
  // Quick erase also accepts a disc that is not reported as erasable when its medium is written by
  // random access. The complete erase below makes no such exception.
  if (!vrlb.Erasable() && vrlb.MediumRules().Strategy != TWriteStrategy::RandomAccess) {
    QMessageBox::information(this, windowTitle(), "Disc is not Erasable");
    return;
  }
  Erase("Want to Quick Erase the Disc ?", 1);
}

void TForm1::bCEraseClick() {
  if (!vrlb.Erasable()) {
    QMessageBox::information(this, windowTitle(), "Disc is not Erasable");
    return;
  }
  Erase("Want to Complete Erase the Disc ? (may take 10-70 mins)", 0);
}

void TForm1::bAbortClick() {
  // A rewritable disc is aborted without asking. The question runs its own event loop, in which
  // the write can end and vrlbWriteDone can hide the button.
  if (FAbortSpoilsDisc) {
    QMessageBox box(QMessageBox::Warning, "Abort write operation",
                    "The disc in the drive can be written only once: an aborted write leaves it unusable.\n"
                    "Abort the write?",
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    // The write may have ended while the question was open; an abort then
    // would reach the next one.
    if (bAbort->isHidden()) return;
  }
  // This only asks the burner to stop; the job ends later through vrlbWriteDone. Hiding the button
  // prevents a second request meanwhile.
  vrlb.Abort();
  bAbort->hide();
}

// The estimate is reset before the timer starts, so its first tick does not build on the figures
// of the previous job.
void TForm1::StartProgress(TJob Job) {
  FJob = Job;
  FTimeLeft.Reset();
  lTimeLeft->clear();
  ShowLauncherProgress(0, true);
  Timer1->start();
}

// Picks the wording from FJob and takes an empty Error as success. On failure the body is the
// error text; on success it names the drive or the image file.
void TForm1::NotifyEnd(const QString& Error) {
  const bool failed = !Error.isEmpty();
  QString summary, body = Error;
  switch (FJob) {
    case TJob::Burn:
      summary = failed ? "Disc write failed" : "Disc written";
      if (!failed) body = Q(vrlb.DeviceID());
      break;
    case TJob::BurnImage:
      summary = failed ? "Image write failed" : "Image written to the disc";
      if (!failed) body = FImagePath;
      break;
    case TJob::BuildImage:
      summary = failed ? "Image build failed" : "Image built";
      if (!failed) body = FImagePath + " (" + MegabytesOf(vrlb.GetImageSize()) + " MB)";
      break;
    case TJob::Erase:
      summary = failed ? "Erase failed" : "Disc erased";
      if (!failed) body = Q(vrlb.DeviceID());
      break;
    case TJob::None: return;
  }
  // Cleared so that a second call for the same job returns above without another notification.
  FJob = TJob::None;
  NotifyDesktop(summary, body, failed);
}

void TForm1::FocusList() {
  // Not out of a dialog the user works in.
  if (!QApplication::activeModalWidget()) clBox->setFocus(Qt::OtherFocusReason);
}

// Ends a write or an image build, whether reported by the worker or called directly by
// bSaveISOClick. Everything that needs the plan, such as the image size and the archive bits,
// comes before ClearAll.
void TForm1::vrlbWriteDone(const QString& Error) {
  Timer1->stop();
  EnableWriteControls(true);
  // One last refresh with the timer already stopped, so that the final byte count is shown and the
  // time estimate is not updated again.
  Timer1Timer();
  lTimeLeft->clear();
  ShowLauncherProgress(0, false);
  if (FJob == TJob::BuildImage && Error.isEmpty()) {
    // A quick build writes on this thread and counts no bytes as it goes:
    // the whole image is what was written.
    const QString size = MegabytesOf(vrlb.GetImageSize());
    lSize->setText(size + "/" + size + " MB");
    pcd->SetPosition(pcd->Max());
  }
  // The read-back waits for the writer to let go of the drive: it runs once
  // this handler has returned, and ejects and ends the operation itself.
  const bool verify = FVerify && Error.isEmpty();
  FVerify = false;
  if (!Error.isEmpty()) {
    Log(">>> WRITE/BURNCD PROCESS DONE WITH ERROR");
    Log(">>> " + Error.toStdString());
  } else {
    Log(">>> WRITE/BURNCD PROCESS DONE");
    if (ArchiveOnly) vrlb.ResetFilesArchiveBit();
    // With a read-back ahead the disc has to stay in the drive; the verifying functions eject it
    // after a good result.
    if (frmSettings->cEject->isChecked() && !verify) vrlb.LoadMedium(true);
  }
  vrlb.ClearAll(65535, 8191);
  QApplication::beep();
  bAbort->hide();
  if (verify) {
    // Queued because the worker is still blocked in the call that led here, and VerifyWrite waits
    // for it to finish. FWriting stays true on this path, which keeps polling and list changes out
    // until the read-back is over.
    QMetaObject::invokeMethod(
        this, [this] { VerifyWrite(); }, Qt::QueuedConnection);
    return;
  }
  NotifyEnd(Error);
  FWriting = false;
  FocusList();
  Log(" ");
}

// Waits until the writer has ended, still serving its calls, then reads the disc back in one of
// three ways: by recorded checksums, against the image file, or file by file against the sources.
void TForm1::VerifyWrite() {
  while (!vrlb.WaitForWrite(10)) Gui->RunPending();
  if (FVerifyRecorded) {
    VerifyRecordedSession();
    return;
  }
  TVerifyResult result;
  const bool image = !FVerifyImage.empty();
  Log(image ? ">>> VERIFYING THE IMAGE " + FVerifyImage
            : ">>> VERIFYING " + std::to_string(FVerifyFiles.size()) + " FILES");
  const bool done = Attempt([&] {
    result =
        image ? VerifyImage(vrlb, FVerifyImage, QFileInfo(Q(FVerifyImage)).size()) : VerifySession(vrlb, FVerifyFiles);
  });
  vrlb.ClearAll(65535, 8191);
  FVerifyFiles.clear();
  FVerifyImage.clear();
  // If the read-back threw, Attempt has already shown the reason and result holds nothing useful,
  // so it is neither logged nor judged.
  if (done) {
    for (const TVerifyProblem& p : result.Problems) Log(">>> VERIFY: " + p.Name + ": " + p.Problem);
    if (result.Ok()) {
      Log(image ? ">>> VERIFIED: EVERY SECTOR READS BACK AS THE FILE"
                : ">>> VERIFIED: EVERY FILE READS BACK AS ITS SOURCE");
      if (frmSettings->cEject->isChecked()) vrlb.LoadMedium(true);
    } else {
      Log(">>> VERIFY FAILED: " + result.Summary());
      QString text = "Verify after writing: " + Q(result.Summary());
      // The message box lists at most ten problems to stay readable; the log has them all.
      for (size_t i = 0; i < result.Problems.size() && i < 10; ++i)
        text += "\n" + Q(result.Problems[i].Name + ": " + result.Problems[i].Problem);
      QMessageBox::warning(this, windowTitle(), text);
    }
  }
  NotifyEnd(!done         ? QString("The read-back could not be made")
            : result.Ok() ? QString()
                          : "Verify after writing: " + Q(result.Summary()));
  FWriting = false;
  FocusList();
  Log(" ");
}

// Checks the new session against the checksums written with it, so the source files are not
// needed. The work runs on the GUI thread, and the progress callback keeps the window painted.
void TForm1::VerifyRecordedSession() {
  FVerifyRecorded = false;
  Log(">>> VERIFYING THE NEW SESSION FROM ITS RECORDED CHECKSUMS");
  // Progress in the status line: the sectors read of all to read.
  uint64_t shown = 0;
  TVerifyReport report;
  const bool done = Attempt([&] {
    // The new session is the last one on the disc, so the count of sessions is also its number:
    // with three on the disc, session 3 is read.
    report = VerifyRecorded(vrlb, {vrlb.SessionsOnDisc()}, [&](uint64_t Done, uint64_t Total) {
      // Updates the display at most once per 256 sectors, which is 512 KiB: with 256 shown last,
      // 300 is skipped and 512 is drawn. The last call always passes, so the bar reaches its end.
      if (Done - shown < 256 && Done != Total) return;
      shown = Done;
      pcd->SetMax(static_cast<int>(std::min<uint64_t>(Total, INT32_MAX)));
      pcd->SetPosition(static_cast<int>(std::min<uint64_t>(Done, INT32_MAX)));
      lSize->setText(Q("Verifying " + FormatMegabytes(static_cast<int64_t>(Done) * 2048) + "/" +
                       FormatMegabytes(static_cast<int64_t>(Total) * 2048) + " MB"));
      // Lets the window repaint but holds back keys and clicks, so that no command can start in
      // the middle of the read.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });
  });
  vrlb.ClearAll(65535, 8191);
  if (done) {
    for (const std::string& line : ReportLines(report)) Log(">>> VERIFY: " + line);
    if (report.ExitCode() == 0) {
      if (frmSettings->cEject->isChecked()) vrlb.LoadMedium(true);
      QMessageBox::information(this, windowTitle(), "Verify after writing: " + Q(report.Summary()));
    } else {
      QString text = "Verify after writing: " + Q(report.Summary());
      // Counts over all sessions together, so the box shows ten findings in total and not ten per
      // session.
      int shownLines = 0;
      for (const TSessionVerify& s : report.Sessions)
        for (const TVerifyFinding& f : s.Findings)
          if (shownLines++ < 10) text += "\n" + Q(f.Text);
      QMessageBox::warning(this, windowTitle(), text);
    }
  }
  FWriting = false;
  Log(" ");
}

// Ends an erase. Stopping the timer is what lets Idle() become true again once the burner has
// finished too. The disc is ejected only after a success, and the bar goes back to 0 for the next
// job.
void TForm1::vrlbEraseDone(bool WithError) {
  Log(WithError ? ">>> ERASE PROCESS DONE WITH ERROR" : ">>> ERASE PROCESS DONE");
  Timer1->stop();
  lTimeLeft->clear();
  ShowLauncherProgress(0, false);
  lSize->setText(WithError ? QString() : "100 %");
  NotifyEnd(WithError ? QString("The drive reported an error; the log tells which") : QString());
  if (!WithError && frmSettings->cEject->isChecked()) vrlb.LoadMedium(true);
  pcd->SetPosition(0);
  QApplication::beep();
  Log(" ");
}

void TForm1::vrlbFinalizingTrack() { Log(">>> FINALIZING TRACK"); }

void TForm1::bDiscClick() {
  auto* dlg = new TfrmSessions(vrlb, this);
  dlg->Fill();
  dlg->exec();
  // Freed after use for the same reason as in bCapsClick: as a child of the window it would
  // otherwise live as long as the window.
  dlg->deleteLater();
}

}  // namespace vrlb
