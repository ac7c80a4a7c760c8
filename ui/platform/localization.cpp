/*
 * Keeps one in-memory text table, filled from the built-in JSON on first use, read by Localized
 * and replaced by LocalizationLoadTable.
 */
#include "localization.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include "resources_init.h"

namespace {

constexpr qint64 kMaxTableBytes = 4 * 1024 * 1024;

// Writes to out only after the whole file has parsed, so a failure leaves the caller's table
// alone. Values that are not strings are skipped.
bool ReadTable(const QString& path, QHash<QString, QString>* out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxTableBytes) return false;
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return false;
    QHash<QString, QString> table;
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.value().isString()) table.insert(it.key(), it.value().toString());
    *out = std::move(table);
    return true;
}

QHash<QString, QString>& Table() {
    static QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        QbInitResources();
        ReadTable(QStringLiteral(":/Localizable.json"), &t);
        return t;
    }();
    return table;
}

}  // namespace

QString Localized(const QString& key) {
    const auto& t = Table();
    auto it = t.constFind(key);
    // An empty text counts as missing.
    if (it == t.constEnd() || it->isEmpty()) return key;
    return *it;
}

QString Localized(const char* key) { return Localized(QString::fromUtf8(key ? key : "")); }

bool LocalizationLoadTable(const QString& path) {
    QHash<QString, QString> t;
    if (!ReadTable(path, &t)) return false;
    // Table() loads the built-in texts before this assignment, even on first use, so they cannot
    // later overwrite the new ones.
    Table() = std::move(t);
    return true;
}
