/*
 * Flattens the tracks, incidents and events of a case into one vector of rows and replaces the
 * names the filters ask about with index numbers. build() makes the track rows first because
 * incident and event rows store indices into the finished track list, and it sorts a separate
 * index vector last. filter() turns the question into the same numbers once through asked(), then
 * tests the rows in sorted order with row_passes(), which hands questions about tracks to
 * track_passes(). Filtering changes no member, so one built list can answer many filters.
 */
#include "core/case_event_list.h"

#include <algorithm>
#include <map>

#include "core/wall_clock.h"

namespace casemire {

// Gives an empty list unless the metadata is an object of type "detections" with an array of
// items; malformed items are skipped one by one. Items person 0.6, car 0.8, person 0.9 give person
// 0.9, then car 0.8.
std::vector<std::pair<std::string, double>> classes_found(const Event &event)
{
    std::vector<std::pair<std::string, double>> found;
    const Json &metadata = event.metadata;
    if (!metadata.is_object())
        return found;
    const auto type = metadata.find("type");
    if (type == metadata.end() || *type != "detections")
        return found;
    const auto items = metadata.find("items");
    if (items == metadata.end() || !items->is_array())
        return found;
    for (const Json &item : *items) {
        if (!item.is_object())
            continue;
        const auto name = item.find("class_name");
        if (name == item.end() || !name->is_string() || name->get<std::string>().empty())
            continue;
        const auto conf = item.find("confidence");
        // A missing or non-numeric confidence counts as 0, so the class is still listed.
        const double confidence = conf != item.end() && conf->is_number() ? conf->get<double>() : 0;
        const std::string text = name->get<std::string>();
        const auto known = std::find_if(found.begin(), found.end(),
                                        [&](const auto &entry) { return entry.first == text; });
        if (known == found.end())
            found.emplace_back(text, confidence);
        else
            known->second = std::max(known->second, confidence);
    }
    // The stable sort keeps classes of equal confidence in the order in which the items first
    // named them.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return found;
}

// Null for the other kinds of row. The pointer goes into the object held by `of`, so it must not
// outlive the last holder of those tracks. An index outside the vector, such as the default -1,
// makes at() throw.
const Incident *CaseRow::incident() const
{
    return kind == CaseRowKind::Incident && of ? &of->incidents.at(index) : nullptr;
}

const Track *CaseRow::track() const
{
    return kind == CaseRowKind::Track && of ? &of->tracks.at(index) : nullptr;
}

// area_move and colour_part do not count here: they only refine an area, dwell or colour question
// and ask nothing alone.
bool CaseEventFilter::asks_about_tracks() const
{
    return area_id || min_dwell_s > 0.0 || direction || colour;
}

namespace {

// Index of `name` in a dictionary, added when new.
int index_in(std::vector<std::string> &names, std::map<std::string, int> &known,
             const std::string &name)
{
    // The size is read before the name is appended, so it is the position the name will get. With
    // "car" already at 0, "person" gets 1, and a second "car" leaves the map as it is and returns
    // 0.
    const auto [it, added] = known.emplace(name, static_cast<int>(names.size()));
    if (added)
        names.push_back(name);
    return it->second;
}

} // namespace

CaseEventList CaseEventList::build(const Project &project)
{
    CaseEventList list;
    std::map<std::string, int> class_index, area_index, direction_index, colour_index;
    const auto class_bit = [&](const std::string &name) -> std::optional<std::size_t> {
        // The name enters the dictionary in any case; only the bit has a limit. Index 127 still
        // gets one, index 128 gives nullopt and the row's set stays without it.
        const int i = index_in(list.classes_, class_index, name);
        return i < static_cast<int>(MAX_LISTED_CLASSES) ? std::optional<std::size_t>(i)
                                                        : std::nullopt;
    };

    struct VideoInfo
    {
        int source = 0;
        std::optional<VideoClock> clock;
        VideoTracksPtr tracks;
        std::vector<int> track_rows; // in the order of the video's tracks
    };
    // The map is walked in order of video id, while source numbers follow the order of
    // project.videos. The final sort therefore compares `source` and not the order in which rows
    // were added.
    std::map<std::string, VideoInfo> videos;
    for (const auto &v : project.videos) {
        VideoInfo info;
        const ViewPtr view = project.get_view_for_video(v->id);
        info.source = static_cast<int>(list.sources_.size());
        list.sources_.push_back({view ? view->name : v->name, v->name});
        info.clock = video_clock(project, v->id);
        if (const auto t = project.tracks.find(v->id); t != project.tracks.end())
            info.tracks = t->second;
        videos.emplace(v->id, std::move(info));
    }
    // Reads start_s and end_s, so it must be called after both are set. Both wall times are set
    // together or not at all, which row_passes() relies on.
    const auto place = [](CaseRow &row, const VideoInfo &info) {
        row.source = info.source;
        if (info.clock) {
            row.wall_start_ms = info.clock->wall_ms(row.start_s);
            row.wall_end_ms = info.clock->wall_ms(row.end_s);
        }
    };

    // Tracks first: incidents and events refer to them.
    for (auto &[id, info] : videos) {
        if (!info.tracks)
            continue;
        const VideoTracks &vt = *info.tracks;
        for (std::size_t i = 0; i < vt.tracks.size(); ++i) {
            const Track &t = vt.tracks[i];
            CaseRow row;
            row.kind = CaseRowKind::Track;
            row.video_id = id;
            row.of = info.tracks;
            row.index = static_cast<int>(i);
            row.frame = t.first_frame();
            row.end_frame = t.last_frame();
            row.start_s = t.first_s();
            row.end_s = t.last_s();
            place(row, info);
            TrackKeys keys;
            // The row is appended at the end of this pass, so the present size is its index.
            // Nothing else may be added to rows_ in between.
            keys.row = static_cast<int>(list.rows_.size());
            // Kept as a number beside the bit set because track_passes() compares the class of a
            // single track, also for a class beyond the last bit.
            keys.class_index = index_in(list.classes_, class_index, t.class_name);
            if (const auto bit = class_bit(t.class_name))
                row.classes.set(*bit);
            // The direction is entered whatever its text is, whereas an empty colour stays out of
            // the dictionary and leaves the key at -1.
            keys.direction = index_in(list.directions_, direction_index, t.direction);
            if (!t.upper_colour.empty())
                keys.upper_colour = index_in(list.colours_, colour_index, t.upper_colour);
            if (!t.lower_colour.empty())
                keys.lower_colour = index_in(list.colours_, colour_index, t.lower_colour);
            for (const auto &visit : t.visits) {
                // An area is known by its id; the name that came with its first visit is the one
                // listed.
                if (area_index.emplace(visit.area_id, static_cast<int>(list.areas_.size())).second)
                    list.areas_.push_back({visit.area_id, visit.area_name});
                const int a = area_index.at(visit.area_id);
                // Visits to the same area share one entry, so their times add up: stays of 12 s
                // and 20 s give 32 s and meet a minimum of 30 s.
                auto it = std::find_if(keys.areas.begin(), keys.areas.end(),
                                       [a](const TrackKeys::Area &x) { return x.area == a; });
                if (it == keys.areas.end())
                    it = keys.areas.insert(keys.areas.end(), TrackKeys::Area{a});
                it->dwell_s += visit.dwell_s;
                // A track already inside the area on its first picture was not seen coming in. If
                // the track begins at frame 100, a visit entered at 100 does not count as
                // entering, one entered at 140 does.
                it->entered |= visit.entered_frame > t.first_frame();
                it->left |= visit.left_frame.has_value();
            }
            const int track_id = static_cast<int>(list.tracks_.size());
            row.tracks = {track_id};
            // Holds indices into tracks_, not rows_. Entry k belongs to vt.tracks[k], and the
            // passes below depend on this match, so no track may be skipped without an entry.
            info.track_rows.push_back(track_id);
            list.tracks_.push_back(std::move(keys));
            list.rows_.push_back(std::move(row));
        }
    }

    for (auto &[id, info] : videos) {
        if (!info.tracks)
            continue;
        const VideoTracks &vt = *info.tracks;
        for (std::size_t i = 0; i < vt.incidents.size(); ++i) {
            const Incident &incident = vt.incidents[i];
            CaseRow row;
            row.kind = CaseRowKind::Incident;
            row.video_id = id;
            row.of = info.tracks;
            row.index = static_cast<int>(i);
            row.frame = incident.start_frame;
            row.end_frame = incident.end_frame;
            row.start_s = incident.start_s;
            row.end_s = incident.end_s;
            place(row, info);
            for (const auto &name : incident.classes)
                if (const auto bit = class_bit(name))
                    row.classes.set(*bit);
            // Ids are looked up among the tracks of the same video only. An id without a track
            // there adds nothing to the row.
            for (const auto &track_id : incident.track_ids)
                for (std::size_t k = 0; k < vt.tracks.size(); ++k)
                    if (vt.tracks[k].id == track_id)
                        row.tracks.push_back(info.track_rows[k]);
            list.rows_.push_back(std::move(row));
        }
    }

    for (const auto &e : project.events) {
        // An event whose video is not among the project's videos gets no row, as there is no
        // source to show for it.
        const auto info = videos.find(e->video_id);
        if (info == videos.end())
            continue;
        CaseRow row;
        row.kind = CaseRowKind::Event;
        row.video_id = e->video_id;
        row.event = e;
        row.frame = row.end_frame = e->frame;
        row.start_s = row.end_s = e->timestamp;
        place(row, info->second);
        // The confidence is dropped here: a set bit says that the class was named, however weakly.
        for (const auto &[name, confidence] : classes_found(*e))
            if (const auto bit = class_bit(name))
                row.classes.set(*bit);
        // The tracks the detector followed through the event's picture.
        if (const VideoTracksPtr &vt = info->second.tracks)
            for (std::size_t k = 0; k < vt->tracks.size(); ++k)
                if (vt->tracks[k].first_frame() <= e->frame &&
                    vt->tracks[k].last_frame() >= e->frame)
                    row.tracks.push_back(info->second.track_rows[k]);
        list.rows_.push_back(std::move(row));
    }

    // The indices are sorted and the rows stay where they are, because TrackKeys::row and the
    // results of filter() refer to positions in rows_.
    list.order_.resize(list.rows_.size());
    for (std::size_t i = 0; i < list.order_.size(); ++i)
        list.order_[i] = static_cast<int>(i);
    const auto &rows = list.rows_;
    // Rows with a clock come first, by start time; ties and rows without a clock go by source,
    // then frame. Rows equal in all of these keep the order they were added in: tracks, incidents,
    // events.
    std::stable_sort(list.order_.begin(), list.order_.end(), [&](int a, int b) {
        const CaseRow &x = rows[a];
        const CaseRow &y = rows[b];
        if (x.wall_start_ms.has_value() != y.wall_start_ms.has_value())
            return x.wall_start_ms.has_value();
        if (x.wall_start_ms && *x.wall_start_ms != *y.wall_start_ms)
            return *x.wall_start_ms < *y.wall_start_ms;
        if (x.source != y.source)
            return x.source < y.source;
        return x.frame < y.frame;
    });
    return list;
}

CaseEventList::Asked CaseEventList::asked(const CaseEventFilter &filter) const
{
    // With classes {person, car}, "car" gives 1, "bus" gives -2 and an unset name gives -1.
    // Keeping the last two apart matters: -1 skips the test, while -2 makes row_passes() refuse
    // the row.
    const auto find = [](const std::vector<std::string> &names,
                         const std::optional<std::string> &name) {
        if (!name)
            return -1;
        const auto it = std::find(names.begin(), names.end(), *name);
        return it == names.end() ? -2 : static_cast<int>(it - names.begin());
    };
    Asked a;
    a.class_index = find(classes_, filter.class_name);
    a.direction = find(directions_, filter.direction);
    a.colour = find(colours_, filter.colour);
    if (filter.area_id) {
        const auto it = std::find_if(areas_.begin(), areas_.end(),
                                     [&](const Area &x) { return x.id == *filter.area_id; });
        a.area = it == areas_.end() ? -2 : static_cast<int>(it - areas_.begin());
    }
    return a;
}

bool CaseEventList::track_passes(const TrackKeys &track, const CaseEventFilter &filter,
                                 const Asked &a) const
{
    if (a.class_index != -1 && track.class_index != a.class_index)
        return false;
    if (a.direction != -1 && track.direction != a.direction)
        return false;
    // The -1 test has to come first, since a track without a known colour also holds -1 and would
    // otherwise seem to match.
    if (a.colour != -1) {
        const bool upper = track.upper_colour == a.colour;
        const bool lower = track.lower_colour == a.colour;
        const bool ok = filter.colour_part == ColourPart::Upper   ? upper
                        : filter.colour_part == ColourPart::Lower ? lower
                                                                  : upper || lower;
        if (!ok)
            return false;
    }
    // Needed before the loop: a track that visited no area would fail there although nothing about
    // areas was asked. A move without an area or a minimum stay is thus ignored.
    if (a.area == -1 && filter.min_dwell_s <= 0.0)
        return true;
    // One area must meet all the conditions. With no area chosen, 20 s in one and 15 s in another
    // do not make a stay of 30 s.
    for (const auto &stay : track.areas) {
        if (a.area != -1 && stay.area != a.area)
            continue;
        // The small allowance keeps a sum of visits that rounding left just under the bound, such
        // as 29.9999999999 for 30.
        if (stay.dwell_s + 1e-9 < filter.min_dwell_s)
            continue;
        if (filter.area_move == AreaMove::Entering && !stay.entered)
            continue;
        if (filter.area_move == AreaMove::Leaving && !stay.left)
            continue;
        return true;
    }
    return false;
}

bool CaseEventList::row_passes(const CaseRow &row, const CaseEventFilter &filter,
                               const Asked &a) const
{
    switch (row.kind) {
    case CaseRowKind::Incident:
        if (!filter.incidents)
            return false;
        break;
    case CaseRowKind::Track:
        if (!filter.tracks)
            return false;
        break;
    case CaseRowKind::Event:
        if (!filter.events)
            return false;
        break;
    }
    // Both bounds are inclusive and overlap is enough: a row from 14:29:50 to 14:30:10 passes a
    // lower bound of 14:30:00. The end time can be read unchecked because place() sets it along
    // with the start.
    if (filter.from_ms || filter.to_ms) {
        if (!row.wall_start_ms)
            return false;
        if (filter.from_ms && *row.wall_end_ms < *filter.from_ms)
            return false;
        if (filter.to_ms && *row.wall_start_ms > *filter.to_ms)
            return false;
    }
    if (a.class_index == -2 || a.area == -2 || a.direction == -2 || a.colour == -2)
        return false;
    // The range is tested first because test() throws for a position beyond the set. Asking for a
    // class numbered 128 or higher keeps no row.
    if (a.class_index >= 0 && (a.class_index >= static_cast<int>(MAX_LISTED_CLASSES) ||
                               !row.classes.test(static_cast<std::size_t>(a.class_index))))
        return false;
    // Without a question about tracks the bits above decide, so a row without tracks can pass.
    // With one, track_passes() also wants the class from the same track that answers the rest.
    if (!filter.asks_about_tracks())
        return true;
    // The same track must answer every question about tracks (a person in red who stayed).
    return std::any_of(row.tracks.begin(), row.tracks.end(),
                       [&](int t) { return track_passes(tracks_[t], filter, a); });
}

// Returns indices into rows(), not copies, in the order fixed by build(). The filter is translated
// once so that the loop compares numbers and not texts.
std::vector<int> CaseEventList::filter(const CaseEventFilter &filter) const
{
    const Asked a = asked(filter);
    std::vector<int> out;
    out.reserve(order_.size());
    for (const int i : order_)
        if (row_passes(rows_[i], filter, a))
            out.push_back(i);
    return out;
}

} // namespace casemire
