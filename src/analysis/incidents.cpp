/*
 * Reduces the examined pictures of a run to spans of consecutive firing, then merges those spans
 * into incidents. The builder takes one picture at a time and keeps the open span at the back of
 * its list; finish() returns a copy in which a span still open gets an estimated end.
 * build_incidents walks the spans in time order, grows one current incident, and closes it when
 * the gap to the next span is too long or the spans run out.
 */
#include "analysis/incidents.h"

#include <algorithm>
#include <optional>

#include "core/identity.h"

namespace casemire {

namespace {

void add_unique(std::vector<std::string> &to, const std::string &name)
{
    if (!name.empty() && std::find(to.begin(), to.end(), name) == to.end())
        to.push_back(name);
}

void add_all(std::vector<std::string> &to, const std::vector<std::string> &names)
{
    for (const auto &n : names)
        add_unique(to, n);
}

} // namespace

void FiringSpanBuilder::add(const ExaminedPicture &picture)
{
    if (!picture.decided)
        return;
    if (decided_++ == 0)
        first_decided_s_ = picture.seconds;
    last_decided_s_ = picture.seconds;
    // The first quiet picture moves the end of the open span to its own time: firing at 1 s and 2
    // s, then quiet at 3 s, gives last_s 2 and end_s 3.
    if (!picture.fired) {
        if (open_)
            spans_.back().end_s = picture.seconds;
        open_ = false;
        return;
    }
    if (!open_) {
        FiringSpan span;
        span.first_frame = picture.frame;
        span.first_s = picture.seconds;
        spans_.push_back(std::move(span));
        open_ = true;
    }
    FiringSpan &span = spans_.back();
    span.last_frame = picture.frame;
    span.last_s = picture.seconds;
    span.end_s = picture.seconds;
    add_unique(span.types, picture.credited);
    for (const auto &s : picture.sightings)
        add_unique(span.classes, s.class_name);
}

// Decided pictures at 0, 1, 2 and 3 s give an interval of 3 / 3 = 1 s, so a span still open at 3 s
// ends at 4 s. A single decided picture gives no interval and adds 0. The stored spans stay
// unchanged, so add() can go on afterwards.
std::vector<FiringSpan> FiringSpanBuilder::finish() const
{
    std::vector<FiringSpan> out = spans_;
    if (open_ && !out.empty()) {
        const double interval =
            decided_ > 1 ? (last_decided_s_ - first_decided_s_) / static_cast<double>(decided_ - 1)
                         : 0.0;
        out.back().end_s = out.back().last_s + interval;
    }
    return out;
}

std::vector<Incident> build_incidents(const std::vector<FiringSpan> &spans,
                                      const IncidentSettings &settings,
                                      const std::vector<std::int64_t> &event_frames,
                                      const std::vector<Track> &tracks)
{
    std::vector<Incident> out;
    const auto close = [&](Incident &i) {
        // The 1e-9 keeps rounding from dropping a stretch whose length equals the minimum. A
        // dropped stretch uses up no number, since numbers follow the size of out.
        if (i.duration_s() + 1e-9 < settings.min_length_s)
            return;
        for (const std::int64_t f : event_frames)
            if (f >= i.start_frame && f <= i.end_frame)
                i.key_frames.push_back(f);
        std::sort(i.key_frames.begin(), i.key_frames.end());
        i.key_frames.erase(std::unique(i.key_frames.begin(), i.key_frames.end()),
                           i.key_frames.end());
        if (i.key_frames.empty())
            i.key_frames.push_back(i.start_frame);
        for (const auto &t : tracks) {
            // Both ends count: a track whose last frame is the incident's start frame still
            // belongs to it.
            if (t.last_frame() < i.start_frame || t.first_frame() > i.end_frame)
                continue;
            i.track_ids.push_back(t.id);
            add_unique(i.classes, t.class_name);
        }
        i.id = new_uuid();
        i.number = static_cast<int>(out.size()) + 1;
        out.push_back(std::move(i));
    };
    std::optional<Incident> current;
    for (const auto &span : spans) {
        if (current && span.first_s - current->end_s > settings.merge_gap_s + 1e-9) {
            close(*current);
            current.reset();
        }
        if (!current) {
            current.emplace();
            current->start_frame = span.first_frame;
            current->start_s = span.first_s;
        }
        current->end_frame = span.last_frame;
        current->end_s = span.end_s;
        add_all(current->types, span.types);
        add_all(current->classes, span.classes);
    }
    if (current)
        close(*current);
    return out;
}

} // namespace casemire
