// A vector of fixed-size strings, path-text helpers and LF / CR LF conversions.
#pragma once

#include <cstddef>

#include "kxutf8.h"

// Each member is a zero-filled 512-byte slot (at most 511 characters). Capacity grows by 100 slots.
struct KXVector {
    char** slots;
    int count;
    int capacity;
};

constexpr int KX_VECTOR_SLOT_SIZE = 512;
constexpr int KX_VECTOR_GROWTH = 100;

// Sets count 0 and allocates 100 zero-filled slots. 0, or -1 when the memory cannot be had (the vector
// is then empty with capacity 0, and KXAddToVector tries to grow it).
int KXInitVector(KXVector* vector);

// Releases every slot and the slot array; the vector is then empty with capacity 0.
void KXFreeVector(KXVector* vector);

int KXSizeOfVector(const KXVector* vector);

// The member at positions 0 to count - 1; any other position prints
// "KXVectorPrintMemeberStr: index out of range!!!" to standard output and returns nullptr.
char* KXVectorReturnMemberStr(KXVector* vector, int position);

// Copies text into the next slot; 0. A text longer than 511 bytes is cut to the longest prefix of at most
// 511 bytes that does not split a UTF-8 sequence. When the slots cannot grow it prints
// "realloc failed !!!" and returns -1, leaving the vector as it was (the process goes on). A null text or
// vector gives -1.
int KXAddToVector(const char* text, KXVector* vector);

// Copies source into destination (size bytes, cut and NUL-terminated); returns source.
const char* KXPathCopy(const char* source, char* destination, size_t size);

// The path unchanged.
const char* KXConverTargetPath(const char* path);
const char* KXConverUpgradeTargetPath(const char* path);

// 0 when a path is given, -1 for none.
int KXCorrectPath(const char* path);

// vsnprintf into buffer with the bound size; vsnprintf's result. Writes nothing and returns 0 when
// buffer or format is null or size < 1.
int KXBuildPath(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Copy source to destination (size bytes, cut and NUL-terminated) turning every backslash into a slash,
// or every slash into a backslash. Return destination (nullptr when an argument is null or size is 0).
char* KXPathWinToUnix(char* destination, const char* source, size_t size);
char* KXPathUnixToWin(char* destination, const char* source, size_t size);

// unix2dos: copies source turning every LF into CR LF and dropping every CR of the source.
// dos2unix: copies source dropping every CR.
// Both NUL-terminate and return 0; -1 when an argument is null or the result (with its NUL) does not fit
// destSize, in which case destination holds an empty text (when destSize > 0). 2 * strlen + 1 always fits
// unix2dos; strlen + 1 always fits dos2unix.
int unix2dos(const char* source, char* destination, size_t destSize);
int dos2unix(const char* source, char* destination, size_t destSize);
