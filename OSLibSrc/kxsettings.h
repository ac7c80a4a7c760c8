// Per-user settings and user defaults, shared by the engine and the desktop application.
//
// One file, $XDG_CONFIG_HOME/Quarrybox/defaults.conf (XDG_CONFIG_HOME, when not an absolute path, is
// ~/.config, with the home folder found as for the client root: KXUserHomeDir), holds
// "key=value" lines. It carries the application's user defaults (QuarryboxMachineID, HasLaunchedBefore,
// RegistrationCount, NeedsTransparentProxy) and the settings whose built-in values the code supplies
// (control-server host and port, CA file, web hosts, ...). An environment variable QUARRYBOX_<key>
// overrides the file for one run, which is how tests point the client at the test service.
//
// Safe to call from any thread; nothing here logs.
#pragma once

#include <string>

// Path of the settings file (the folder is not created by this call); empty when no home folder is known.
std::string KXSettingsFilePath();

// The value of key: the environment override, else the file's value, else builtin.
std::string KXSettingGet(const std::string& key, const std::string& builtin);
long KXSettingGetInt(const std::string& key, long builtin);
// "1", "true", "yes" (any case) are true; "0", "false", "no" are false; anything else gives builtin.
bool KXSettingGetBool(const std::string& key, bool builtin);
// True when the environment or the file holds the key.
bool KXSettingIsSet(const std::string& key);

// Stores key=value in the file (written whole to a temporary file, synced and renamed; mode 0600).
// Keys and values holding CR, LF or NUL, keys holding '=' and empty keys are refused, and so is a
// setting that would make the file larger than its reader takes (1 MiB). A plain file at the name that
// cannot be read (too large, no permission) is left alone: -1. 0 or -1.
int KXSettingSet(const std::string& key, const std::string& value);
int KXSettingSetInt(const std::string& key, long value);
int KXSettingSetBool(const std::string& key, bool value);
// Removes key from the file; 0 also when it was not there, -1 when the file cannot be read or rewritten.
int KXSettingRemove(const std::string& key);
