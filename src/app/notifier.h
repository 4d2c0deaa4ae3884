// Tells the desktop that a long job ended, through the freedesktop
// notification service on the session bus. Without a session bus or a
// notification service nothing happens; the call never waits for an answer.
#pragma once

#include <QString>

namespace vrlb {

// Summary says what ended and how ("Disc written", "Erase failed"); Body
// the details. A failure is sent as a critical notification.
void NotifyDesktop(const QString& Summary, const QString& Body, bool Failed);

// The job's progress on the program's task bar entry, for docks and task
// managers that follow the launcher entry signal (Fraction 0 to 1; Visible
// false takes the bar away). Sent only when the shown percentage changes; a
// desktop without such a listener ignores the signal.
void ShowLauncherProgress(double Fraction, bool Visible);

}  // namespace vrlb
