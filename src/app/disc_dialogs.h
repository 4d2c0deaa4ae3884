// The dialogs that show trees of the burner: the disc and its sessions, the
// files of one earlier session (with extraction to the local disk), and the
// compilation as it will be written (with deletion before planning).
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <functional>

#include "writer/zrCDBC.h"

namespace vrlb {

// The rows of the disc and session dialog, as the dialog writes them.
// "  001      000:02:00    12 MB"; Megabytes < 0 gives "  ???? MB".
std::string SessionRow(int Session, const std::string& Start, int64_t Megabytes);
// " Free      " + the lead-out address (as written by MSFText, or "00:00:00") + the free MB.
std::string FreeRow(const std::string& LeadOut, int64_t Megabytes);
// An address of the table of contents as minutes:seconds:frames, "000:02:00".
std::string MSFText(uint8_t M, uint8_t S, uint8_t F);
// A logical address in that form, saturated at "255:59:74" beyond its reach.
std::string MSFTextOf(uint32_t Lba);
// A recording date as the layout dialog shows it: "mm-dd-yyyy hh:nn:ss".
std::string LayoutDateText(TDateTime When);

class TfrmSessions : public QDialog {
  Q_OBJECT

 public:
  TfrmSessions(TVRLBurner& Burner, QWidget* Parent);
  // Reads the disc in the drive into the labels and the session list.
  void Fill();
  void ShowFiles();
  // The session row's "Verify": the chosen session read back against the
  // checksums it recorded (structurally without), the result logged and shown.
  void VerifySelected();

  QLabel* lMedium;
  QLabel* lDiscSize;
  QLabel* lUsedSpace;
  QFrame* HeaderStrip;
  QPushButton* SpeedButton1;
  QListWidget* lb;
  QPushButton* Button1;
  QAction* aVerify;

 private:
  TVRLBurner& vrlb;
};

// A tree of the burner's directories on the left and the entries of the
// selected one in a grid on the right.
class TEntryTreeDialog : public QDialog {
  Q_OBJECT

 public:
  QTreeWidget* tvDir;
  QTableWidget* fl;

  // Builds the tree from the burner's root, selects the root and fills the grid.
  void BuildTree();
  void FillGrid();
  TDEntry* SelectedDir() const;
  // The entry of the grid's selected row; null for a row without one.
  TFEntry* SelectedEntry() const;

 protected:
  TEntryTreeDialog(TVRLBurner& Burner, bool Layout, QWidget* Parent);
  void showEvent(QShowEvent* e) override;
  // The tree on the left, the grid beside it, Bottom below both.
  void LayOut(QWidget* Bottom);
  TVRLBurner& vrlb;

 private:
  void AddChildren(QTreeWidgetItem* Node, TDEntry* Dir);
  bool FLayout;
  bool FBuilt = false;
};

// The question asked before extraction replaces a file that already exists.
// One file gets Replace or Cancel; several get Replace, Skip, Replace all and
// Cancel, and "Replace all" answers the rest of them.
class TReplaceQuestion {
 public:
  enum TAnswer { Write, Skip, Cancel };
  TReplaceQuestion(QWidget* Parent, bool Many) : FParent(Parent), FMany(Many) {}
  // Write when nothing holds Path yet (not even a dangling link) or the user says so.
  TAnswer Ask(const QString& Path);

 private:
  QWidget* FParent;
  bool FMany;
  bool FAll = false;
};

class TfrmTree : public TEntryTreeDialog {
  Q_OBJECT

 public:
  TfrmTree(TVRLBurner& Burner, QWidget* Parent);
  // Double-click on the grid: one file to a path the user enters.
  void flDblClick();
  // Click on the status strip: every file of the grid into one folder.
  void MsgClick();

  QLabel* Msg;
  // The reason logged for the last file that could not be extracted.
  QString ExtractionError() const;
  // The folder the status strip extracts into, asked for at its first click.
  QString ExtractFolder;

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
};

class TfrmDiscLayout : public TEntryTreeDialog {
  Q_OBJECT

 public:
  TfrmDiscLayout(TVRLBurner& Burner, QWidget* Parent);
  void DeleteFileClick();
  void DeleteDirClick();
  void RefreshClick();

  QPushButton* bClose;
};

}  // namespace vrlb
