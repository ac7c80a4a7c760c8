#include "resources_init.h"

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
