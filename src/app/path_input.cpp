/*
 * Asks for a path in a text box: GetPath opens it with the caller's path and hands back the text
 * on OK, while BrowseClick only replaces that text with a file dialog's choice, so OK or Cancel
 * still decides.
 */
#include "app/path_input.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

namespace vrlb {

TPathInput::TPathInput(QWidget* Parent, const QString& Title, const QString& Prompt, const QString& Text,
                       const QString& Filter)
    : QInputDialog(Parent), FFilter(Filter) {
  setObjectName("PathInput");
  setWindowTitle(Title);
  setLabelText(Prompt);
  // Lays the box out, so that its button row exists.
  setInputMode(QInputDialog::TextInput);
  setTextValue(Text);
  Browse = new QPushButton("&Browse...", this);
  Browse->setObjectName("bBrowse");
  // An auto-default button becomes the default while it has the focus; without this, Enter there
  // would open the file dialog instead of pressing OK.
  Browse->setAutoDefault(false);
  Browse->setToolTip("Choose the file in a file dialog");
  Browse->setAccessibleName("Browse");
  Browse->setAccessibleDescription("Choose the file in a file dialog");
  if (auto* buttons = findChild<QDialogButtonBox*>()) buttons->addButton(Browse, QDialogButtonBox::ActionRole);
  connect(Browse, &QPushButton::clicked, this, &TPathInput::BrowseClick);
  setMinimumWidth(fontMetrics().averageCharWidth() * 48);
  if (auto* edit = findChild<QLineEdit*>()) {
    edit->setAccessibleName(Prompt);
    edit->setAccessibleDescription(Prompt);
  }
}

void TPathInput::BrowseClick() {
  const QFileInfo now(textValue());
  // A relative name is taken from the current folder: "a.iso" in /tmp opens at /tmp/a.iso.
  const QString start = now.isAbsolute() ? now.absoluteFilePath() : QDir::current().filePath(textValue());
  // The replace question is the caller's (extraction asks its own).
  const QString chosen =
      QFileDialog::getSaveFileName(this, windowTitle(), start, FFilter, nullptr, QFileDialog::DontConfirmOverwrite);
  if (!chosen.isEmpty()) setTextValue(chosen);
}

bool TPathInput::GetPath(QWidget* Parent, const QString& Title, const QString& Prompt, const QString& Filter,
                         QString& Path) {
  TPathInput box(Parent, Title, Prompt, Path, Filter);
  // Cancel leaves Path as the caller set it.
  if (box.exec() != QDialog::Accepted) return false;
  Path = box.textValue();
  return true;
}

}  // namespace vrlb
