#pragma once

#include <QString>

// The path of a resource shipped with the program (compiled into the executable).
QString resource_path(const QString& relative);
