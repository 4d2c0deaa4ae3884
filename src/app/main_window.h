// The main window of the program: drive and speed choosers, the compilation
// list with the file browser beside it, the log and the progress bars. The
// window owns the burner component and the settings dialog.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFileSystemModel>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "app/gui_thread.h"
#include "platform/DebugWindow.h"
#include "program/settings.h"
#include "widgets/zrExDD.h"
#include "writer/zrCDBC.h"

namespace vrlb {

class TfrmSettings;
class TForm1;

inline constexpr const char* kProgramTitle = "Vorla CD/DVD Burner 1.1.4";
// The volume label the program starts with until the settings file holds one.
inline constexpr const char* kDesignVolumeLabel = "VRLB DATA";

// The project's own documentation stands in for the maker's web address and
// support page: the README installed with the program, or the one of the
// source tree it was built from.
QString MakerAddress();
QString SupportPage();
// The design's monospaced font (Courier New, or the system's fixed font).
QFont Monospaced();

// A progress bar that behaves as the framework's did: a position outside
// 0..maximum is clamped, and a maximum of 0 shows an empty bar (Qt would
// show a busy indicator).
class TProgressBar : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;
  int Max() const { return FMax; }
  void SetMax(int Value);
  int Position() const { return FPosition; }
  void SetPosition(int Value);

 private:
  void Show();
  int FMax = 100, FPosition = 0;
};

// The speed list: the window rebuilds it each time it is opened.
class TSpeedCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> OnDropDown;
  void showPopup() override;
};

// The compilation list: takes drags from the window's own folder tree and
// file list (drops from the file manager are TExDragDrop's).
class TCompilationList : public QTreeWidget {
 public:
  TCompilationList(TForm1* Form, QWidget* Parent);

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  TForm1* FForm;
};

// The log: lines of every thread reach the log widget on the GUI thread.
class TMemoLog : public TDebugWindow {
 public:
  TMemoLog(QPlainTextEdit* Memo, TGuiThread* Gui) : FMemo(Memo), FGui(Gui) {}
  void AddLine(const std::string& Line) override;

 private:
  QPlainTextEdit* FMemo;
  TGuiThread* FGui;
};

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* Parent = nullptr);
  ~TForm1() override;

  // The burner component and the program's settings.
  TVRLBurner vrlb;
  bool ArchiveOnly = false;
  bool QuickSave = false;
  int8_t SessionNumber = 0;

  // Top bar.
  QFrame* pTop;
  QLabel* lDrive;
  QComboBox* cbDrives;
  QPushButton* bCaps;
  TSpeedCombo* cbSpeed;
  QPushButton* bDisc;
  QPushButton* bAdvance;
  QPushButton* bBurn;
  // Second bar.
  QFrame* pTop2;
  QPushButton* bQErase;
  QPushButton* bCErase;
  QPushButton* bLoad;
  QPushButton* bEject;
  QPushButton* bReady;
  QLabel* Label1;
  // Compilation side.
  QWidget* pDiscFiles;
  QPushButton* bSaveISO;
  QPushButton* bBurnISO;
  QCheckBox* cPathInfo;
  QPushButton* bClear;
  TCompilationList* clBox;
  // File browser side.
  QWidget* pDrivesDir;
  QComboBox* DriveCB;
  QPushButton* bNetwork;
  QTreeView* lbDir;
  QListView* lbFiles;
  QFileSystemModel* DirModel;
  QFileSystemModel* FileModel;
  // Log and status bar.
  QPlainTextEdit* Memo1;
  QAction* ClearLog1;
  QFrame* pbottom;
  QLabel* Label6;
  TProgressBar* pcd;
  QLabel* lSize;
  QPushButton* bAbort;
  QLabel* Label5;
  TProgressBar* pBuf;
  TProgressBar* pHBuf;

  QTimer* Timer1;
  TExDragDrop* ExplorerDragDrop;
  TfrmSettings* frmSettings;
  TGuiThread* Gui;

  // ---- handlers ----
  void FormShow();
  void cbDrivesChange();
  void cbSpeedDropDown();
  void Timer1Timer();
  void bLoadClick();
  void bEjectClick();
  void bReadyClick();
  void bNetworkClick();
  void bCapsClick();
  void Label1Click();
  void CopyLog();
  // Compilation list.
  void clBoxDragDrop(QObject* Source);
  void ExplorerDragDropDropped(QObject* Sender, int32_t ItemsCount);
  void Remove1Click();
  void bClearClick();
  void cPathInfoClick();
  // Commands that start long operations, and their completion handlers.
  void bBurnClick();
  void bSaveISOClick();
  void bBurnISOClick();
  void bQEraseClick();
  void bCEraseClick();
  void bAbortClick();
  void bDiscClick();
  void vrlbWriteDone(const QString& Error);
  void vrlbEraseDone(bool WithError);
  void vrlbFinalizingTrack();
  // Fills the burner's compilation from the list; false (with the message)
  // when the list is empty.
  bool BuildCompilation();

  // Appends a row, checked for a folder, with its size as it is now.
  void AddRow(const TCompilationRow& Row);
  std::vector<TCompilationRow> Rows() const;
  TSavePath SavePathState() const;
  void SetSavePathState(TSavePath State);
  // The folder the file list shows (the folder tree's current folder).
  QString CurrentFolder() const;
  void SetCurrentFolder(const QString& Path);
  void Log(const std::string& Line) { vrlb.DebugMsg(Line, 0); }

 signals:
  // The burner's worker-thread events, delivered on the GUI thread while the
  // worker waits.
  void WriteDone(const QString& Error);
  void EraseDone(bool WithError);
  void FinalizingTrack();

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void BuildWindow();
  void BuildBrowser(QWidget* Parent);
  void InstallBurnerEvents();
  // The controls a write disables, and gives back at its end.
  void EnableWriteControls(bool Enabled);
  // pHBuf's maximum from the drive's buffer, when the drive tells it.
  void ReadDeviceBuffer();
  // The common part of the two erase commands.
  void Erase(const QString& Caption, uint8_t BlankType);
  std::unique_ptr<TMemoLog> FLog;
  bool FShown = false;
};

}  // namespace vrlb
