// What assistive technology reads of the windows' controls: a name for every
// control that takes the keyboard focus (its caption, or a name given where
// the caption says nothing, as "..." does), and the designed hint as its
// description.
#pragma once

#include <QHash>
#include <QString>
#include <QWidget>

namespace vrlb {

// A caption as it reads: "&&" is "&", a single "&" only marks the mnemonic.
QString CaptionText(QString Text);
// Names, by object name, the controls of Window that have none yet; the rest
// are named by their caption or hint. Every control gets its hint as its
// description when it has no description of its own.
void DescribeControls(QWidget* Window, const QHash<QString, QString>& Names = {});

}  // namespace vrlb
