// The layouts, images and string table are compiled into the program; a static library's resources
// must be registered once before the first lookup. Safe to call any number of times.
#pragma once

void QbInitResources();
