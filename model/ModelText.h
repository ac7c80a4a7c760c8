// Text conversions between the job record's byte buffers and the model's strings.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstring>

#include "kxshown.h"
#include "kxutf8.h"

namespace model_text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool IsValidUtf8(const char* s, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        size_t len;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The record's text as a string; "" for a null buffer, a null QString when the bytes are not UTF-8.
inline QString FromRecord(const char* s) {
    if (!s) return QString(QLatin1String(""));
    size_t n = strlen(s);
    if (!IsValidUtf8(s, n)) return QString();
    return QString::fromUtf8(s, static_cast<qsizetype>(n));
}

// Length of the longest prefix of s (n bytes of valid UTF-8) that fits max bytes without splitting a
// character.
inline size_t CutAtCharBoundary(const char* s, size_t n, size_t max) { return Utf8Cut(s, n, max); }

// A subject is one line of printable text: every line break (CR LF, CR, LF, or a Unicode line or
// paragraph separator), tab and other control character becomes one space.
inline QString OneLine(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.category() == QChar::Other_Control ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) ++i;
            out += QLatin1Char(' ');
        } else {
            out += c;
        }
    }
    return out;
}

// An outside text (a name from a received message, an address) as an alert or a question shows it:
// escaped and bounded as kxshown.h says.
inline QString ShownText(const QString& text, size_t maxChars = kShownTextChars) {
    const QByteArray bytes = text.toUtf8();
    return QString::fromStdString(KXShownText(std::string_view(bytes.constData(), size_t(bytes.size())), maxChars));
}

// Copies the UTF-8 text of value into a record buffer of cap bytes (cap - 1 text bytes at most).
inline void CopyToRecord(char* dst, size_t cap, const QByteArray& value) {
    if (!dst || cap == 0) return;
    size_t n = CutAtCharBoundary(value.constData(), static_cast<size_t>(value.size()), cap - 1);
    memcpy(dst, value.constData(), n);
    dst[n] = '\0';
}

}  // namespace model_text
