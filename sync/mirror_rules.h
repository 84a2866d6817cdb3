#pragma once

// Names that are never mirrored: editors' swap and backup files, version-control folders.
// A pattern ending in "/" names a folder (everything below it is left out); any other pattern
// is matched against the file's own name. "*" and "?" are wildcards.

#include <QRegularExpression>
#include <QStringList>

#include <vector>

namespace larkspan::sync {

class ExcludeRules {
  public:
    ExcludeRules() = default;
    explicit ExcludeRules(const QStringList& patterns);
    // `relative`: a path below the monitored folder, "/"-separated. `is_directory`: the path
    // itself is a folder.
    bool excluded(const QString& relative, bool is_directory = false) const;
    bool empty() const { return names_.empty() && folders_.empty(); }

  private:
    std::vector<QRegularExpression> names_;
    std::vector<QRegularExpression> folders_;
};

}  // namespace larkspan::sync
