/*
 * Keeps strings in slots that are allocated separately and ahead of use, so that adding a string
 * is a bounded copy until the capacity is reached. Slots exist for every index below capacity,
 * while only those below count hold members; growing and freeing both rely on this. The path and
 * line-ending helpers keep no state and write only into the caller's buffer.
 */
#include "kxvector.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char* NewSlot() { return static_cast<char*>(calloc(1, KX_VECTOR_SLOT_SIZE)); }

// Grows the slot array by one step; false (vector unchanged) when memory runs out.
bool Grow(KXVector* v) {
    int newCap = v->capacity + KX_VECTOR_GROWTH;
    char** slots = static_cast<char**>(realloc(v->slots, sizeof(char*) * static_cast<size_t>(newCap)));
    if (!slots) return false;
    // Stored at once, because a successful realloc may have released the old array, even if a slot
    // allocation below fails.
    v->slots = slots;
    for (int i = v->capacity; i < newCap; ++i) {
        slots[i] = NewSlot();
        if (!slots[i]) {
            // Frees just the slots added in this call. capacity stays as it was, so the array's
            // extra entries are not used and the next Grow fills them again.
            for (int j = v->capacity; j < i; ++j) free(slots[j]);
            return false;
        }
    }
    v->capacity = newCap;
    return true;
}

}  // namespace

// text[max] is the first byte left out, so a cut there is clean unless that byte continues a
// character. With the bytes 61 C3 A9 and max 2, text[2] is A9, so n steps back to 1 and just the
// 61 is kept.
size_t Utf8Cut(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    size_t n = max;
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the character cut in two.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

namespace {

template <char From, char To>
char* CopyTranslating(char* destination, const char* source, size_t size) {
    if (!destination || !source || size == 0) return nullptr;
    size_t i = 0;
    // Testing i + 1 leaves room for the NUL: with size 4, a five-character source gives three
    // characters.
    for (; i + 1 < size && source[i]; ++i) destination[i] = source[i] == From ? To : source[i];
    destination[i] = '\0';
    return destination;
}

}  // namespace

int KXInitVector(KXVector* vector) {
    if (!vector) return -1;
    vector->slots = nullptr;
    vector->count = 0;
    vector->capacity = 0;
    return Grow(vector) ? 0 : -1;
}

void KXFreeVector(KXVector* vector) {
    if (!vector) return;
    // Runs to capacity rather than count, since the unused slots are allocated too.
    for (int i = 0; i < vector->capacity; ++i) free(vector->slots[i]);
    free(vector->slots);
    vector->slots = nullptr;
    vector->count = 0;
    vector->capacity = 0;
}

int KXSizeOfVector(const KXVector* vector) { return vector ? vector->count : 0; }

char* KXVectorReturnMemberStr(KXVector* vector, int position) {
    if (!vector || position < 0 || position >= vector->count) {
        fputs("KXVectorPrintMemeberStr: index out of range!!!", stdout);
        return nullptr;
    }
    // This is the slot itself, not a copy. Growth moves the pointer array but not the slots, so it
    // stays valid until KXFreeVector.
    return vector->slots[position];
}

int KXAddToVector(const char* text, KXVector* vector) {
    if (!text || !vector) return -1;
    if (vector->count >= vector->capacity && !Grow(vector)) {
        fputs("realloc failed !!!", stdout);
        return -1;
    }
    char* slot = vector->slots[vector->count];
    size_t n = Utf8Cut(text, strlen(text), KX_VECTOR_SLOT_SIZE - 1);
    memcpy(slot, text, n);
    // n is at most 511, so at least one zero byte always ends the text.
    memset(slot + n, 0, KX_VECTOR_SLOT_SIZE - n);
    ++vector->count;
    return 0;
}

const char* KXPathCopy(const char* source, char* destination, size_t size) {
    if (source && destination && size > 0) snprintf(destination, size, "%s", source);
    return source;
}

const char* KXConverTargetPath(const char* path) { return path; }
const char* KXConverUpgradeTargetPath(const char* path) { return path; }

int KXCorrectPath(const char* path) { return path ? 0 : -1; }

int KXBuildPath(char* buffer, int size, const char* format, ...) {
    if (!buffer || !format || size < 1) return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    va_end(ap);
    // A result of size or more means the text was cut.
    return n;
}

char* KXPathWinToUnix(char* destination, const char* source, size_t size) {
    return CopyTranslating<'\\', '/'>(destination, source, size);
}

char* KXPathUnixToWin(char* destination, const char* source, size_t size) {
    return CopyTranslating<'/', '\\'>(destination, source, size);
}

int unix2dos(const char* source, char* destination, size_t destSize) {
    if (!source || !destination) return -1;
    size_t out = 0;
    for (const char* p = source; *p; ++p) {
        // Dropping the source's CRs keeps text that already has CR LF from getting a second CR.
        if (*p == '\r') continue;
        size_t need = *p == '\n' ? 2 : 1;
        // The 1 is for the final NUL. For "a\n" the line feed arrives with out at 1 and needs 1 +
        // 2 + 1 = 4 bytes, so a destSize of 3 fails.
        if (out + need + 1 > destSize) {
            if (destSize > 0) destination[0] = '\0';
            return -1;
        }
        if (*p == '\n') destination[out++] = '\r';
        destination[out++] = *p;
    }
    // Reached with too little room only when destSize is 0 and nothing was copied; the loop has
    // checked every other case.
    if (out + 1 > destSize) return -1;
    destination[out] = '\0';
    return 0;
}

int dos2unix(const char* source, char* destination, size_t destSize) {
    if (!source || !destination) return -1;
    size_t out = 0;
    for (const char* p = source; *p; ++p) {
        if (*p == '\r') continue;
        if (out + 2 > destSize) {
            if (destSize > 0) destination[0] = '\0';
            return -1;
        }
        destination[out++] = *p;
    }
    if (out + 1 > destSize) return -1;
    destination[out] = '\0';
    return 0;
}
