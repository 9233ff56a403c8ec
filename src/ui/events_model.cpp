/*
 * Turns one list of shared event records into the rows a list view shows. The records sit in
 * arrival order and a second list holds their arrival indexes in row order, so filtering and
 * sorting rewrite numbers and leave the records in place. A changed filter, search or sort key
 * tests and sorts the records again inside a model reset, while a single new event is slotted in
 * by binary search under the same ordering. Texts, colours and thumbnails are worked out when a
 * view asks for a row, with thumbnails and class names cached. Counts are brought up to date
 * before the statistics signal, because its listeners read them straight away.
 */
#include "ui/events_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <QBrush>
#include <QColor>
#include <QFileInfo>
#include <QImage>

#include "core/case_event_list.h"
#include "core/event_reason.h"
#include "core/time_text.h"

namespace casemire::ui {

namespace {

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace

EventsModel::EventsModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int EventsModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is itself a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant EventsModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1, for which event_at gives null, so one test covers it and rows
    // past the end.
    const EventPtr event = event_at(index.row());
    if (!event || index.column() != 0)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return row_text(*event, fps_);
    case Qt::ToolTipRole:
        return tooltip_text(*event, fps_);
    case Qt::DecorationRole:
        return _icon(*event);
    case Qt::BackgroundRole:
        // The flag is tested first here and for the text colour: an event both flagged and
        // reviewed is white on dark red, and grey marks one that is only reviewed.
        if (event->flagged)
            return QBrush(QColor(100, 0, 0));
        return {};
    case Qt::ForegroundRole:
        if (event->flagged)
            return QBrush(Qt::white);
        if (event->reviewed)
            return QBrush(Qt::gray);
        return {};
    case EventRole:
        // A bare pointer without ownership: it is good only as long as something still holds the
        // record.
        return QVariant::fromValue(static_cast<const void *>(event.get()));
    default:
        return {};
    }
}

QVariant EventsModel::_icon(const Event &event) const
{
    if (event.thumbnail.empty())
        return {};
    const QString path = q(event.thumbnail);
    // Null means the path was not tried yet or was pushed out of the cache, which is not the same
    // as a cached null pixmap.
    QPixmap *cached = icons_.object(path);
    if (!cached) {
        QPixmap pixmap;
        QImage image;
        // A picture that fails to load leaves the pixmap null, and that is cached too, so a
        // missing file is not looked for at every repaint. The shape is kept: 1920x1080 becomes
        // 80x45, 640x480 becomes 60x45.
        if (QFileInfo(path).isFile() && image.load(path) && !image.isNull())
            pixmap = QPixmap::fromImage(image.scaled(ICON_WIDTH, ICON_HEIGHT, Qt::KeepAspectRatio,
                                                     Qt::SmoothTransformation));
        cached = new QPixmap(pixmap);
        // The cache owns the pixmap from here on. Each entry has the default cost of 1, so the
        // limit of 400 is a number of thumbnails and the new one is never too costly to keep.
        icons_.insert(path, cached);
    }
    if (cached->isNull())
        return {};
    return *cached;
}

// ---- The events ---------------------------------------------------------------------------------

void EventsModel::set_events(const std::vector<EventPtr> &events)
{
    // From here until _rebuild the rows still hold indexes into the old list, so nothing in
    // between may look up a row or emit a signal.
    events_.clear();
    events_.reserve(events.size());
    for (const EventPtr &event : events)
        if (event)
            events_.push_back(event);
    // Both caches go before the rebuild, which may fill the class names again. Those are keyed by
    // record address, and a new record could sit at the address of a freed one.
    icons_.clear();
    classes_.clear();
    // Must come before _rebuild, whose statistics signal makes listeners read the counts.
    _recount();
    _rebuild();
    emit events_changed();
}

void EventsModel::add_event(const EventPtr &event)
{
    if (!event)
        return;
    // Taken before the append, so it is the index the new record is about to get.
    const int arrival = static_cast<int>(events_.size());
    // The record has to be in the list before the search below, since _before looks both events up
    // by index.
    events_.push_back(event);
    flagged_ += event->flagged ? 1 : 0;
    reviewed_ += event->reviewed ? 1 : 0;
    if (_passes(*event)) {
        // The newest arrival goes after every row it does not sort before: the order a whole
        // rebuild would give, without one (a run adds events one by one to long lists).
        const auto at = std::upper_bound(rows_.begin(), rows_.end(), arrival,
                                         [this](int a, int b) { return _before(a, b); });
        // With rows at frames 10, 20 and 30, a new event at frame 20 sorts before 30 only and
        // becomes row 2, after the older event at 20.
        const int row = static_cast<int>(at - rows_.begin());
        beginInsertRows({}, row, row);
        rows_.insert(at, arrival);
        endInsertRows();
    }
    emit statistics_changed();
    // Sent even when the filter hides the event, because listeners may draw the whole list and not
    // just the rows.
    emit events_changed();
}

void EventsModel::clear()
{
    // Records and rows are emptied within one reset, so a view never sees rows without their
    // records. Filter, search, sort order and rate stay as they were.
    beginResetModel();
    events_.clear();
    rows_.clear();
    icons_.clear();
    classes_.clear();
    flagged_ = 0;
    reviewed_ = 0;
    endResetModel();
    emit statistics_changed();
    emit events_changed();
}

// Compares pointers, not contents. As set_events drops nulls, a list containing one does not
// compare equal to what was kept from it.
bool EventsModel::holds(const std::vector<EventPtr> &events) const
{
    return events.size() == events_.size() &&
           std::equal(events.begin(), events.end(), events_.begin());
}

EventPtr EventsModel::event_at(int row) const
{
    if (row < 0 || row >= static_cast<int>(rows_.size()))
        return nullptr;
    return events_[static_cast<std::size_t>(rows_[static_cast<std::size_t>(row)])];
}

// Walks the shown rows only, so an event hidden by the filter or search gives -1 just as an
// unknown id does.
int EventsModel::row_of(const std::string &event_id) const
{
    for (std::size_t row = 0; row < rows_.size(); ++row)
        if (events_[static_cast<std::size_t>(rows_[row])]->id == event_id)
            return static_cast<int>(row);
    return -1;
}

// The record was edited before this call and its old state is gone, so the counts are taken
// afresh. The rebuild is needed because new notes may start or stop matching the search; its reset
// drops a view's selection. Cached class names stay, so this suits edits that leave the metadata
// alone.
void EventsModel::event_changed(const EventPtr &)
{
    _recount();
    _rebuild();
}

// ---- Filter, search, order ----------------------------------------------------------------------

void EventsModel::set_type_filter(const QString &type)
{
    type_filter_ = type;
    type_filter_std_ = type.toStdString();
    _rebuild();
}

void EventsModel::set_search_text(const QString &text)
{
    // Lowered once here, so matching needs to lower only the event's side.
    search_ = text.toLower();
    search_std_ = search_.toStdString();
    // In UTF-8 every byte of a non-ASCII character is 0x80 or above, so this picks out texts that
    // can be compared byte by byte.
    search_ascii_ = std::all_of(search_std_.begin(), search_std_.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    _rebuild();
}

void EventsModel::set_sort(SortKey key, bool descending)
{
    sort_key_ = key;
    descending_ = descending;
    _rebuild();
}

void EventsModel::set_display_fps(double fps)
{
    if (fps == fps_)
        return;
    // The Time order compares the stored timestamp and not event_seconds, so a new rate cannot
    // move a row.
    fps_ = fps;
    // Only the texts of records without their own time change; the order and the selection
    // stay (a rebuild here dropped the user's selection whenever the player measured a video).
    if (!rows_.empty())
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1),
                         {Qt::DisplayRole, Qt::ToolTipRole});
}

bool EventsModel::_passes(const Event &event) const
{
    if (!type_filter_std_.empty() && event.type != type_filter_std_)
        return false;
    if (search_.isEmpty())
        return true;
    if (search_ascii_) {
        // Plain ASCII text (the usual case) is matched without building a QString per event.
        const auto lower_equal = [](char a, char b) {
            // The cast matters: std::tolower is undefined for a negative char, which the bytes of
            // accented text can be.
            return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
        };
        for (const std::string *field :
             {&event.type, &event.subtype, &event.notes, &_classes_of(event)})
            if (std::search(field->begin(), field->end(), search_std_.begin(), search_std_.end(),
                            lower_equal) != field->end())
                return true;
        // A search across the spaces that join the fields.
        if (search_std_.find(' ') == std::string::npos)
            return false;
    }
    // Reached by non-ASCII searches, which need QString's case rules, and by those with a space:
    // "motion zone" is in neither field of type "motion", subtype "zone", but is in the joined
    // text.
    const QString haystack =
        q(event.type + " " + event.subtype + " " + event.notes + " " + _classes_of(event))
            .toLower();
    return haystack.contains(search_);
}

// Has to give the same order as the sort in _rebuild, because add_event searches rows which that
// sort arranged. A key changed in one must change in the other.
bool EventsModel::_before(int a, int b) const
{
    const Event &x = *events_[static_cast<std::size_t>(a)];
    const Event &y = *events_[static_cast<std::size_t>(b)];
    // -1, 0, 1 by the key alone.
    int order = 0;
    const auto compare = [](const auto &l, const auto &r) { return l < r ? -1 : (r < l ? 1 : 0); };
    switch (sort_key_) {
    case SortKey::Frame:
        order = compare(x.frame, y.frame);
        break;
    case SortKey::Time:
        order = compare(x.timestamp, y.timestamp);
        break;
    case SortKey::Confidence:
        order = compare(x.confidence, y.confidence);
        break;
    case SortKey::Type:
        order = compare(x.type, y.type);
        if (order == 0)
            order = compare(x.frame, y.frame);
        break;
    }
    // Descending flips the whole key, so under Type the frames within a type run backwards too.
    // The arrival tie-break below is not flipped.
    if (order != 0)
        return descending_ ? order > 0 : order < 0;
    return a < b;
}

void EventsModel::_rebuild()
{
    // Keys taken out of the records once, so the sort compares numbers: comparing type names
    // through the records made sorting 50,000 events take several frame intervals.
    struct Keyed
    {
        // Holds the timestamp, the confidence or the rank of the type; the frame goes into the
        // integer beside it. A part the current key does not use stays 0 and so ties.
        double primary;
        std::int64_t secondary;
        int arrival;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(events_.size());
    std::map<std::string, int> type_rank;
    if (sort_key_ == SortKey::Type) {
        // The map keeps names in order, so numbering its entries gives ranks that sort like the
        // names: adaptive 0, motion 1, rfdetr 2. Hidden events get a rank too, which leaves gaps
        // but no wrong order.
        for (const EventPtr &event : events_)
            type_rank.emplace(event->type, 0);
        int rank = 0;
        for (auto &entry : type_rank)
            entry.second = rank++;
    }
    for (std::size_t i = 0; i < events_.size(); ++i) {
        const Event &event = *events_[i];
        if (!_passes(event))
            continue;
        Keyed key{0.0, 0, static_cast<int>(i)};
        switch (sort_key_) {
        case SortKey::Frame:
            key.secondary = event.frame;
            break;
        case SortKey::Time:
            key.primary = event.timestamp;
            break;
        case SortKey::Confidence:
            key.primary = event.confidence;
            break;
        case SortKey::Type:
            key.primary = type_rank[event.type];
            key.secondary = event.frame;
            break;
        }
        keyed.push_back(key);
    }
    const bool descending = descending_;
    std::sort(keyed.begin(), keyed.end(), [descending](const Keyed &a, const Keyed &b) {
        if (a.primary != b.primary)
            return descending ? a.primary > b.primary : a.primary < b.primary;
        if (a.secondary != b.secondary)
            return descending ? a.secondary > b.secondary : a.secondary < b.secondary;
        // Arrival numbers are unique, so no two keys are equal and std::sort, which is not stable,
        // still gives one fixed order.
        return a.arrival < b.arrival;
    });
    beginResetModel();
    rows_.clear();
    rows_.reserve(keyed.size());
    for (const Keyed &key : keyed)
        rows_.push_back(key.arrival);
    endResetModel();
    // Sent after the reset has ended, so listeners read the new row count.
    emit statistics_changed();
}

void EventsModel::_recount()
{
    flagged_ = 0;
    reviewed_ = 0;
    for (const EventPtr &event : events_) {
        flagged_ += event->flagged ? 1 : 0;
        reviewed_ += event->reviewed ? 1 : 0;
    }
}

QString EventsModel::statistics_text() const
{
    // With 340 events of which 12 are shown and 3 flagged this gives "12/340 events | 3 flagged".
    // The flagged and reviewed counts cover hidden events too.
    const int total = static_cast<int>(events_.size());
    const int shown = static_cast<int>(rows_.size());
    QString text =
        shown == total ? tr("%1 events").arg(total) : tr("%1/%2 events").arg(shown).arg(total);
    if (flagged_ > 0)
        text += tr(" | %1 flagged").arg(flagged_);
    if (reviewed_ > 0)
        text += tr(" | %1 reviewed").arg(reviewed_);
    return text;
}

// ---- Row texts ----------------------------------------------------------------------------------

double EventsModel::event_seconds(const Event &event, double fps)
{
    // The picture's own presentation time, as the analysis recorded it: on a file whose rate
    // varies, or that starts with B-frames, the frame number over the average rate is another
    // picture's time. Only a record without a time of its own (a picture after the first one at
    // 0 s) is timed from its number.
    if (event.timestamp > 0 || event.frame <= 0 || fps <= 0)
        return event.timestamp;
    // Frame 450 at 30 a second gives 15 s. The test above has ruled out a rate of 0.
    return static_cast<double>(event.frame) / fps;
}

QString EventsModel::type_text(const Event &event)
{
    QString text = q(event.type);
    if (!event.subtype.empty())
        text += QStringLiteral(" (%1)").arg(q(event.subtype));
    return text;
}

QString EventsModel::confidence_text(const Event &event)
{
    if (event.confidence == 0)
        return {};
    return QStringLiteral("%1%").arg(event.confidence * 100.0, 0, 'f', 0);
}

QString EventsModel::found_text(const Event &event)
{
    QStringList parts;
    for (const auto &[name, confidence] : classes_found(event))
        parts << QStringLiteral("%1 %2%").arg(q(name)).arg(confidence * 100.0, 0, 'f', 0);
    return parts.join(QStringLiteral(", "));
}

std::string EventsModel::found_classes(const Event &event)
{
    std::string out;
    for (const auto &entry : classes_found(event)) {
        std::string name = entry.first;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

const std::string &EventsModel::_classes_of(const Event &event) const
{
    const auto known = classes_.find(&event);
    if (known != classes_.end())
        return known->second;
    // References into an unordered_map survive later insertions, so _passes can hold this one
    // while it goes through the fields.
    return classes_.emplace(&event, found_classes(event)).first->second;
}

QString EventsModel::row_text(const Event &event, double fps)
{
    // An event is labelled with what was found on its picture; one without detections (motion)
    // with its analytic.
    const QString found = found_text(event);
    const QString label =
        found.isEmpty() ? QStringLiteral("%1 %2").arg(type_text(event), confidence_text(event))
                        : found;
    return QStringLiteral("%1\nFrame %2 | %3")
        .arg(label)
        .arg(event.frame)
        .arg(q(media_time_text(event_seconds(event, fps))));
}

QString EventsModel::tooltip_text(const Event &event, double fps)
{
    QStringList lines{tr("Frame: %1").arg(event.frame),
                      tr("Time: %1").arg(q(media_time_text(event_seconds(event, fps)))),
                      tr("Type: %1").arg(type_text(event))};
    if (const QString found = found_text(event); !found.isEmpty())
        lines << tr("Found: %1").arg(found);
    // One decimal here against none in the row: 0.873 reads 87.3% in the tooltip and 87% in the
    // list.
    if (event.confidence != 0)
        lines << tr("Confidence: %1%").arg(event.confidence * 100.0, 0, 'f', 1);
    for (const std::string &line : event_reason_lines(event.metadata))
        lines << q(line);
    if (!event.notes.empty())
        lines << tr("Notes: %1").arg(q(event.notes));
    if (event.reviewed)
        lines << QStringLiteral("✓ Reviewed");
    if (event.flagged)
        lines << QStringLiteral("⚑ Flagged");
    return lines.join(QLatin1Char('\n'));
}

} // namespace casemire::ui
