// The rows a table has selected, in ascending order (whatever order the user picked them in).
#pragma once

#include <QItemSelectionModel>
#include <QList>
#include <QTableView>

#include <algorithm>

inline QList<int> SelectedRows(QTableView* table) {
    QList<int> rows;
    if (!table || !table->selectionModel()) return rows;
    for (const QModelIndex& i : table->selectionModel()->selectedRows()) rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}
