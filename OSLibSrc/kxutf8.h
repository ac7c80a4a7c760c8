// Cutting UTF-8 text to a byte limit. Every text that is cut to a byte limit is cut here, so no character
// is ever left in halves. (Kept apart from kxvector.h, whose field names clash with Qt's keywords.)
#pragma once

#include <cstddef>

// The length of the longest prefix of text (len bytes) of at most max bytes that does not split a UTF-8
// sequence. Defined with the string vector, whose slots are cut the same way.
size_t Utf8Cut(const char* text, size_t len, size_t max);
