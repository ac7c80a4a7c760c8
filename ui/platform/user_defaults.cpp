#include "user_defaults.h"

#include "kxsettings.h"

bool UserDefaultExists(const char* key) { return key && KXSettingIsSet(key); }

QString UserDefaultString(const char* key) {
    if (!key) return {};
    return QString::fromStdString(KXSettingGet(key, ""));
}

long UserDefaultInteger(const char* key) { return key ? KXSettingGetInt(key, 0) : 0; }

bool UserDefaultBool(const char* key) { return key && KXSettingGetBool(key, false); }

QString UserDefaultsFilePath() { return QString::fromStdString(KXSettingsFilePath()); }

// The KXSetting setters report success as 0, hence the comparison in all three writers.
bool SetUserDefaultString(const char* key, const QString& value) {
    return key && KXSettingSet(key, value.toStdString()) == 0;
}

bool SetUserDefaultInteger(const char* key, long value) { return key && KXSettingSetInt(key, value) == 0; }

bool SetUserDefaultBool(const char* key, bool value) { return key && KXSettingSetBool(key, value) == 0; }
