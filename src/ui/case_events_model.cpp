/*
 * Shows a shared, read-only case list as a table that can be filtered and sorted without copying
 * its rows. A new list, a new filter or a new sort column leads to the same step, which rebuilds a
 * vector of indices into the list's rows inside a model reset. Cell requests run the other way:
 * the view's row number picks an index from that vector, the index picks the list's row, and the
 * text is made from it on the spot. The indices have meaning only for the list they were made
 * from, so the two are replaced together.
 */
#include "ui/case_events_model.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <QStringList>

#include "core/time_text.h"
#include "core/wall_clock.h"
#include "ui/events_model.h"

namespace casemire::ui {

namespace {

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

QString joined(const std::vector<std::string> &parts, const char *separator = ", ")
{
    QStringList out;
    for (const auto &p : parts)
        out << q(p);
    return out.join(QString::fromUtf8(separator));
}

// Keeps the order in which texts were first seen and drops empty ones: "left", "right", "left"
// gives "left", "right". The search is linear, which suits the few values one cell holds.
void add_unique(std::vector<std::string> &to, const std::string &text)
{
    if (!text.empty() && std::find(to.begin(), to.end(), text) == to.end())
        to.push_back(text);
}

} // namespace

CaseEventsModel::CaseEventsModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

// A null list is accepted and gives an empty table. The filter and the sort column stay as they
// were and are applied to the new list. The zone is stored inside the same reset because both a
// column title and the cell texts are made from it.
void CaseEventsModel::set_list(std::shared_ptr<const CaseEventList> list, const std::string &zone)
{
    beginResetModel();
    list_ = std::move(list);
    zone_ = zone;
    _refilter();
    endResetModel();
}

void CaseEventsModel::set_filter(const CaseEventFilter &filter)
{
    beginResetModel();
    filter_ = filter;
    _refilter();
    endResetModel();
}

// Filters first, then orders what is left. It changes the number of rows without telling the
// views, so callers run it between beginResetModel and endResetModel.
void CaseEventsModel::_refilter()
{
    shown_ = list_ ? list_->filter(filter_) : std::vector<int>{};
    // The list's own order is the wall clock's; any other column re-sorts the rows kept.
    if (!list_ || sort_column_ < 0 ||
        (sort_column_ == WALL_CLOCK && sort_order_ == Qt::AscendingOrder))
        return;
    // Reversing is enough here because the filtered rows are already in ascending clock order.
    // Rows with equal times change places too, unlike in the stable sorts below.
    if (sort_column_ == WALL_CLOCK) {
        std::reverse(shown_.begin(), shown_.end());
        return;
    }
    const CaseEventList &l = *list_;
    const int column = sort_column_;
    // Compares two list rows by their indices. Spans are compared by where they start, for file
    // time as well as frames. Rows that compare equal keep the list's own order, since the sort is
    // stable.
    const auto less = [&](int a, int b) {
        const CaseRow &x = l.rows()[a];
        const CaseRow &y = l.rows()[b];
        switch (column) {
        case CAMERA:
            return l.sources()[x.source].camera < l.sources()[y.source].camera;
        case VIDEO:
            return l.sources()[x.source].video_name < l.sources()[y.source].video_name;
        case FILE_TIME:
            return x.start_s < y.start_s;
        case FRAMES:
            return x.frame < y.frame;
        case KIND:
            return x.kind < y.kind;
        case DURATION:
            return x.duration_s() < y.duration_s();
        default:
            return false;
        }
    };
    if (sort_order_ == Qt::AscendingOrder)
        std::stable_sort(shown_.begin(), shown_.end(), less);
    else
        std::stable_sort(shown_.begin(), shown_.end(), [&](int a, int b) { return less(b, a); });
}

void CaseEventsModel::sort(int column, Qt::SortOrder order)
{
    // The comparison has no case for the remaining columns, so a request for one of them, or for
    // column -1, leaves the present order alone and causes no reset.
    const bool sortable = column == CAMERA || column == VIDEO || column == WALL_CLOCK ||
                          column == FILE_TIME || column == FRAMES || column == KIND ||
                          column == DURATION;
    if (!sortable)
        return;
    beginResetModel();
    sort_column_ = column;
    sort_order_ = order;
    _refilter();
    endResetModel();
}

// The pointer leads into the list itself, so it must not be kept beyond the life of that list.
const CaseRow *CaseEventsModel::row_at(int row) const
{
    if (!list_ || row < 0 || row >= static_cast<int>(shown_.size()))
        return nullptr;
    return &list_->rows()[shown_[row]];
}

int CaseEventsModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent asks for the children of a cell, and a flat table has none.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int CaseEventsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant CaseEventsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case CAMERA:
        return tr("Camera");
    case VIDEO:
        return tr("Video");
    case WALL_CLOCK:
        return tr("Wall clock (%1)").arg(q(zone_));
    case FILE_TIME:
        return tr("File time");
    case FRAMES:
        return tr("Frames");
    case KIND:
        return tr("Kind");
    case WHAT:
        return tr("What");
    case DURATION:
        return tr("Duration");
    case AREAS:
        return tr("Areas (dwell)");
    case DIRECTION:
        return tr("Direction");
    case COLOURS:
        return tr("Colours");
    default:
        return {};
    }
}

QVariant CaseEventsModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1, which row_at turns into null, so it ends here.
    const CaseRow *row = row_at(index.row());
    if (!row)
        return {};
    // Gives the index into the list's rows, not the position in the view, so it names the same row
    // however the table is sorted or filtered.
    if (role == ROW_ROLE)
        return shown_[index.row()];
    if (role == Qt::DisplayRole)
        return text(*row, index.column());
    if (role == Qt::ToolTipRole && index.column() == WALL_CLOCK && !row->wall_start_ms)
        return tr("This video has no wall clock: set one with Tools > Set Video Wall Clock...");
    if (role == Qt::TextAlignmentRole &&
        (index.column() == FRAMES || index.column() == DURATION || index.column() == FILE_TIME))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

// The row must come from the current list, which must not be null: its source and track numbers
// are looked up in that list's own tables.
QString CaseEventsModel::text(const CaseRow &row, int column) const
{
    const CaseEventList &l = *list_;
    const auto tracks_of_row = [&] {
        std::vector<const TrackKeys *> out;
        for (const int t : row.tracks)
            out.push_back(&l.tracks()[t]);
        return out;
    };
    switch (column) {
    case CAMERA:
        return q(l.sources()[row.source].camera);
    case VIDEO:
        return q(l.sources()[row.source].video_name);
    case WALL_CLOCK:
        return row.wall_start_ms ? q(format_wall_ms(*row.wall_start_ms, zone_)) : tr("no clock");
    case FILE_TIME:
        // An event is a single moment and shows one time; an incident or a track shows its start
        // and end. The frames column follows the same rule.
        return row.kind == CaseRowKind::Event
                   ? q(media_time_text(row.start_s))
                   : QStringLiteral("%1 – %2").arg(q(media_time_text(row.start_s)),
                                                   q(media_time_text(row.end_s)));
    case FRAMES:
        return row.kind == CaseRowKind::Event
                   ? QString::number(row.frame)
                   : QStringLiteral("%1–%2").arg(row.frame).arg(row.end_frame);
    case KIND:
        return row.kind == CaseRowKind::Incident ? tr("Incident")
               : row.kind == CaseRowKind::Track  ? tr("Track")
                                                 : tr("Event");
    case WHAT:
        if (const Incident *i = row.incident())
            return i->classes.empty()
                       ? tr("Incident %1").arg(i->number)
                       : tr("Incident %1: %2").arg(i->number).arg(joined(i->classes));
        if (const Track *t = row.track())
            return q(t->label());
        if (row.event) {
            const QString found = EventsModel::found_text(*row.event);
            // The found text wins when there is one. Otherwise type and confidence are shown, and
            // trimming removes the space left over when one of them is empty.
            return found.isEmpty() ? QStringLiteral("%1 %2")
                                         .arg(EventsModel::type_text(*row.event),
                                              EventsModel::confidence_text(*row.event))
                                         .trimmed()
                                   : found;
        }
        return {};
    case DURATION:
        return row.kind == CaseRowKind::Event ? QString()
                                              : q(fmt::format("{:.1f} s", row.duration_s()));
    case AREAS: {
        // Each area once, at the longest stay of the row's tracks.
        std::map<int, double> dwell;
        // A new map entry starts at 0.0, so max works from the first track on. Two tracks staying
        // 3.0 s and 5.5 s in one area show 5.5 s, not the sum of 8.5 s. The map also keeps the
        // areas in index order.
        for (const TrackKeys *t : tracks_of_row())
            for (const auto &a : t->areas)
                dwell[a.area] = std::max(dwell[a.area], a.dwell_s);
        QStringList parts;
        for (const auto &[area, seconds] : dwell)
            parts << q(fmt::format("{} {:.1f} s", l.areas()[area].name, seconds));
        return parts.join(QStringLiteral(", "));
    }
    case DIRECTION: {
        std::vector<std::string> out;
        for (const TrackKeys *t : tracks_of_row())
            if (t->direction >= 0)
                add_unique(out, l.directions()[t->direction]);
        return joined(out);
    }
    case COLOURS: {
        std::vector<std::string> out;
        for (const TrackKeys *t : tracks_of_row()) {
            // A track with neither colour adds nothing, while one with a single known colour shows
            // a question mark for the other, as in "red / ?". Equal pairs appear once.
            if (t->upper_colour < 0 && t->lower_colour < 0)
                continue;
            const auto name = [&](int c) { return c >= 0 ? l.colours()[c] : std::string("?"); };
            add_unique(out, name(t->upper_colour) + " / " + name(t->lower_colour));
        }
        return joined(out, "; ");
    }
    default:
        return {};
    }
}

} // namespace casemire::ui
