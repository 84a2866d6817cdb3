#pragma once

// The question asked before tabs that mirror folders are closed: "Stop mirroring <folder>?"
// (several folders are counted and listed). Closing such a tab stops its mirrors for good:
// they do not start again at the next start, and what they have not sent stays waiting.

#include <QList>
#include <QString>
#include <QStringList>

class QWidget;
class LarkspanFTPTab;

namespace larkspan::app {

class MirrorResume;

// One mirror of a tab about to close, running or waiting to start.
struct MirrorShown {
    QString local_folder;
    QString remote_folder;
    QString host;
};

QString stop_mirroring_title();
// "Stop Mirroring and Close" (or "... Close All" for every tab), then "Cancel".
QStringList stop_mirroring_buttons(bool all_tabs);
// `changes`: changes of these mirrors not on the server yet.
QString stop_mirroring_text(const QList<MirrorShown>& mirrors, int changes);
// Asks through the program's dialogs; true when the user chose to stop (Cancel, Escape and a
// box closed without a pick keep the tabs).
bool ask_stop_mirroring(QWidget* parent, const QList<MirrorShown>& mirrors, int changes,
                        bool all_tabs);

// Before `tabs` close: when they mirror folders (running, or waiting to start in `resume`),
// asks, and on the user's word stops those mirrors. True when the tabs may close.
bool stop_mirrors_before_closing(QWidget* parent, const QList<LarkspanFTPTab*>& tabs,
                                 MirrorResume* resume, bool all_tabs);

}  // namespace larkspan::app
