// The application's user defaults (QuarryboxMachineID, HasLaunchedBefore, RegistrationCount,
// NeedsTransparentProxy), kept in the per-user settings file of kxsettings.h so the engine reads the
// same values. Writes reach the file at once.
#pragma once

#include <QString>

// True when the default is stored (or overridden from the environment).
bool UserDefaultExists(const char* key);
// The stored text; empty when absent.
QString UserDefaultString(const char* key);
// The stored integer; 0 when absent or not a number.
long UserDefaultInteger(const char* key);
// The stored flag; false when absent.
bool UserDefaultBool(const char* key);

// Where the defaults are kept, to name it when a write fails.
QString UserDefaultsFilePath();

// Each returns false when the settings file could not be written (the value is then not kept).
bool SetUserDefaultString(const char* key, const QString& value);
bool SetUserDefaultInteger(const char* key, long value);
bool SetUserDefaultBool(const char* key, bool value);
