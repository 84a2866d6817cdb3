#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class QTreeWidget;
class QTreeWidgetItem;

// Builds a tree widget from the entries of a FolderLoadingWorker, on the UI thread. It keeps
// the item of every entry path it added, so that children find their parent.
class FolderTreeBuilder : public QObject {
    Q_OBJECT

  public:
    explicit FolderTreeBuilder(QTreeWidget* tree, QObject* parent = nullptr);

    // An item shows its name with control and reordering characters made visible; the name as
    // the server sent it, which paths are built from, is kept in this role when they differ.
    static constexpr int kNameRole = Qt::UserRole + 1;
    static QString entry_name(const QTreeWidgetItem* item);

    // Forgets `item` and every entry below it (their children are about to be replaced), so
    // that a load still running never adds below a removed item, nor twice below `item`.
    void forget_below(QTreeWidgetItem* item);

    // Records `item` as the entry `path` (an item the builder did not add itself).
    void record(const QString& path, QTreeWidgetItem* item);

  public Q_SLOTS:
    void clear_tree();
    void add_entry(const QString& parent_path, const QString& entry_path, const QString& name);
    // Removes the children of the entry `path`, which a double-click walk lists again.
    void replace_children(const QString& path);
    // Shows the folder entry `path` as a link to `target` (a folder shown elsewhere): its name
    // followed by " → target", without children.
    void mark_link(const QString& path, const QString& target);

  private:
    QPointer<QTreeWidget> tree_;
    QHash<QString, QTreeWidgetItem*> items_;
};
