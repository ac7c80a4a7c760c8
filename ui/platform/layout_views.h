// View classes that the message layouts name: the top view of a message layout, its attachments pane,
// and a text view that refuses drops (files dropped on a message window go to the window instead).
#pragma once

#include <QTextEdit>
#include <QWidget>

class MessageView : public QWidget {
    Q_OBJECT
public:
    explicit MessageView(QWidget* parent = nullptr) : QWidget(parent) {}
};

class AttachmentsView : public QWidget {
    Q_OBJECT
public:
    explicit AttachmentsView(QWidget* parent = nullptr) : QWidget(parent) {}
};

class DraglessTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit DraglessTextView(QWidget* parent = nullptr);

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};
