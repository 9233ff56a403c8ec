#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>

#include "core/case_event_list.h"

namespace casemire::ui {

// The case-wide list as a table: the rows a filter keeps, over a list built once from the case.
// Texts are made when a view asks for a row (a view asks only for the rows it shows), so a new
// filter costs the filter and a reset, nothing per row.
class CaseEventsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        CAMERA,
        VIDEO,
        WALL_CLOCK,
        FILE_TIME,
        FRAMES,
        KIND,
        WHAT,
        DURATION,
        AREAS,
        DIRECTION,
        COLOURS,
        COLUMN_COUNT
    };
    enum Role { ROW_ROLE = Qt::UserRole + 1 };

    explicit CaseEventsModel(QObject *parent = nullptr);

    // A new list (a changed case), shown through the filter in force.
    void set_list(std::shared_ptr<const CaseEventList> list, const std::string &zone);
    const std::shared_ptr<const CaseEventList> &list() const { return list_; }
    void set_filter(const CaseEventFilter &filter);
    const CaseEventFilter &filter() const { return filter_; }
    // The zone wall-clock times are shown in.
    const std::string &zone() const { return zone_; }

    // The list's row shown at `row` (null outside).
    const CaseRow *row_at(int row) const;
    // Indices into the list's rows, in the order shown.
    const std::vector<int> &shown() const { return shown_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

    // Texts of one row's cells, as shown.
    QString text(const CaseRow &row, int column) const;

private:
    void _refilter();

    std::shared_ptr<const CaseEventList> list_;
    CaseEventFilter filter_;
    std::string zone_ = "UTC";
    std::vector<int> shown_;
    int sort_column_ = -1;
    Qt::SortOrder sort_order_ = Qt::AscendingOrder;
};

} // namespace casemire::ui
