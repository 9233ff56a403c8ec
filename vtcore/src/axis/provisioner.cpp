/*
 * Brings a camera's stored schedule in line with a list of weekly time windows, over four
 * interfaces tagged schedule1, json, rest and event1. The device's schedules are read and merged
 * into one list, the one with the wanted name is compared as normalized text, and it is then kept,
 * updated or created. The first two interfaces take one entry per window, while the other two take
 * a single iCalendar value that holds just one time range. Interfaces that a camera refuses are
 * remembered per base URL in a mutex-guarded store, which every read and write path consults
 * before asking.
 */
#include "vtcore/axis/provisioner.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>

#include "vtcore/log.h"

namespace vtcore::axis {

namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.axis.provisioner");
    return l;
}

// These are compared with the namespace of each parsed element, so an element of the same name in
// another namespace is passed over.
const char *const SCH_NS = "http://www.axis.com/vapix/ws/schedule1";
const char *const AEV_NS = "http://www.axis.com/vapix/ws/event1";

std::string trim(const std::string &text)
{
    // Text made up only of whitespace has no first character to keep and gives an empty string.
    // Past that check a last character must exist, so the length below cannot underflow.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string esc(const std::string &text)
{
    return AxisClient::xml_escape(text);
}

// --- What each camera lacks ---

std::mutex capabilities_mutex;
// Keyed by the client's base URL. The reference is handed out without locking, so callers must
// hold capabilities_mutex for as long as they use it.
std::map<std::string, AxisCapabilities> &capability_store()
{
    static std::map<std::string, AxisCapabilities> store;
    return store;
}

bool interface_absent(const AxisClient &client, const std::string &tag)
{
    // The lock covers the search as well as the lookup, since another thread may be appending to
    // the same list. Looking up a camera that is not yet known inserts an empty entry, which reads
    // as nothing absent.
    std::lock_guard lock(capabilities_mutex);
    const auto &list = capability_store()[client.base_url()].absent_schedule_interfaces;
    return std::find(list.begin(), list.end(), tag) != list.end();
}

// A refusal that says the interface is not there (as opposed to a passing network fault or a
// wrong password) is remembered.
void note_failure(const AxisClient &client, const std::string &tag, const std::exception &e)
{
    const auto *http_error = dynamic_cast<const AxisHttpError *>(&e);
    // Statuses 401 and 503 and other kinds of exception leave the interface open for the next
    // attempt. Any other HTTP status, for example 404 or 500, and any AxisApiError marks it
    // absent, and it then stays skipped until the camera's entry is changed or erased.
    const bool absent =
        (http_error && http_error->status() != 401 && http_error->status() != 503) ||
        dynamic_cast<const AxisApiError *>(&e);
    if (!absent)
        return;
    std::lock_guard lock(capabilities_mutex);
    auto &list = capability_store()[client.base_url()].absent_schedule_interfaces;
    // The tag is added once, so the log line below also appears once, even when two threads fail
    // on the same interface together.
    if (std::find(list.begin(), list.end(), tag) == list.end()) {
        list.push_back(tag);
        logger().info("Camera " + client.host() + " has no " + tag +
                      " schedule interface; it is not asked again");
    }
}

// --- Small XML helpers ---

void collect(const xml::Element &e, std::string_view name, std::string_view ns,
             std::vector<const xml::Element *> &out)
{
    // Walks depth first, so matches come out in document order and a match nested inside another
    // match is collected too. The element passed in is not tested itself. The collected pointers
    // refer into the parsed tree, which must outlive them.
    for (const auto &c : e.children) {
        if (c.name == name && c.ns == ns)
            out.push_back(&c);
        collect(c, name, ns, out);
    }
}

// Child element of the namespace (text trimmed), else the attribute of that name.
std::string field(const xml::Element &e, std::string_view name, std::string_view ns)
{
    for (const auto &c : e.children)
        if (c.name == name && c.ns == ns) {
            auto t = trim(c.text);
            if (!t.empty())
                return t;
            // Only the first matching child counts. If it is blank, the search ends and the
            // attribute is used, even when a later child has the same name.
            break;
        }
    return trim(e.attribute(name).value_or(""));
}

// Treats the count as seconds since midnight. For example 34200 gives hour 9, minute 570 % 60 = 30
// and second 0, so the text is 09:30:00 with colons and 093000 without.
std::string hms(schedule::TimeOfDay t, bool colons)
{
    const long long s = t.count();
    char text[32];
    std::snprintf(text, sizeof text, colons ? "%02lld:%02lld:%02lld" : "%02lld%02lld%02lld",
                  s / 3600, s / 60 % 60, s % 60);
    return text;
}

// The lookup ignores case, so Monday and monday both give MO. A name that is not in DAY_MAP also
// gives MO and raises no error.
std::string day_code(const std::string &day)
{
    const auto &map = DAY_MAP();
    const auto it = map.find(lower(day));
    return it == map.end() ? "MO" : it->second;
}

} // namespace

const std::map<std::string, std::string> &DAY_MAP()
{
    static const std::map<std::string, std::string> map{
        {"monday", "MO"}, {"tuesday", "TU"},  {"wednesday", "WE"}, {"thursday", "TH"},
        {"friday", "FR"}, {"saturday", "SA"}, {"sunday", "SU"}};
    return map;
}

// The days in week order, which DAY_MAP cannot supply because a std::map iterates its keys
// alphabetically, starting with friday.
const std::vector<std::string> &DAY_ORDER()
{
    static const std::vector<std::string> order{"monday", "tuesday",  "wednesday", "thursday",
                                                "friday", "saturday", "sunday"};
    return order;
}

// Returns a copy taken under the lock, so later changes to the store do not show in it. A camera
// not seen before gets a default entry.
AxisCapabilities capabilities(const AxisClient &client)
{
    std::lock_guard lock(capabilities_mutex);
    return capability_store()[client.base_url()];
}

void update_capabilities(const AxisClient &client,
                         const std::function<void(AxisCapabilities &)> &change)
{
    // The callback runs while the lock is held, which makes its read and write one step for other
    // threads. It must not call back into the capability functions here, because std::mutex is not
    // recursive, and it should not keep the reference it is given.
    std::lock_guard lock(capabilities_mutex);
    change(capability_store()[client.base_url()]);
}

// Drops all that was learned about the camera, so the next listing, creation or update asks every
// interface again.
void forget_capabilities(const AxisClient &client)
{
    std::lock_guard lock(capabilities_mutex);
    capability_store().erase(client.base_url());
}

// --- Schedule texts ---

std::string normalize_schedule_text(const std::string &text)
{
    // Reduces text from different interfaces to trimmed, non-empty lines joined by a single
    // newline, so that schedules can be compared as plain strings. Turning each carriage return
    // into a newline makes CRLF a newline plus an empty line, and the empty line is dropped below.
    std::string unified = text;
    std::replace(unified.begin(), unified.end(), '\r', '\n');
    std::string out;
    std::size_t start = 0;
    // The bound includes the size itself, where substr still accepts the position and yields an
    // empty line. The next start is then one past the size, which ends the loop.
    while (start <= unified.size()) {
        auto end = unified.find('\n', start);
        if (end == std::string::npos)
            end = unified.size();
        const auto line = trim(unified.substr(start, end - start));
        if (!line.empty())
            out += (out.empty() ? "" : "\n") + line;
        start = end + 1;
    }
    return out;
}

namespace {

// Builds the one-line form used to compare entries, such as
// START=08:00:00;END=17:00:00;RECURRENCE=FREQ=WEEKLY;BYDAY=MO. Empty parts are left out with their
// key, so an entry with no values gives an empty line that normalize_schedule_text removes.
std::string entry_line(const std::string &start, const std::string &end,
                       const std::string &recurrence)
{
    std::string line;
    const auto add = [&](const std::string &key, const std::string &value) {
        if (!value.empty())
            line += (line.empty() ? "" : ";") + key + "=" + value;
    };
    add("START", start);
    add("END", end);
    add("RECURRENCE", recurrence);
    return line;
}

} // namespace

// Must give the same text that get_schedules builds from schedule1 and json entries, because
// schedule_matches compares the two for equality. Lines follow the order of the windows, so the
// same entries in another order count as different.
std::string weekly_entries_spec(const std::vector<ScheduleWindow> &windows)
{
    std::string text;
    for (const auto &w : windows)
        text += entry_line(hms(w.from_time, true), hms(w.to_time, true),
                           "FREQ=WEEKLY;BYDAY=" + day_code(w.day_of_week)) +
                "\n";
    return normalize_schedule_text(text);
}

// The json counterpart of schedule1_entries. The keys and time format are the ones get_schedules
// reads back, so a change here has to be made there and in weekly_entries_spec as well.
nlohmann::json weekly_entries_json(const std::vector<ScheduleWindow> &windows)
{
    auto entries = nlohmann::json::array();
    for (const auto &w : windows)
        entries.push_back({{"startTime", hms(w.from_time, true)},
                           {"endTime", hms(w.to_time, true)},
                           {"recurrence", "FREQ=WEEKLY;BYDAY=" + day_code(w.day_of_week)}});
    return entries;
}

// Counts the different start and end pairs and ignores the day. Monday and Tuesday 08:00 to 17:00
// plus Saturday 10:00 to 14:00 give 2. A result above 1 means that single_ical_value has to leave
// windows out.
std::size_t distinct_time_ranges(const std::vector<ScheduleWindow> &windows)
{
    std::set<std::pair<long long, long long>> pairs;
    for (const auto &w : windows)
        pairs.insert({w.from_time.count(), w.to_time.count()});
    return pairs.size();
}

// Reduces the windows to one weekly iCalendar event by grouping them by time range and keeping the
// largest group. With Monday and Tuesday 08:00 to 17:00 and Saturday 10:00 to 14:00, the groups
// hold 2 and 1 days, so the result covers MO,TU and Saturday is dropped. No windows give an empty
// string, which callers take to mean that there is nothing to send.
std::string single_ical_value(const std::vector<ScheduleWindow> &windows)
{
    if (windows.empty())
        return {};
    struct Group
    {
        schedule::TimeOfDay start;
        schedule::TimeOfDay end;
        std::vector<std::string> codes;
    };
    // A vector rather than a map, so groups stay in the order in which their ranges first appear.
    // That order settles ties below.
    std::vector<Group> groups;
    for (const auto &w : windows) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group &g) {
            return g.start == w.from_time && g.end == w.to_time;
        });
        if (it == groups.end()) {
            groups.push_back({w.from_time, w.to_time, {}});
            it = groups.end() - 1;
        }
        it->codes.push_back(day_code(w.day_of_week));
    }
    const Group *best = &groups.front();
    // The strict comparison keeps the earlier group when two are equally large, so the same window
    // list always gives the same value.
    for (const auto &g : groups)
        if (g.codes.size() > best->codes.size())
            best = &g;
    std::string days;
    // Going through the codes in week order lists each day once and makes the text independent of
    // the order of the windows within the group. Otherwise a reordered list would look like a
    // changed schedule.
    for (const char *code : {"MO", "TU", "WE", "TH", "FR", "SA", "SU"})
        if (std::find(best->codes.begin(), best->codes.end(), code) != best->codes.end())
            days += (days.empty() ? "" : ",") + std::string(code);
    // A range that does not end after it starts runs past midnight and needs the next date. For
    // example 22:00 to 06:00 ends at 20260102T060000, and equal start and end times span a full
    // day.
    const std::string end_date = best->end > best->start ? "20260101" : "20260102";
    return "DTSTART:20260101T" + hms(best->start, false) + "\r\nDTEND:" + end_date + "T" +
           hms(best->end, false) + "\r\nRRULE:FREQ=WEEKLY;BYDAY=" + days;
}

// The result has three states. No value means the device schedule differs and needs an update,
// false means it holds the windows exactly, and true means it holds only the one range that
// single_ical_value could express.
std::optional<bool> schedule_matches(const AxisScheduleInfo &existing,
                                     const std::vector<ScheduleWindow> &windows)
{
    // Without schedule text there is nothing to compare, so the schedule is treated as different.
    if (existing.schedule_spec.empty())
        return std::nullopt;
    const auto weekly = weekly_entries_spec(windows);
    // Normalized because the built value uses CRLF while the text from the device has already been
    // through normalize_schedule_text.
    const auto ical = normalize_schedule_text(single_ical_value(windows));
    // Also true for an empty window list, which has zero ranges. The tests for an empty ical value
    // keep that case from counting as a match.
    const bool single = distinct_time_ranges(windows) <= 1;
    const auto &src = existing.source;
    if (src == "schedule1" || src == "json")
        return !weekly.empty() && existing.schedule_spec == weekly ? std::optional(false)
                                                                   : std::nullopt;
    if (src == "rest" || src == "event1") {
        if (ical.empty() || existing.schedule_spec != ical)
            return std::nullopt;
        // The text equals what would be sent through these interfaces. With one range that is the
        // whole schedule, giving false. With two or more, some windows were left out, giving true.
        return !single;
    }
    // For any other source the format is unknown, so both are tried. The iCalendar form is
    // accepted only when it loses nothing, so a collapsed schedule does not match here.
    if (!weekly.empty() && existing.schedule_spec == weekly)
        return false;
    if (single && !ical.empty() && existing.schedule_spec == ical)
        return false;
    return std::nullopt;
}

// --- Listing ---

namespace {

// A lower rank wins when several interfaces report the same schedule. A tag outside the table gets
// 99 and so loses to all listed ones.
int source_rank(const std::string &source)
{
    static const std::map<std::string, int> ranks{
        {"schedule1", 0}, {"json", 1}, {"rest", 2}, {"event1", 3}, {"unknown", 4}};
    const auto it = ranks.find(source);
    return it == ranks.end() ? 99 : it->second;
}

// Lets ids arrive as strings or numbers. The string "7" and the number 7 both become 7, and null
// becomes empty, which is also how the defaults for missing keys end up.
std::string json_text(const nlohmann::json &v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return v.dump();
}

} // namespace

// Asks the interfaces one after another and merges their answers by name. Each has its own try
// block, so a failure costs only the rest of that interface's items, and an empty list can mean
// either no schedules or no interface that answered.
std::vector<AxisScheduleInfo> get_schedules(const AxisClient &client)
{
    std::vector<std::string> keys;
    std::map<std::string, AxisScheduleInfo> merged;
    const auto add = [&](AxisScheduleInfo info) {
        if (info.schedule_id.empty() && info.name.empty())
            return;
        // Names are compared without case. A schedule without a name is keyed by its id, and the
        // prefix keeps that key apart from a schedule whose name happens to be the same text.
        const std::string key = info.name.empty() ? "id:" + info.schedule_id : lower(info.name);
        const auto it = merged.find(key);
        if (it == merged.end()) {
            keys.push_back(key);
            merged[key] = std::move(info);
            return;
        }
        const int held = source_rank(it->second.source);
        const int incoming = source_rank(info.source);
        // The better rank replaces the held entry as a whole. At equal rank, an entry with
        // schedule text replaces one without. Fields are not mixed, because an id belongs to the
        // interface that reported it and update_schedule starts with that source.
        if (incoming < held ||
            (incoming == held && !info.schedule_spec.empty() && it->second.schedule_spec.empty()))
            it->second = std::move(info);
    };

    if (!interface_absent(client, "schedule1")) {
        try {
            const auto root = xml::parse(client.get_schedules_xml(), "the GetSchedules answer");
            std::vector<const xml::Element *> found;
            collect(root, "Schedule", SCH_NS, found);
            for (const auto *s : found) {
                AxisScheduleInfo info{field(*s, "ScheduleID", SCH_NS), field(*s, "Name", SCH_NS),
                                      "", "schedule1"};
                std::vector<const xml::Element *> entries;
                // Searches inside this schedule only, so entries of other schedules do not mix in.
                // The lines built below must keep the form used by weekly_entries_spec.
                collect(*s, "ICalEntry", SCH_NS, entries);
                std::string text;
                for (const auto *e : entries)
                    text += entry_line(field(*e, "StartTime", SCH_NS), field(*e, "EndTime", SCH_NS),
                                       field(*e, "Recurrence", SCH_NS)) +
                            "\n";
                info.schedule_spec = normalize_schedule_text(text);
                add(std::move(info));
            }
        } catch (const std::exception &e) {
            note_failure(client, "schedule1", e);
            logger().info(std::string("Schedule1 SOAP API unavailable (") + e.what() +
                          "), continuing with other schedule APIs");
        }
    }
    if (!interface_absent(client, "json")) {
        try {
            for (const auto &item : client.get_schedules_json()) {
                if (!item.is_object())
                    continue;
                AxisScheduleInfo info;
                // The key id takes precedence over scheduleId whenever it is present, even if its
                // value is null.
                info.schedule_id = json_text(
                    item.contains("id") ? item["id"] : item.value("scheduleId", nlohmann::json()));
                info.name = json_text(item.value("name", nlohmann::json()));
                info.source = "json";
                const auto entries = item.contains("icalEntries")
                                         ? item["icalEntries"]
                                         : item.value("entries", nlohmann::json::array());
                std::string text;
                if (entries.is_array())
                    for (const auto &e : entries)
                        if (e.is_object())
                            text += entry_line(json_text(e.value("startTime", nlohmann::json())),
                                               json_text(e.value("endTime", nlohmann::json())),
                                               json_text(e.value("recurrence", nlohmann::json()))) +
                                    "\n";
                info.schedule_spec = normalize_schedule_text(text);
                add(std::move(info));
            }
        } catch (const std::exception &e) {
            note_failure(client, "json", e);
            logger().info(std::string("JSON Schedule API unavailable (") + e.what() +
                          "), continuing with other schedule APIs");
        }
    }
    if (!interface_absent(client, "rest")) {
        try {
            for (const auto &item : client.get_schedules_rest()) {
                if (!item.is_object())
                    continue;
                add({json_text(item.value("id", nlohmann::json())),
                     json_text(item.value("name", nlohmann::json())),
                     normalize_schedule_text(json_text(item.value("schedule", nlohmann::json()))),
                     "rest"});
            }
        } catch (const std::exception &e) {
            note_failure(client, "rest", e);
            logger().info(std::string("Event Schedule REST API unavailable (") + e.what() +
                          "), continuing with other schedule APIs");
        }
    }
    if (!interface_absent(client, "event1")) {
        try {
            const auto root =
                xml::parse(client.get_scheduled_events_xml(), "the GetScheduledEvents answer");
            std::vector<const xml::Element *> found;
            collect(root, "ScheduledEvent", AEV_NS, found);
            for (const auto *s : found) {
                AxisScheduleInfo info;
                info.source = "event1";
                // Children are matched by name alone here, without the namespace. The first
                // non-empty id is kept, whichever of the two names carries it.
                for (const auto &c : s->children) {
                    if ((c.name == "EventID" || c.name == "ScheduledEventID") &&
                        info.schedule_id.empty())
                        info.schedule_id = trim(c.text);
                    if (c.name == "Name")
                        info.name = trim(c.text);
                }
                if (const auto *ical = s->find("ICalendar"))
                    info.schedule_spec = normalize_schedule_text(ical->text);
                add(std::move(info));
            }
        } catch (const std::exception &e) {
            note_failure(client, "event1", e);
            logger().warning(std::string("Event1 scheduled-events API unavailable (") + e.what() +
                             ") \u2014 camera may not support onboard schedules");
        }
    }
    std::vector<AxisScheduleInfo> out;
    // The separate key list preserves the order in which schedules were first reported, since the
    // map would return them sorted by key.
    for (const auto &key : keys)
        out.push_back(merged[key]);
    return out;
}

std::optional<AxisScheduleInfo> find_schedule_by_name(const AxisClient &client,
                                                      const std::string &name)
{
    // Each call reads the full list from the camera again, so it costs a request for every
    // interface not marked absent. The comparison ignores case, and the first match is returned.
    for (auto &s : get_schedules(client))
        if (lower(s.name) == lower(name))
            return s;
    return std::nullopt;
}

std::optional<AxisScheduleInfo> find_veltrane_schedule(const AxisClient &client)
{
    return find_schedule_by_name(client, VELTRANE_SCHEDULE_NAME);
}

std::vector<std::pair<std::string, std::vector<ScheduleWindow>>>
group_windows_by_day(const std::vector<ScheduleWindow> &windows)
{
    std::vector<ScheduleWindow> lowered = windows;
    // Lowercased first, so that Monday and monday fall into the same group, and the day names
    // returned are lowercase as well.
    for (auto &w : lowered)
        w.day_of_week = lower(w.day_of_week);
    std::vector<std::pair<std::string, std::vector<ScheduleWindow>>> out;
    for (auto &w : schedule::day_windows(lowered)) {
        // A new group starts whenever the day differs from that of the window before. A day
        // therefore gets a single group only if day_windows returns its windows next to each
        // other.
        if (out.empty() || out.back().first != w.day_of_week)
            out.emplace_back(w.day_of_week, std::vector<ScheduleWindow>{});
        out.back().second.push_back(std::move(w));
    }
    return out;
}

std::string axis_daily_schedule_name(const std::string &day)
{
    return "veltrane-" + lower(day);
}

std::string axis_window_schedule_name(const ScheduleWindow &window)
{
    // Seconds are dropped when they are zero, so 08:00:00 becomes 0800 while 08:00:30 stays
    // 080030. Monday 08:00 to 17:00 thus gets the daily name for monday followed by -0800-1700.
    const auto compact = [](schedule::TimeOfDay t) {
        const auto text = hms(t, false);
        return t.count() % 60 == 0 ? text.substr(0, 4) : text;
    };
    return axis_daily_schedule_name(window.day_of_week) + "-" + compact(window.from_time) + "-" +
           compact(window.to_time);
}

bool is_axis_generated_schedule_name(const std::string &name)
{
    const auto n = lower(name);
    for (const auto &day : DAY_ORDER()) {
        const auto base = axis_daily_schedule_name(day);
        // Accepts the daily name itself or that name followed by a dash, so the window names match
        // too. The dash keeps out names that merely continue the day word, such as one ending in
        // mondays. What follows the dash is not checked.
        if (n == base || n.rfind(base + "-", 0) == 0)
            return true;
    }
    return false;
}

// --- Creating and updating ---

namespace {

// Writes one ICalEntry per window, so different time ranges are kept. The values are not escaped
// because they consist of formatted times and fixed day codes. The resulting text is placed
// unchanged into the envelopes for both creating and updating.
std::string schedule1_entries(const std::vector<ScheduleWindow> &windows)
{
    std::string xml;
    for (const auto &w : windows)
        xml += "<sch:ICalEntry><sch:StartTime>" + hms(w.from_time, true) +
               "</sch:StartTime><sch:EndTime>" + hms(w.to_time, true) +
               "</sch:EndTime><sch:Recurrence>FREQ=WEEKLY;BYDAY=" + day_code(w.day_of_week) +
               "</sch:Recurrence></sch:ICalEntry>";
    return xml;
}

std::string first_text(const std::string &document, std::string_view name, std::string_view ns)
{
    const auto root = xml::parse(document, "the camera's answer");
    std::vector<const xml::Element *> found;
    collect(root, name, ns, found);
    // Blank matches are skipped, so the first element that has real text wins. An answer without
    // one gives an empty string, while an answer that cannot be parsed throws to the caller.
    for (const auto *e : found)
        if (!trim(e->text).empty())
            return trim(e->text);
    return {};
}

// AddScheduledEvent with the iCalendar dialect the cameras expect on the value.
std::string add_scheduled_event(const AxisClient &client, const std::string &name,
                                const std::string &ical)
{
    return client.soap_request(AxisClient::soap_envelope(
        "aev", "<aev:AddScheduledEvent><aev:NewScheduledEvent><aev:Name>" + esc(name) +
                   "</aev:Name><aev:Schedule><aev:ICalendar Dialect=\"" + ICAL_DIALECT + "\">" +
                   esc(ical) +
                   "</aev:ICalendar></aev:Schedule></aev:NewScheduledEvent>"
                   "</aev:AddScheduledEvent>"));
}

std::string event_id_of(const std::string &answer)
{
    // The answer may carry the id under either name. EventID is tried first and the other only
    // when it is missing or blank.
    auto id = first_text(answer, "EventID", AEV_NS);
    if (id.empty())
        id = first_text(answer, "ScheduledEventID", AEV_NS);
    return id;
}

// Creation through one interface: the new id, "" when the interface answered without one;
// throws when it failed.
std::string create_via(const AxisClient &client, const std::string &tag,
                       const std::vector<ScheduleWindow> &windows, const std::string &name)
{
    const auto ical = single_ical_value(windows);
    const auto pairs = distinct_time_ranges(windows);
    const auto count = std::to_string(windows.size());
    if (tag == "schedule1") {
        const auto answer = client.add_schedule_xml(AxisClient::soap_envelope(
            "sch", "<sch:AddSchedule><sch:Name>" + esc(name) + "</sch:Name><sch:Type>" +
                       VELTRANE_SCHEDULE_TYPE + "</sch:Type>" + schedule1_entries(windows) +
                       "</sch:AddSchedule>"));
        return first_text(answer, "ScheduleID", SCH_NS);
    }
    if (tag == "json")
        return client.create_schedule_json(name, VELTRANE_SCHEDULE_TYPE,
                                           weekly_entries_json(windows));
    // The two interfaces handled above accept an empty entry list, but an empty window list has no
    // iCalendar form. The empty id makes create_schedule go on to the next interface.
    if (ical.empty())
        return {};
    if (tag == "rest") {
        if (pairs > 1)
            logger().warning("Event Schedule REST API only supports one interval schedule "
                             "string; collapsing " +
                             count + " windows to the most common time range");
        return client.create_schedule_rest(name, ical);
    }
    if (pairs > 1)
        logger().warning("Event1 AddScheduledEvent only supports one interval; collapsing " +
                         count + " windows to the most common time range");
    auto id = event_id_of(add_scheduled_event(client, name, ical));
    if (id.empty())
        logger().warning("AddScheduledEvent succeeded but no EventID in response");
    return id;
}

// Scheduled events are the one interface documented for current cameras, so they go first.
const std::vector<std::string> CREATE_ORDER{"event1", "schedule1", "json", "rest"};
// The first three change a schedule in place and keep its id. Event1 comes last because it removes
// the event and adds a new one, which can change the id.
const std::vector<std::string> UPDATE_ORDER{"schedule1", "json", "rest", "event1"};

} // namespace

std::string create_schedule(const AxisClient &client, const std::vector<ScheduleWindow> &windows,
                            const std::string &name)
{
    for (const auto &tag : CREATE_ORDER) {
        if (interface_absent(client, tag))
            continue;
        try {
            auto id = create_via(client, tag, windows, name);
            // An answer without an id is not a success, since callers need the id. The next
            // interface is tried, but the tag is not marked absent because nothing was thrown.
            if (!id.empty())
                return id;
        } catch (const std::exception &e) {
            note_failure(client, tag, e);
            logger().info("Schedule creation through " + tag + " failed (" + e.what() +
                          "), trying the next schedule interface");
        }
    }
    logger().error("Failed to create '" + name + "' schedule via all available APIs");
    return {};
}

std::string update_schedule(const AxisClient &client, const std::string &schedule_id,
                            const std::vector<ScheduleWindow> &windows, const std::string &name,
                            const std::string &source)
{
    // The interface that reported the schedule goes first, since the id came from it, and the
    // others follow in their usual order. For source rest the order is rest, schedule1, json,
    // event1. A source outside UPDATE_ORDER adds nothing at the front.
    std::vector<std::string> order;
    if (std::find(UPDATE_ORDER.begin(), UPDATE_ORDER.end(), source) != UPDATE_ORDER.end())
        order.push_back(source);
    for (const auto &tag : UPDATE_ORDER)
        if (tag != source)
            order.push_back(tag);
    const auto ical = single_ical_value(windows);
    const auto pairs = distinct_time_ranges(windows);
    const auto count = std::to_string(windows.size());
    for (const auto &tag : order) {
        if (interface_absent(client, tag))
            continue;
        try {
            if (tag == "schedule1") {
                client.soap_request(AxisClient::soap_envelope(
                    "sch", "<sch:SetSchedule><sch:ScheduleID>" + esc(schedule_id) +
                               "</sch:ScheduleID><sch:Name>" + esc(name) + "</sch:Name><sch:Type>" +
                               VELTRANE_SCHEDULE_TYPE + "</sch:Type>" + schedule1_entries(windows) +
                               "</sch:SetSchedule>"));
                return schedule_id;
            }
            if (tag == "json") {
                client.update_schedule_json(schedule_id, name, VELTRANE_SCHEDULE_TYPE,
                                            weekly_entries_json(windows));
                return schedule_id;
            }
            if (tag == "rest") {
                // An empty value or a false result moves on to the next interface without marking
                // this one absent. Only exceptions reach note_failure.
                if (ical.empty() || !client.update_schedule_rest(schedule_id, name, ical))
                    continue;
                if (pairs > 1)
                    logger().warning("Event Schedule REST API only supports one interval "
                                     "schedule string; collapsing " +
                                     count + " windows to the most common time range");
                return schedule_id;
            }
            // Scheduled events cannot be changed: remove and add again.
            client.remove_scheduled_event_xml(schedule_id);
            if (ical.empty())
                return {};
            if (pairs > 1)
                logger().warning("Event1 scheduled-event fallback only supports one interval; "
                                 "collapsing " +
                                 count + " windows to the most common time range");
            auto id = event_id_of(add_scheduled_event(client, name, ical));
            if (!id.empty()) {
                logger().info("Schedule updated via Event1 remove+add: " + schedule_id +
                              " \u2192 " + id);
                return id;
            }
            logger().warning("Event1 update succeeded but no EventID in response; "
                             "re-discovering schedule");
            // The new event has an id that the answer did not reveal, so it is looked up by name
            // in a fresh listing.
            const auto found = find_schedule_by_name(client, name);
            return found ? found->schedule_id : schedule_id;
        } catch (const std::exception &e) {
            note_failure(client, tag, e);
            logger().info("Schedule update through " + tag + " failed (" + e.what() +
                          "), trying the next schedule interface");
        }
    }
    logger().error("Failed to update schedule " + schedule_id + " via all APIs");
    return {};
}

namespace {

// Builds text for the debug log only. Ranges are sorted by start and then end, each followed by
// its days, as in 08:00:00-17:00:00: monday, tuesday | 10:00:00-14:00:00: saturday.
std::string ranges_summary(const std::vector<ScheduleWindow> &windows)
{
    if (windows.empty())
        return "(none)";
    std::map<std::pair<long long, long long>, std::vector<std::string>> groups;
    for (const auto &w : windows)
        groups[{w.from_time.count(), w.to_time.count()}].push_back(w.day_of_week);
    std::string out;
    for (const auto &[range, days] : groups) {
        std::string list;
        for (const auto &d : days)
            list += (list.empty() ? "" : ", ") + d;
        out += (out.empty() ? "" : " | ") + hms(schedule::TimeOfDay(range.first), true) + "-" +
               hms(schedule::TimeOfDay(range.second), true) + ": " + list;
    }
    return out;
}

} // namespace

// Returns the id under which the schedule is now known on the camera, or no value when creating or
// updating failed. Callers should use the returned id rather than one stored earlier, because an
// update can replace it.
std::optional<std::string> ensure_named_schedule(const AxisClient &client,
                                                 const std::vector<ScheduleWindow> &windows,
                                                 const std::string &name)
{
    const auto existing = find_schedule_by_name(client, name);
    if (!existing) {
        logger().info("Creating '" + name + "' schedule on device");
        const auto id = create_schedule(client, windows, name);
        if (id.empty()) {
            logger().error("Failed to create '" + name + "' schedule");
            return std::nullopt;
        }
        logger().info("Created schedule '" + name + "' with ID: " + id);
        return id;
    }
    const auto or_empty = [](const std::string &t) { return t.empty() ? "(empty)" : t; };
    logger().debug("Comparing Axis schedule '" + name + "' (ID: " + existing->schedule_id +
                   ", source: " + existing->source + "). Actual device schedule:\n" +
                   or_empty(existing->schedule_spec) + "\nDesired weekly time ranges: " +
                   ranges_summary(windows) + "\nDesired Schedule1/JSON schedule:\n" +
                   or_empty(weekly_entries_spec(windows)) + "\nDesired Event1/REST schedule:\n" +
                   or_empty(normalize_schedule_text(single_ical_value(windows))));
    // The condition tests whether there is a match at all, and the dereferenced value then tells
    // exact from collapsed. A collapsed match is also kept, because sending it again through the
    // same interface would produce the same text and, with event1, would replace the event on each
    // run.
    if (const auto match = schedule_matches(*existing, windows)) {
        if (!*match) {
            logger().debug(
                "Existing '" + name +
                "' schedule already matches desired windows (ID: " + existing->schedule_id + ")");
        } else {
            logger().warning(
                "Existing '" + name + "' schedule on Axis device is only a collapsed " +
                existing->source +
                " projection of the desired weekly windows (ID: " + existing->schedule_id +
                "). The camera's current schedule API path cannot represent multiple different "
                "time ranges exactly.");
        }
        return existing->schedule_id;
    }
    logger().debug("Updating existing '" + name + "' schedule (ID: " + existing->schedule_id + ")");
    // Passing the source makes the update start with the interface that this id came from.
    const auto id = update_schedule(client, existing->schedule_id, windows, name, existing->source);
    if (id.empty())
        return std::nullopt;
    // The id differs only after an event1 update, since the other interfaces return the id they
    // were given.
    if (id != existing->schedule_id)
        logger().info("Schedule '" + name + "' ID changed: " + existing->schedule_id + " \u2192 " +
                      id);
    return id;
}

std::optional<std::string> ensure_veltrane_schedule(const AxisClient &client,
                                                    const std::vector<ScheduleWindow> &windows)
{
    return ensure_named_schedule(client, windows, VELTRANE_SCHEDULE_NAME);
}

} // namespace vtcore::axis
