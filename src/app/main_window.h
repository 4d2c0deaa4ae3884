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

#include "app/compilation_list.h"
#include "app/device_watch.h"
#include "app/gui_thread.h"
#include "app/memo_log.h"
#include "app/progress_bar.h"
#include "app/speed_combo.h"
#include "platform/DebugWindow.h"
#include "program/settings.h"
#include "program/time_left.h"
#include "program/verify.h"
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
  // Read a disc write back and compare it with its sources once it succeeded.
  bool VerifyAfterWriting = false;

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
  QLabel* Label1 = nullptr;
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
  // The browser's context-menu switch: hidden folders and files listed.
  QAction* ShowHidden;
  // The folder of the last image built: where "Burn .ISO" opens.
  QString ImageFolder;
  // Log and status bar.
  QPlainTextEdit* Memo1;
  QAction* ClearLog1;
  QFrame* pbottom;
  QLabel* Label6;
  TProgressBar* pcd;
  QLabel* lSize;
  // The estimated time left of the running write or erase.
  QLabel* lTimeLeft;
  QPushButton* bAbort;
  QLabel* Label5;
  TProgressBar* pBuf;
  TProgressBar* pHBuf;

  QTimer* Timer1;
  // Drives that come and go, and the disc in the chosen drive, noticed while idle.
  TDeviceWatch* DeviceWatch;
  QTimer* DiscPoll;
  void RefreshDrives();
  void PollDisc();
  TExDragDrop* ExplorerDragDrop;
  TfrmSettings* frmSettings;
  TGuiThread* Gui;

  // ---- handlers ----
  void FormShow();
  void cbDrivesChange();
  void cbSpeedDropDown();
  // The WriteSpeed the selected speed entry stands for: the one kept beside
  // its text (the text shows the disc's multiples), else SpeedFromText.
  uint16_t ChosenSpeed() const;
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
  // From the start of a write (a burn, an image build or an image burn) to
  // the end of its completion handler, and of the read-back after it.
  bool WriteRunning() const { return FWriting; }

 signals:
  // The burner's worker-thread events, delivered on the GUI thread while the
  // worker waits.
  void WriteDone(const QString& Error);
  void EraseDone(bool WithError);
  void FinalizingTrack();

 protected:
  void showEvent(QShowEvent* e) override;
  // Remembers the window's state in the settings file.
  void closeEvent(QCloseEvent* e) override;
  // A palette change (a dark theme) recolours the link and Abort.
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void BuildWindow();
  void BuildBrowser(QWidget* Parent);
  void SetShowHidden(bool Show);
  void ApplyPaletteColours();
  // The state of the last run (window, splitters, browser, drive and speed),
  // and the state of this one for the next.
  void RestoreWindowState(bool Drives);
  TWindowState WindowState() const;
  void InstallBurnerEvents();
  // The controls a write disables, and gives back at its end.
  void EnableWriteControls(bool Enabled);
  // pHBuf's maximum from the drive's buffer, when the drive tells it.
  void ReadDeviceBuffer();
  // The common part of the two erase commands.
  void Erase(const QString& Caption, uint8_t BlankType);
  // Runs Step; a refusal it throws (a plan the disc cannot take, a session
  // that cannot be imported, a file that cannot be read) is logged and shown,
  // and false returned: no exception leaves a handler of the window.
  bool Attempt(const std::function<void()>& Step);
  // Logs and shows why a command stops.
  void Refuse(const std::string& Text);
  // True, with a log line, while a write runs: the list and the compilation
  // stay as the write reads them.
  bool RefusedWhileWriting();
  // Whether the disc in the drive takes a write of Sectors (a new session, or
  // an image from sector 0); else the refusal is shown and false returned.
  bool DiscTakes(int64_t Sectors, bool Image);
  // The read-back of the write just ended, when one was asked for.
  void VerifyWrite();
  void VerifyRecordedSession();
  std::unique_ptr<TMemoLog> FLog;
  bool FShown = false;
  bool FWriting = false;
  // The running burn writes a disc that cannot be written again: an abort
  // would spoil it, so Abort asks first.
  bool FAbortSpoilsDisc = false;
  // What the last look at the chosen drive found: whether a disc was ready
  // and its type; Known false until the first look.
  struct TDiscSeen {
    bool Known = false;
    bool Ready = false;
    uint8_t Type = 0;
    // The drive reports media events (GET EVENT STATUS NOTIFICATION): the
    // poll asks for them instead of comparing readiness and disc type, so a
    // disc swapped for one of the same kind is seen too.
    bool Events = false;
    // A new disc the drive has not made ready yet: looked at again each poll.
    bool Settling = false;
  } FDiscSeen;
  TDiscSeen LookAtDisc();
  // Logs the disc now in the drive and rebuilds the speed list.
  void DiscChanged(const TDiscSeen& Now);
  bool Idle() const;
  // What the running job is, for the desktop notification at its end.
  enum class TJob { None, Burn, BuildImage, BurnImage, Erase };
  TJob FJob = TJob::None;
  QString FImagePath;
  TTimeLeft FTimeLeft;
  // Starts the progress display (the timer, a new estimate) for Job.
  void StartProgress(TJob Job);
  // The notification at the end of the job that ran; Error empty on success.
  void NotifyEnd(const QString& Error);
  // After a write the keyboard focus goes back to the compilation list
  // (disabling the bars moved it elsewhere).
  void FocusList();
  // What the running write is to be compared with afterwards: the files of a
  // burned compilation, or the image file of an image burn.
  bool FVerify = false;
  // The session was written with its checksums: verified from them, not from the sources.
  bool FVerifyRecorded = false;
  TVerifyFiles FVerifyFiles;
  std::string FVerifyImage;
};

}  // namespace vrlb
