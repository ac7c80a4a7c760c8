#include "resources_init.h"

#include <QHash>
#include <QtCore/qglobal.h>

// Q_INIT_RESOURCE names a function in the global namespace, so it cannot sit inside a namespace.
static void InitQuarryboxResources() { Q_INIT_RESOURCE(quarrybox_resources); }

void QbInitResources() {
    static const bool done = [] {
        InitQuarryboxResources();
        return true;
    }();
    (void)done;
}

QIcon CompiledImageIcon(const QString& name) {
    // Kept for the process's life: icons must not outlive the application object's end in a destructor
    // run at exit.
    static auto* icons = new QHash<QString, QIcon>;
    auto it = icons->constFind(name);
    if (it != icons->constEnd()) return *it;
    QbInitResources();
    const QIcon icon(QStringLiteral(":/images/%1.png").arg(name));
    icons->insert(name, icon);
    return icon;
}

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: fontconfig keeps its configuration cache for the process's life, which the leak
// checker reports at exit from every program that lays out text. This object is linked into every
// program that loads a layout, so the suppression lives here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
