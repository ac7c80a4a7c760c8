#include "layout_loader.h"

#include <QDir>
#include <QFile>
#include <QUiLoader>
#include <cstdio>
#include <memory>

#include "kxsettings.h"
#include "layout_views.h"
#include "resources_init.h"

namespace {

// Knows the layouts' own view classes; everything else is Qt's.
class QuarryboxUiLoader final : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        QWidget* w = nullptr;
        if (className == QLatin1String("MessageView"))
            w = new MessageView(parent);
        else if (className == QLatin1String("AttachmentsView"))
            w = new AttachmentsView(parent);
        else if (className == QLatin1String("DraglessTextView"))
            w = new DraglessTextView(parent);
        else
            return QUiLoader::createWidget(className, parent, name);
        // LayoutOutlet finds children by object name, so a view made here needs its name set just
        // like the ones Qt makes.
        w->setObjectName(name);
        return w;
    }
};

// Layout names are plain words; anything that could step out of the layouts' folder is refused.
bool IsPlainLayoutName(const QString& name) {
    // Dots and slashes fail the test below, so "../other" is refused while "main-window_2" passes.
    if (name.isEmpty() || name.size() > 128) return false;
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'))) return false;
    return true;
}

QString LayoutPath(const QString& name) {
    if (!IsPlainLayoutName(name)) return {};
    const QString dir = QString::fromStdString(KXSettingGet("LayoutDirectory", ""));
    // The setting is read on each call. A layout the folder lacks falls through to the compiled-in
    // one, so the folder need hold only the layouts being changed.
    if (!dir.isEmpty()) {
        QString p = QDir(dir).filePath(name + QStringLiteral(".ui"));
        if (QFile::exists(p)) return p;
    }
    QbInitResources();
    QString p = QStringLiteral(":/layouts/") + name + QStringLiteral(".ui");
    return QFile::exists(p) ? p : QString();
}

}  // namespace

void LayoutReportMissingOutlet(const QWidget* root, const char* objectName) {
    std::fprintf(stderr, "Layout %s has no object named %s.\n",
                 root ? root->objectName().toUtf8().constData() : "?", objectName ? objectName : "?");
}

bool LayoutExists(const QString& name) { return !LayoutPath(name).isEmpty(); }

QWidget* LoadLayoutNamed(const QString& name, QWidget* parent) {
    const QString path = LayoutPath(name);
    if (path.isEmpty()) return nullptr;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    // Making a loader searches the designer plug-in folders and loads every plug-in found there, which
    // costs more than many a layout: one loader, made at the first layout and kept for the process's
    // life, serves every later one. Should a layout be asked for while another is being built, it gets a
    // loader of its own rather than one that is in the middle of a load.
    static QuarryboxUiLoader* const shared = new QuarryboxUiLoader;
    static bool sharedBusy = false;
    std::unique_ptr<QuarryboxUiLoader> own;
    QuarryboxUiLoader* loader = shared;
    if (sharedBusy) {
        own = std::make_unique<QuarryboxUiLoader>();
        loader = own.get();
    }
    const bool wasBusy = sharedBusy;
    sharedBusy = true;
    QWidget* w = loader->load(&f, parent);
    sharedBusy = wasBusy;
    if (!w) {
        std::fprintf(stderr, "Layout %s cannot be loaded: %s\n", name.toUtf8().constData(),
                     loader->errorString().toUtf8().constData());
        return nullptr;
    }
    if (w->objectName().isEmpty()) w->setObjectName(name);
    return w;
}
