#pragma once

#include "managers/record_table.h"

// The window that lists, adds, edits and deletes the named folder pairs. It belongs to the
// parent it is given and is shown as a window of its own.
class LarkspanFolderManager : public LarkspanRecordManager {
    Q_OBJECT

  public:
    explicit LarkspanFolderManager(QWidget* parent = nullptr);

    void load_folders();
    void delete_selected_folders();
    void edit_selected_folders();
    // After a pair was added, every session tab's folder picker is reloaded through the main
    // window this manager lies in.
    void add_folder();
};
