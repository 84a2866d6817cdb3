/*
 * Turns the paths reported by a load into tree items. items_ maps each path to its item, which is
 * how add_entry() finds a parent; paths leave the map before their items are deleted, so that a
 * late entry meets a missing parent and not a deleted one. The server's own spelling of a name
 * survives in kNameRole whenever the shown text differs from it.
 */
#include "session/folder_tree_builder.h"

#include "platform/ui/console.h"

#include <QTreeWidget>
#include <QTreeWidgetItem>

FolderTreeBuilder::FolderTreeBuilder(QTreeWidget* tree, QObject* parent)
    : QObject(parent), tree_(tree) {}

void FolderTreeBuilder::clear_tree() {
    items_.clear();
    if (tree_)
        tree_->clear();
}

void FolderTreeBuilder::add_entry(const QString& parent_path, const QString& entry_path,
                                  const QString& name) {
    if (!tree_)
        return;
    QTreeWidgetItem* item = nullptr;
    if (parent_path.isEmpty()) {
        item = new QTreeWidgetItem(tree_.data());
    } else {
        QTreeWidgetItem* parent = items_.value(parent_path, nullptr);
        if (!parent)
            return;  // its parent was removed meanwhile
        item = new QTreeWidgetItem(parent);
    }
    item->setText(0, larkspan::visible_text(name));
    if (item->text(0) != name)
        item->setData(0, kNameRole, name);
    items_.insert(entry_path, item);
}

void FolderTreeBuilder::forget_below(QTreeWidgetItem* item) {
    for (auto it = items_.begin(); it != items_.end();) {
        bool below = false;
        // Starts at the entry itself, so `item` loses its own path too.
        for (QTreeWidgetItem* p = it.value(); p; p = p->parent()) {
            if (p == item) {
                below = true;
                break;
            }
        }
        it = below ? items_.erase(it) : std::next(it);
    }
}

void FolderTreeBuilder::record(const QString& path, QTreeWidgetItem* item) {
    items_.insert(path, item);
}

void FolderTreeBuilder::replace_children(const QString& path) {
    QTreeWidgetItem* item = items_.value(path, nullptr);
    if (!item)
        return;  // removed meanwhile
    forget_below(item);
    // forget_below() has dropped this path as well; the new children need it to find their parent.
    items_.insert(path, item);
    qDeleteAll(item->takeChildren());
}

QString FolderTreeBuilder::entry_name(const QTreeWidgetItem* item) {
    const QVariant name = item->data(0, kNameRole);
    return name.isValid() ? name.toString() : item->text(0);
}

void FolderTreeBuilder::mark_link(const QString& path, const QString& target) {
    QTreeWidgetItem* item = items_.value(path, nullptr);
    if (!item)
        return;
    // Read before the text grows: without the role, entry_name() would return the name with the
    // arrow and target, and paths built from it would be wrong.
    const QString name = entry_name(item);
    item->setData(0, kNameRole, name);
    const QString shown_target = target.isEmpty() ? QStringLiteral("(a folder shown elsewhere)")
                                                  : larkspan::visible_text(target);
    item->setText(0, item->text(0) + QStringLiteral(" \u2192 ") + shown_target);
    item->setToolTip(
        0, QStringLiteral("A link to %1, which the tree shows there")
               .arg(shown_target.isEmpty() ? QStringLiteral("another folder") : shown_target));
}
