#include "layout_views.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

DraglessTextView::DraglessTextView(QWidget* parent) : QTextEdit(parent) {
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
}

// Pasting stays possible; only drags are refused, and they fall through to the window underneath.
bool DraglessTextView::canInsertFromMimeData(const QMimeData* source) const {
    return source && source->hasText() && !source->hasUrls();
}

void DraglessTextView::dragEnterEvent(QDragEnterEvent* event) { event->ignore(); }
void DraglessTextView::dragMoveEvent(QDragMoveEvent* event) { event->ignore(); }
void DraglessTextView::dropEvent(QDropEvent* event) { event->ignore(); }
