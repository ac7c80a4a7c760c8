// The application's one localisation table: texts keyed by their English wording or by a symbolic key
// such as "WelcomeText". A key the table lacks shows as the key itself, so an untranslated text is never
// empty. Main thread only.
#pragma once

#include <QString>

// The table's text for key, or key itself.
QString Localized(const QString& key);
QString Localized(const char* key);

// Replaces the table with the JSON object in the file at path ({"key": "text", ...}); the built-in
// table is used until then. False (table unchanged) when the file is missing or not such an object.
bool LocalizationLoadTable(const QString& path);
