// The layouts, images and string table are compiled into the program; a static library's resources
// must be registered once before the first lookup. Safe to call any number of times.
#pragma once

#include <QIcon>
#include <QString>

void QbInitResources();

// The icon of the image ":/images/NAME.png" compiled into the program. Each is read and decoded once per
// process and then shared by every window that shows it. Main thread only.
QIcon CompiledImageIcon(const QString& name);
