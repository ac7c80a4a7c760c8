// Window layouts loaded by name at run time: "<name>.ui" from the layouts compiled into the program
// (ui/resources), or from the folder named by the setting LayoutDirectory when one is set (a designer's
// working copy). The layout's classes MessageView, AttachmentsView and DraglessTextView (layout_views.h)
// are made by the loader. Main thread only.
#pragma once

#include <QString>
#include <QWidget>

// True when a layout of that name exists.
bool LayoutExists(const QString& name);

// Loads the layout's top-level widget (with parent, as a child or a window of it); none when the layout
// does not exist or cannot be read. The caller owns the result (or its parent does).
QWidget* LoadLayoutNamed(const QString& name, QWidget* parent = nullptr);

// Writes the console line of a missing layout object.
void LayoutReportMissingOutlet(const QWidget* root, const char* objectName);

// The layout's child named objectName of type T; none (and a console line naming the layout object)
// when it is missing, so a broken layout shows up at once instead of as a silent dead button.
template <typename T>
T* LayoutOutlet(QWidget* root, const char* objectName) {
    if (!root) return nullptr;
    T* child = root->findChild<T*>(QString::fromLatin1(objectName));
    if (!child) {
        LayoutReportMissingOutlet(root, objectName);
    }
    return child;
}
