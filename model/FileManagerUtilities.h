// Folder creation for the model: a folder together with its missing parents.
#pragma once

#include <QString>

// Creates the folder at path (mode 0755); with createParents, first every missing parent from the top
// down. False when the folder already exists or cannot be made (a parent that cannot be made included).
bool CreateDirectoryAtPath(const QString& path, bool createParents);
// The same for a file-system path.
bool CreateDirectoryAtNativePath(const char* path, bool createParents);
