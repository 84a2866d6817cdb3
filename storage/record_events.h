#pragma once

#include <QObject>

namespace larkspan::storage {

// Tells every window that lists saved records that some changed: the settings database's write
// functions emit these once their change is committed, on the thread that wrote (the UI thread).
// Pickers and menus reload on them and keep what was picked where it still exists.
class RecordEvents : public QObject {
    Q_OBJECT

  public:
    static RecordEvents& instance();

  Q_SIGNALS:
    void credentials_changed();
    void folders_changed();
    void quick_connects_changed();

  private:
    RecordEvents() = default;
};

}  // namespace larkspan::storage
