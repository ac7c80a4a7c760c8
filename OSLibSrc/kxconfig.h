// The portability library's configuration module: named settings in one text file under a home
// directory chosen by the environment, and word-array keys read from files beside it.
//
// Home directory: $KXHOME, or "/kestrelton". Settings live in "<home>/config/box client" (the name holds
// a blank), one "name=value" line each. A setting's name is a key, or a key with a decimal index
// appended ("Key2"); an index of 0 means no index. The first line that begins with the name (compared
// over the name's length only) holds the setting; its value starts one character after the name.
//
// The module keeps its state in one process-wide record and is meant for one thread.
#pragma once

#include <cstdint>

// What KXConfig_GetInteger gives for a missing setting; KXConfig_PutInteger writes it as an empty value.
constexpr int KXCONFIG_NOT_SET = 287454020;
constexpr int KXCONFIG_PATH_SIZE = 1025;
constexpr const char* KXCONFIG_DEFAULT_HOME = "/kestrelton";
constexpr const char* KXCONFIG_FILE_NAME = "box client";

// 0 (also when already initialised); -270 a directory cannot be examined (or its path is too long);
// -280 a directory cannot be created. Creates the home and the "config" directory (0755, one level each).
int KXConfig_Init();
// The home directory, or "/kestrelton" before initialisation.
const char* KXConfig_StartPoint();
// Clears the initialised flag; 0.
int KXConfig_Quit();

// 0; -310 not initialised; -350 no key, no configuration file, or no buffer; -240 the name is not in the
// file, or its value is empty; -320 the buffer is too small (it then holds the value cut to *size - 2
// characters). *size is set to the length the value needs with its NUL whenever the name was found.
int KXConfig_GetString(const char* key, int index, char* buffer, int* size);
// The value read with base detection (0x hexadecimal, leading 0 octal), or KXCONFIG_NOT_SET.
int KXConfig_GetInteger(const char* key, int index);
int KXConfig_GetIntegerDefault(const char* key, int defaultValue);
// Always 0; the buffer holds the value or the default (cut to the buffer size given).
int KXConfig_GetStringDefault(const char* key, char* buffer, int* size, const char* defaultValue);

// Rewrites the file with the setting (every line that begins with the name is replaced; when none does,
// the line is appended). The file must exist. A link at the file's name (the owner's choice, followed
// when reading too) stays: the file it leads to is the one replaced, in its own folder. 0; -10 not initialised, no key, or a key or value holding
// CR or LF; -220 the file or its backup cannot be opened or written (the file is then unchanged).
int KXConfig_PutString(const char* key, int index, const char* value);
int KXConfig_PutInteger(const char* key, int index, int value);

// A key file: two lines of bits / 32 hexadecimal words, each followed by '_'. first and second must hold
// bits / 32 words each. 0; -310 not initialised; -350 no name or no such file; -240 read error or bad format.
int KXConfig_GetRSAKey(const char* name, int index, uint32_t* first, uint32_t* second, int bits);
int KXConfig_GetRSAKeyFromFile(const char* path, uint32_t* first, uint32_t* second, int bits);

// The help text for "ENV"; "" for any other topic.
const char* KXConfig_Help(const char* topic);
