/*
 * Keeps event rules in memory and serves them in three dialects: JSON for NxRules, ISAPI XML for
 * HikvisionRules and SOAP for AxisRules. Each constructor hooks the class's handle() into a
 * simulator as its extension; handle() returns true once it has answered and false to leave the
 * request to the simulator. Tests fill the state through setters, clients change it over HTTP, and
 * getters hand back copies taken under the object's own mutex_. The active_at(), notifies() and
 * acts_at() methods work out from that state whether a rule or host would take effect. The XML is
 * read by text search, not by a parser, so it depends on the exact tags and prefixes.
 */
#include "support/fake_http/rule_simulators.h"

#include <algorithm>
#include <cstdio>

#include <date/tz.h>

namespace casemire::test::fake_http {

namespace {

const char *const ISAPI_NS = "http://www.hikvision.com/ver20/XMLSchema";
const char *const SOAP_ENV = "http://www.w3.org/2003/05/soap-envelope";
const char *const ACTION_NS = "http://www.axis.com/vapix/ws/action1";
const char *const EVENT_NS = "http://www.axis.com/vapix/ws/event1";
// Used both in the event listing and to check added events, so a client that sends back the
// dialect it was given is accepted.
const char *const ICAL_DIALECT = "http://www.axis.com/vapix/ws/ical1";

// Returns the text between the first opening string at or after from and the next closing one,
// without either: "<id>7</id>" gives "7". A missing element and an empty one both give an empty
// string, so callers cannot tell them apart.
std::string between(const std::string &text, const std::string &open, const std::string &close,
                    std::size_t from = 0)
{
    const auto a = text.find(open, from);
    if (a == std::string::npos)
        return {};
    const auto b = text.find(close, a + open.size());
    if (b == std::string::npos)
        return {};
    return text.substr(a + open.size(), b - a - open.size());
}

// Whole blocks from an opening tag (followed by ">" or a blank) to its closing tag.
std::vector<std::string> blocks(const std::string &text, const std::string &tag)
{
    std::vector<std::string> out;
    const std::string open = "<" + tag;
    const std::string close = "</" + tag + ">";
    std::size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
        // The character after the name tells a tag from a longer one that starts the same way.
        // Looking for EventTriggerNotification, the search also hits EventTriggerNotificationList,
        // sees "L" and moves on; act:Condition and act:Conditions are told apart likewise.
        const char next = at + open.size() < text.size() ? text[at + open.size()] : '\0';
        if (next != '>' && next != ' ') {
            at += open.size();
            continue;
        }
        // A block ends at the first closing tag, so this relies on the tag not being nested in
        // itself. A block that is never closed ends the search, and those found before it are
        // kept.
        const auto end = text.find(close, at);
        if (end == std::string::npos)
            break;
        out.push_back(text.substr(at, end + close.size() - at));
        at = end + close.size();
    }
    return out;
}

std::string unescape(std::string text)
{
    // The ampersand has to come last. "&amp;lt;" stands for the text "&lt;"; decoding the
    // ampersand first would let the next pass turn it into "<".
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities) {
        std::string out;
        std::size_t at = 0;
        for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
            out += text.substr(at, hit - at) + to;
            at = hit + std::string(from).size();
        }
        text = out + text.substr(at);
    }
    return text;
}

// Works character by character in one pass, so the ampersands it writes are not escaped again.
// Apostrophes stay as they are, which is valid in text and in double-quoted attributes.
std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text. Without that, a replacement containing the
    // searched text would loop forever, as it would in rules_answer() when the prefix is "act" and
    // "<act:" is replaced by itself.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The path comes from the request and is escaped; text and sub go in as given, so callers must
// pass them ready for XML.
void isapi_status(Exchange &ex, int status, int code, const std::string &text,
                  const std::string &sub)
{
    ex.respond(status,
               std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ResponseStatus "
                           "version=\"2.0\" xmlns=\"") +
                   ISAPI_NS + "\"><requestURL>" + escape(ex.request().path) +
                   "</requestURL><statusCode>" + std::to_string(code) +
                   "</statusCode><statusString>" + text + "</statusString><subStatusCode>" + sub +
                   "</subStatusCode></ResponseStatus>",
               {{"Content-Type", "application/xml"}});
}

// The declarations are placed right after the closing quote of the envelope's namespace, so they
// must begin with a blank. They have to declare the prefixes used in body, or the answer is not
// namespace-valid XML.
void soap_answer(Exchange &ex, const std::string &body, const std::string &declarations = {})
{
    ex.respond(200,
               std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                           "xmlns:SOAP-ENV=\"") +
                   SOAP_ENV + "\"" + declarations + "><SOAP-ENV:Body>" + body +
                   "</SOAP-ENV:Body></SOAP-ENV:Envelope>",
               {{"Content-Type", "application/soap+xml; charset=utf-8"}});
}

// The subcode is given without its prefix, as "ter:" is written before it. The reason is inserted
// unescaped.
void soap_fault(Exchange &ex, const std::string &subcode, const std::string &reason)
{
    ex.respond(500,
               std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                           "xmlns:SOAP-ENV=\"") +
                   SOAP_ENV +
                   "\" xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Body>"
                   "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver"
                   "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:" +
                   subcode +
                   "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code><SOAP-ENV:Reason>"
                   "<SOAP-ENV:Text xml:lang=\"en\">" +
                   reason +
                   "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body>"
                   "</SOAP-ENV:Envelope>",
               {{"Content-Type", "application/soap+xml; charset=utf-8"}});
}

} // namespace

// --- Nx ---

NxRules::NxRules(NxSimulator &simulator)
{
    // The lambda holds a plain pointer to this object, so the object must live as long as the
    // simulator can still call it. The simulator keeps a single extension, so a later
    // set_extension() replaces this one.
    simulator.set_extension([this](Exchange &ex) { return handle(ex); });
}

void NxRules::set_rules(nlohmann::json rules)
{
    std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
}

nlohmann::json NxRules::rules() const
{
    std::lock_guard lock(mutex_);
    return rules_;
}

// An unknown id gives a JSON null, which active_at() catches with is_object(). Reading the id with
// a default lets rules without one be passed over instead of throwing.
nlohmann::json NxRules::rule(const std::string &id) const
{
    std::lock_guard lock(mutex_);
    for (const auto &r : rules_)
        if (r.value("id", "") == id)
            return r;
    return nullptr;
}

std::vector<nlohmann::json> NxRules::saves() const
{
    std::lock_guard lock(mutex_);
    return saves_;
}

// Tells whether the rule is in force at an instant, reading its schedule as a bit map of the
// week's hours in the given zone. An unknown or disabled rule is not in force; a rule with an
// empty schedule is in force at every hour.
bool NxRules::active_at(const std::string &rule_id, std::chrono::sys_seconds instant,
                        const std::string &zone) const
{
    using namespace std::chrono;
    const auto r = rule(rule_id);
    if (!r.is_object() || r.value("disabled", false))
        return false;
    const std::string hex = r.value("schedule", "");
    if (hex.empty())
        return true;
    // The week map is in local time, so the instant is converted first. The detour through
    // time_since_epoch() carries the value from the date library's type into the standard one.
    const local_seconds local(date::locate_zone(zone)->to_local(instant).time_since_epoch());
    const auto day = floor<days>(local);
    // iso_encoding() counts Monday as 1 to Sunday as 7; the map starts with Monday as 0.
    const int monday_first = static_cast<int>(weekday(day).iso_encoding()) - 1;
    const int hour = static_cast<int>(floor<hours>(local - day).count());
    // Tuesday 14:00 gives 1 * 24 + 14 = 38. That is digit 38 / 4 = 9, and 38 % 4 = 2 selects the
    // mask 8 >> 2 = 2, since the earliest hour is the highest bit of a digit. The last hour,
    // Sunday 23:00, is bit 167 in digit 41, so a schedule that is not empty needs 42 hex digits.
    const int bit = monday_first * 24 + hour;
    const int digit = std::stoi(hex.substr(static_cast<std::size_t>(bit / 4), 1), nullptr, 16);
    return (digit & (8 >> (bit % 4))) != 0;
}

bool NxRules::handle(Exchange &ex)
{
    const auto &req = ex.request();
    if (req.path == "/ec2/getEventRules" && req.method == "GET") {
        ex.respond(200, rules().dump(), {{"Content-Type", "application/json"}});
        return true;
    }
    if (req.path == "/ec2/saveEventRule" && req.method == "POST") {
        const auto rule = nlohmann::json::parse(req.body, nullptr, false);
        // The id must be known to exist before the comparison below, because operator[] on a const
        // object requires the key to be present.
        if (!rule.is_object() || !rule.contains("id")) {
            ex.respond(400, R"({"error":"400","errorString":"Invalid rule"})");
            return true;
        }
        std::lock_guard lock(mutex_);
        // Each accepted save is recorded, including repeated saves of one rule, so saves() shows
        // the history while rules() shows the outcome.
        saves_.push_back(rule);
        bool found = false;
        // The saved rule replaces the stored one as a whole: a field left out of the request is
        // gone afterwards, not kept. A rule with a new id is added at the end.
        for (auto &r : rules_)
            if (r.value("id", "") == rule["id"]) {
                r = rule;
                found = true;
            }
        if (!found)
            rules_.push_back(rule);
        ex.respond(200, rule.dump(), {{"Content-Type", "application/json"}});
        return true;
    }
    return false;
}

// --- Hikvision ---

HikvisionRules::HikvisionRules(HikvisionSimulator &simulator)
{
    simulator.set_extension([this](Exchange &ex) { return handle(ex); });
}

void HikvisionRules::set_triggers(std::vector<Trigger> triggers)
{
    std::lock_guard lock(mutex_);
    triggers_ = std::move(triggers);
}

void HikvisionRules::set_hosts(std::vector<Host> hosts)
{
    std::lock_guard lock(mutex_);
    hosts_ = std::move(hosts);
}

std::vector<HikvisionRules::Trigger> HikvisionRules::triggers() const
{
    std::lock_guard lock(mutex_);
    return triggers_;
}

std::optional<HikvisionRules::Trigger> HikvisionRules::trigger(const std::string &id) const
{
    std::lock_guard lock(mutex_);
    for (const auto &t : triggers_)
        if (t.id == id)
            return t;
    return std::nullopt;
}

std::vector<HikvisionRules::Host> HikvisionRules::hosts() const
{
    std::lock_guard lock(mutex_);
    return hosts_;
}

// A host notifies when it has an address, meaning a host name or an IP address other than the
// placeholder 0.0.0.0. With honours_enabled set, an enabled value of false also silences it, while
// an absent one counts as true. An unknown id gives false.
bool HikvisionRules::notifies(const std::string &host_id) const
{
    std::lock_guard lock(mutex_);
    for (const auto &h : hosts_)
        if (h.id == host_id)
            return ((!h.ip_address.empty() && h.ip_address != "0.0.0.0") || !h.host_name.empty()) &&
                   (!honours_enabled || h.enabled.value_or(true));
    return false;
}

std::vector<std::string> HikvisionRules::puts() const
{
    std::lock_guard lock(mutex_);
    return puts_;
}

std::vector<std::string> HikvisionRules::misses() const
{
    std::lock_guard lock(mutex_);
    return misses_;
}

// Builds the inside of an EventTrigger element; the caller adds the outer tag, with the namespace
// for a single trigger and without it in a list, where the root carries it. An empty description
// or channel is left out altogether. It takes no lock, so handle() can call it while holding one.
std::string HikvisionRules::trigger_xml(const Trigger &t) const
{
    std::string xml =
        "<id>" + escape(t.id) + "</id><eventType>" + escape(t.event_type) + "</eventType>";
    if (!t.description.empty())
        xml += "<eventDescription>" + escape(t.description) + "</eventDescription>";
    if (!t.channel.empty())
        xml += "<videoInputChannelID>" + t.channel + "</videoInputChannelID>";
    xml += "<EventTriggerNotificationList>";
    for (const auto &n : t.notifications)
        xml += "<EventTriggerNotification><id>" + escape(n.id) + "</id><notificationMethod>" +
               escape(n.method) + "</notificationMethod><notificationRecurrence>" +
               escape(n.recurrence) + "</notificationRecurrence></EventTriggerNotification>";
    return xml + "</EventTriggerNotificationList>";
}

std::string HikvisionRules::host_xml(const Host &h) const
{
    std::string xml =
        "<id>" + escape(h.id) + "</id><url>" + escape(h.url) +
        "</url><protocolType>HTTP</protocolType><parameterFormatType>XML"
        "</parameterFormatType><addressingFormatType>ipaddress"
        "</addressingFormatType><ipAddress>" +
        escape(h.ip_address) + "</ipAddress>" +
        (h.host_name.empty() ? std::string() : "<hostName>" + escape(h.host_name) + "</hostName>") +
        "<portNo>80</portNo><httpAuthenticationMethod>none"
        "</httpAuthenticationMethod>";
    // The element appears only when the host has a value for it, so a client can see from a GET
    // whether this host knows the element at all.
    if (h.enabled)
        xml += std::string("<enabled>") + (*h.enabled ? "true" : "false") + "</enabled>";
    return xml;
}

bool HikvisionRules::handle(Exchange &ex)
{
    const auto &req = ex.request();
    const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    const std::string ns = std::string(" version=\"2.0\" xmlns=\"") + ISAPI_NS + "\"";
    const std::string triggers_path = "/ISAPI/Event/triggers";
    const std::string hosts_path = "/ISAPI/Event/notification/httpHosts";
    const auto xml_answer = [&](const std::string &body) {
        ex.respond(200, body, {{"Content-Type", "application/xml"}});
    };

    if (req.path == triggers_path && req.method == "GET") {
        if (no_triggers) {
            isapi_status(ex, 404, 4, "Invalid Operation", "notSupport");
            return true;
        }
        std::string list;
        // triggers() locks for itself and returns a copy, so this branch takes no lock of its own
        // and builds the answer from a fixed snapshot.
        for (const auto &t : triggers())
            list += "<EventTrigger>" + trigger_xml(t) + "</EventTrigger>";
        xml_answer(wrap_event_notification
                       ? doc + "<EventNotification" + ns + "><EventTriggerList>" + list +
                             "</EventTriggerList></EventNotification>"
                       : doc + "<EventTriggerList" + ns + ">" + list + "</EventTriggerList>");
        return true;
    }
    // The trailing slash keeps the list path itself out of this branch; what follows it is taken
    // as the id.
    if (req.path.rfind(triggers_path + "/", 0) == 0) {
        const std::string id = req.path.substr(triggers_path.size() + 1);
        std::lock_guard lock(mutex_);
        auto it = std::find_if(triggers_.begin(), triggers_.end(),
                               [&](const Trigger &t) { return t.id == id; });
        if (it == triggers_.end()) {
            // Recorded before the method is looked at, so misses() holds reads as well as writes
            // to unknown ids.
            misses_.push_back(req.path);
            isapi_status(ex, 404, 4, "Invalid Operation", "notSupport");
            return true;
        }
        if (req.method == "GET") {
            xml_answer(doc + "<EventTrigger" + ns + ">" + trigger_xml(*it) + "</EventTrigger>");
            return true;
        }
        if (req.method == "PUT") {
            // Recorded before the body is checked, so puts() also contains the requests that are
            // refused.
            puts_.push_back(req.path);
            // This reads the first id in the body, while each notification carries an id as well.
            // The trigger's own id must therefore come before the notification list, as it does in
            // what trigger_xml() sends.
            if (between(req.body, "<id>", "</id>") != id) {
                isapi_status(ex, 400, 6, "Invalid Content", "badXmlContent");
                return true;
            }
            // The PUT replaces the whole notification list, so an entry the client leaves out is
            // removed. Event type, description and channel keep their stored values whatever the
            // body says.
            it->notifications.clear();
            for (const auto &block : blocks(req.body, "EventTriggerNotification"))
                it->notifications.push_back(
                    {unescape(between(block, "<id>", "</id>")),
                     unescape(between(block, "<notificationMethod>", "</notificationMethod>")),
                     unescape(
                         between(block, "<notificationRecurrence>", "</notificationRecurrence>"))});
            isapi_status(ex, 200, 1, "OK", "ok");
            return true;
        }
    }
    if (req.path == hosts_path && req.method == "GET") {
        std::string list;
        for (const auto &h : hosts())
            list += "<HttpHostNotification>" + host_xml(h) + "</HttpHostNotification>";
        xml_answer(doc + "<HttpHostNotificationList" + ns + ">" + list +
                   "</HttpHostNotificationList>");
        return true;
    }
    if (req.path.rfind(hosts_path + "/", 0) == 0) {
        const std::string id = req.path.substr(hosts_path.size() + 1);
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(hosts_.begin(), hosts_.end(), [&](const Host &h) { return h.id == id; });
        if (it == hosts_.end()) {
            misses_.push_back(req.path);
            isapi_status(ex, 404, 4, "Invalid Operation", "notSupport");
            return true;
        }
        if (req.method == "GET") {
            xml_answer(doc + "<HttpHostNotification" + ns + ">" + host_xml(*it) +
                       "</HttpHostNotification>");
            return true;
        }
        if (req.method == "PUT") {
            puts_.push_back(req.path);
            const std::string enabled = between(req.body, "<enabled>", "</enabled>");
            // Here !it->enabled asks whether the host has no such element, not whether it is
            // switched off. With refuse_enabled_element set, such a host refuses a PUT that brings
            // one, and the check comes before any field is changed, so a refused request leaves
            // the host as it was.
            if (!enabled.empty() && !it->enabled && refuse_enabled_element) {
                isapi_status(ex, 400, 6, "Invalid XML Content", "badXmlContent");
                return true;
            }
            // An enabled element left out of the body keeps its stored value, and any text other
            // than "true" means false. The address, host name and URL below differ: left out, they
            // become empty, so a client has to send them back each time.
            if (!enabled.empty())
                it->enabled = enabled == "true";
            it->ip_address = unescape(between(req.body, "<ipAddress>", "</ipAddress>"));
            it->host_name = unescape(between(req.body, "<hostName>", "</hostName>"));
            it->url = unescape(between(req.body, "<url>", "</url>"));
            isapi_status(ex, 200, 1, "OK", "ok");
            return true;
        }
    }
    // Other paths end up here, as do methods other than GET and PUT on a known trigger or host,
    // and are left to the simulator.
    return false;
}

// --- Axis ---

AxisRules::AxisRules(AxisSimulator &simulator)
{
    simulator.set_extension([this](Exchange &ex) { return handle(ex); });
}

void AxisRules::set_rules(std::vector<Rule> rules)
{
    std::lock_guard lock(mutex_);
    rules_ = std::move(rules);
}

std::vector<AxisRules::Rule> AxisRules::rules() const
{
    std::lock_guard lock(mutex_);
    return rules_;
}

std::optional<AxisRules::Rule> AxisRules::rule_named(const std::string &name) const
{
    std::lock_guard lock(mutex_);
    for (const auto &r : rules_)
        if (r.name == name)
            return r;
    return std::nullopt;
}

void AxisRules::set_scheduled_events(std::vector<ScheduledEvent> events)
{
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
}

std::vector<AxisRules::ScheduledEvent> AxisRules::scheduled_events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

// Counts are kept under the names that handle() and soap() use: "json", "condition", "rest",
// "state", "event1" and "schedule1". A name without requests gives 0, and find() is used so that
// asking does not create an entry.
int AxisRules::requests(const std::string &interface) const
{
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(interface);
    return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> AxisRules::scheduled_event_adds() const
{
    std::lock_guard lock(mutex_);
    return event_adds_;
}

namespace {

// The instant a camera takes a local time for, as RFC 5545 reads it.
std::chrono::sys_seconds rfc5545_instant(const date::time_zone &zone,
                                         std::chrono::local_seconds local)
{
    const auto info = zone.get_info(date::local_seconds(local.time_since_epoch()));
    // Unique or repeated (first occurrence): the first offset; skipped: the offset before the gap,
    // which is the first one too.
    return std::chrono::sys_seconds(local.time_since_epoch() - info.first.offset);
}

// Whether one scheduled event's iCalendar value (DTSTART, DTEND, RRULE weekly by day) holds.
bool ical_holds(const std::string &ical, std::chrono::sys_seconds instant,
                const date::time_zone &zone)
{
    using namespace std::chrono;
    int sy, smo, sd, sh, smi, ss, ey, emo, ed, eh, emi, es;
    const auto at = [&](const char *key) { return ical.find(key); };
    // Each find() is checked before its result is used as an offset, and 8 and 6 are the lengths
    // of the two keys. Only the plain form with a colon is read, so a value with parameters, such
    // as "DTSTART;TZID=", does not hold.
    if (at("DTSTART:") == std::string::npos || at("DTEND:") == std::string::npos ||
        std::sscanf(ical.c_str() + at("DTSTART:") + 8, "%4d%2d%2dT%2d%2d%2d", &sy, &smo, &sd, &sh,
                    &smi, &ss) != 6 ||
        std::sscanf(ical.c_str() + at("DTEND:") + 6, "%4d%2d%2dT%2d%2d%2d", &ey, &emo, &ed, &eh,
                    &emi, &es) != 6)
        return false;
    const auto start_day = local_days(year(sy) / smo / sd);
    const auto end_day = local_days(year(ey) / emo / ed);
    const seconds start_time = hours(sh) + minutes(smi) + seconds(ss);
    // The length is measured in wall-clock time, and the two dates serve for nothing else. From
    // 22:00 on one day to 06:00 on the next it is 24 + 6 - 22 = 8 hours.
    const auto length = (end_day - start_day) + hours(eh) + minutes(emi) + seconds(es) - start_time;
    const auto byday = at("BYDAY=");
    // Without BYDAY the list of codes is empty, no weekday matches below, and the event does not
    // hold.
    const std::string codes = byday == std::string::npos ? "" : ical.substr(byday + 6);
    static const char *const CODES[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    const auto today = floor<days>(local_seconds(zone.to_local(instant).time_since_epoch()));
    // Earlier days are tried because an occurrence that began then may still be running: at 03:00
    // on Tuesday, one from Monday 22:00 to 06:00 is found under Monday. Two days back is enough
    // for events of up to 48 hours.
    for (auto day = today - days(2); day <= today; day += days(1)) {
        const int index = static_cast<int>(weekday(day).iso_encoding()) - 1;
        if (codes.find(CODES[index]) == std::string::npos)
            continue;
        // Start and end are converted separately, so an event ends at its wall-clock time even
        // when the clocks change while it runs. The end is exclusive: an event until 06:00 no
        // longer holds at 06:00.
        const auto from = rfc5545_instant(zone, day + start_time);
        const auto to = rfc5545_instant(zone, day + start_time + length);
        if (from <= instant && instant < to)
            return true;
    }
    return false;
}

// The scheduled event a condition waits for ("" for a condition of another kind).
std::string condition_event(const std::string &condition)
{
    // Conditions are stored as the raw XML they arrived in, so the quotes in the filter expression
    // are still written as &quot; and have to be searched for in that form. A filter on the value
    // veltrane-event-1 gives that id.
    if (condition.find("UserAlarm") == std::string::npos)
        return {};
    return between(condition, "@Name=&quot;id&quot; and @Value=&quot;", "&quot;");
}

} // namespace

// Tells whether at least one enabled rule of this name would act at the instant. A rule counts
// under its base name or with a " [VT " suffix after it: for "Alarm", both "Alarm" and "Alarm [VT
// 1]" count, but "Alarm 2" does not.
bool AxisRules::acts_at(const std::string &base_name, std::chrono::sys_seconds instant,
                        const std::string &zone_name) const
{
    const auto *zone = date::locate_zone(zone_name);
    std::lock_guard lock(mutex_);
    for (const auto &r : rules_) {
        if (!r.enabled || (r.name != base_name && r.name.rfind(base_name + " [VT ", 0) != 0))
            continue;
        // Within a rule all scheduled events must hold at once. Conditions of other kinds are
        // passed over, so a rule without any scheduled condition counts as acting at every
        // instant.
        bool holds = true;
        for (const auto &c : r.conditions) {
            const auto event = condition_event(c);
            if (event.empty())
                continue;
            const auto e = std::find_if(events_.begin(), events_.end(),
                                        [&](const ScheduledEvent &x) { return x.id == event; });
            // An event that no longer exists makes the rule fail. The comparison with end() has to
            // stand before ical_holds(), which reads through the iterator.
            holds = holds && e != events_.end() && ical_holds(e->ical, instant, *zone);
        }
        if (holds)
            return true;
    }
    return false;
}

// Reads rules_ without locking, so it must be called with mutex_ held, as soap() does. The start
// event, conditions and primary action are stored as XML and go in unescaped, whereas the name is
// plain text and is escaped.
std::string AxisRules::rules_answer() const
{
    const std::string p = action_prefix;
    std::string list;
    for (const auto &r : rules_) {
        std::string rule = "<act:ActionRule><act:RuleID>" + r.id + "</act:RuleID><act:Name>" +
                           escape(r.name) + "</act:Name><act:Enabled>" +
                           (r.enabled ? "true" : "false") + "</act:Enabled>" + r.start_event +
                           "<act:Conditions>";
        for (const auto &c : r.conditions)
            rule += c;
        rule += "</act:Conditions><act:PrimaryAction>" + r.primary_action +
                "</act:PrimaryAction></act:ActionRule>";
        list += rule;
    }
    std::string body = "<act:GetActionRulesResponse><act:ActionRules>" + list +
                       "</act:ActionRules></act:GetActionRulesResponse>";
    // The text is built with the "act" prefix, which the parts stored from clients also use, and
    // renamed afterwards so that all tags agree. The prefix must match the one soap() declares on
    // the envelope, which is taken from the same action_prefix.
    replace_all(body, "<act:", "<" + p + ":");
    replace_all(body, "</act:", "</" + p + ":");
    return body;
}

bool AxisRules::handle(Exchange &ex)
{
    const auto &req = ex.request();
    if (req.path == "/axis-cgi/schedule.cgi" || req.path == "/axis-cgi/actionrule.cgi") {
        {
            std::lock_guard lock(mutex_);
            // Counted before the answer is chosen, so attempts that get a 404 are included. The
            // count for "condition" is shared with the AddActionCondition calls in soap().
            ++requests_[req.path == "/axis-cgi/schedule.cgi" ? "json" : "condition"];
        }
        // json_schedules switches on schedule.cgi alone; actionrule.cgi gets the 404 below in
        // either case.
        if (req.path == "/axis-cgi/schedule.cgi" && json_schedules) {
            ex.respond(200, R"({"apiVersion":"1.0","data":{"schedules":[]}})",
                       {{"Content-Type", "application/json"}});
            return true;
        }
        ex.respond(404, "<HTML><BODY>404 Not Found</BODY></HTML>", {{"Content-Type", "text/html"}});
        return true;
    }
    if (req.path.rfind("/config/rest/scheduled-events", 0) == 0) {
        {
            std::lock_guard lock(mutex_);
            ++requests_["rest"];
        }
        ex.respond(404, R"({"status":"error","error":{"code":404,"message":"API not found"}})",
                   {{"Content-Type", "application/json"}});
        return true;
    }
    if (req.path == "/vapix/services" && req.method == "POST") {
        soap(ex);
        return true;
    }
    return false;
}

void AxisRules::soap(Exchange &ex)
{
    const std::string &body = ex.request().body;
    // Looks for the start of an opening tag, with the prefix spelled as given. Requests must
    // therefore use act, aev and sch literally, whatever namespaces they declare, and a bare
    // "sch:" matches any element with that prefix.
    const auto has = [&](const char *element) {
        return body.find(std::string("<") + element) != std::string::npos;
    };
    // One lock covers the whole request, so a lookup, the change and the answer belong together.
    // rules_answer() depends on it being held.
    std::lock_guard lock(mutex_);
    const std::string declarations = std::string(" xmlns:") + action_prefix + "=\"" + ACTION_NS +
                                     "\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
                                     "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" "
                                     "xmlns:tnsaxis=\"http://www.axis.com/2009/event/topics\"";
    if (has("act:GetActionRules")) {
        soap_answer(ex, rules_answer(), declarations);
        return;
    }
    if (has("act:EnableActionRule") || has("act:DisableActionRule") ||
        has("act:AddActionCondition")) {
        ++requests_[has("act:AddActionCondition") ? "condition" : "state"];
        const std::string id = between(body, "<act:RuleID>", "</act:RuleID>");
        auto it =
            std::find_if(rules_.begin(), rules_.end(), [&](const Rule &r) { return r.id == id; });
        // Checked before the lookup result is used, so an unsupported call gets the same fault
        // whether or not the rule exists. AddActionCondition is refused even when state_calls is
        // set.
        if (!state_calls || has("act:AddActionCondition")) {
            soap_fault(ex, "ActionNotSupported", "The requested action is not supported");
            return;
        }
        if (it == rules_.end()) {
            soap_fault(ex, "InvalidArgVal", "The action rule does not exist");
            return;
        }
        // Which of the two elements the request contains decides the new state: a
        // DisableActionRule leaves this false.
        it->enabled = has("act:EnableActionRule");
        soap_answer(ex, "<act:EnableActionRuleResponse/>",
                    std::string(" xmlns:act=\"") + ACTION_NS + "\"");
        return;
    }
    if (has("act:RemoveActionRule")) {
        const std::string id = between(body, "<act:RuleID>", "</act:RuleID>");
        const auto it =
            std::find_if(rules_.begin(), rules_.end(), [&](const Rule &r) { return r.id == id; });
        if (it == rules_.end()) {
            soap_fault(ex, "InvalidArgVal", "The action rule does not exist");
            return;
        }
        rules_.erase(it);
        soap_answer(ex, "<act:RemoveActionRuleResponse/>",
                    std::string(" xmlns:act=\"") + ACTION_NS + "\"");
        return;
    }
    if (has("act:AddActionRule")) {
        // refuse_adds refuses that many adds in a row. refuse_nth_add counts down and refuses the
        // one that reaches zero: set to 3, it lets two adds through, refuses the third and is then
        // off. While refuse_adds is above zero, the short circuit leaves the other counter
        // untouched.
        if (refuse_adds > 0 || (refuse_nth_add > 0 && --refuse_nth_add == 0)) {
            if (refuse_adds > 0)
                --refuse_adds;
            soap_fault(ex, "InvalidArgVal", "The action rule is not valid");
            return;
        }
        const std::string rule_xml = between(body, "<act:NewActionRule>", "</act:NewActionRule>");
        Rule r;
        // Ids come from a counter that is not turned back when a rule is removed, so an old id
        // does not come to mean another rule.
        r.id = std::to_string(next_rule_++);
        r.name = unescape(between(rule_xml, "<act:Name>", "</act:Name>"));
        // A rule sent without the element is enabled; only the exact text "false" disables it.
        r.enabled = between(rule_xml, "<act:Enabled>", "</act:Enabled>") != "false";
        // The start event and the conditions are kept with their own tags, but the primary action
        // without its outer tag, because rules_answer() writes that one itself. A change here has
        // to be matched there.
        const auto events = blocks(rule_xml, "act:StartEvent");
        r.start_event = events.empty() ? std::string() : events.front();
        r.conditions =
            blocks(between(rule_xml, "<act:Conditions>", "</act:Conditions>"), "act:Condition");
        r.primary_action = between(rule_xml, "<act:PrimaryAction>", "</act:PrimaryAction>");
        rules_.push_back(r);
        soap_answer(ex,
                    "<act:AddActionRuleResponse><act:RuleID>" + r.id +
                        "</act:RuleID></act:AddActionRuleResponse>",
                    std::string(" xmlns:act=\"") + ACTION_NS + "\"");
        return;
    }
    if (has("aev:GetScheduledEvents") || has("aev:AddScheduledEvent") ||
        has("aev:RemoveScheduledEvent")) {
        // Counted before the switch is checked, so requests("event1") includes calls that were
        // refused.
        ++requests_["event1"];
        if (!scheduled_events_service) {
            soap_fault(ex, "ActionNotSupported", "The requested action is not supported");
            return;
        }
        const std::string aev = std::string(" xmlns:aev=\"") + EVENT_NS + "\"";
        if (has("aev:GetScheduledEvents")) {
            std::string list;
            for (const auto &e : events_)
                list += "<aev:ScheduledEvent><aev:EventID>" + escape(e.id) +
                        "</aev:EventID><aev:Name>" + escape(e.name) +
                        "</aev:Name><aev:Schedule><aev:ICalendar Dialect=\"" + ICAL_DIALECT +
                        "\">" + escape(e.ical) +
                        "</aev:ICalendar></aev:Schedule></aev:ScheduledEvent>";
            soap_answer(ex,
                        "<aev:GetScheduledEventsResponse><aev:ScheduledEvents>" + list +
                            "</aev:ScheduledEvents></aev:GetScheduledEventsResponse>",
                        aev);
            return;
        }
        if (has("aev:RemoveScheduledEvent")) {
            const std::string id = between(body, "<aev:EventID>", "</aev:EventID>");
            const auto it = std::find_if(events_.begin(), events_.end(),
                                         [&](const ScheduledEvent &e) { return e.id == id; });
            if (it == events_.end()) {
                soap_fault(ex, "InvalidArgVal", "No such scheduled event");
                return;
            }
            // Rules that wait for this event are left in place; from then on acts_at() treats them
            // as not holding.
            events_.erase(it);
            soap_answer(ex, "<aev:RemoveScheduledEventResponse/>", aev);
            return;
        }
        // The whole request is recorded before it is checked, so scheduled_event_adds() also shows
        // the adds that are refused.
        event_adds_.push_back(body);
        // The camera reads the value only in its iCalendar dialect.
        if (body.find(std::string("<aev:ICalendar Dialect=\"") + ICAL_DIALECT + "\">") ==
            std::string::npos) {
            soap_fault(ex, "InvalidArgVal", "Invalid ICalendar");
            return;
        }
        ScheduledEvent e;
        e.id = "veltrane-event-" + std::to_string(next_event_++);
        e.name = unescape(between(body, "<aev:Name>", "</aev:Name>"));
        // The search starts at the ICalendar tag, so the first "> found is the end of that tag's
        // own attribute and not of an earlier element such as the envelope.
        e.ical = unescape(between(body, "\">", "</aev:ICalendar>", body.find("<aev:ICalendar")));
        events_.push_back(e);
        // With omit_event_id set, the event is stored but its id is missing from the answer; it
        // can still be learned from GetScheduledEvents.
        soap_answer(
            ex,
            "<aev:AddScheduledEventResponse>" +
                (omit_event_id ? std::string() : "<aev:EventID>" + e.id + "</aev:EventID>") +
                "</aev:AddScheduledEventResponse>",
            aev);
        return;
    }
    // Any request in the older schedule service gets the same empty list, whichever element it
    // carries.
    if (has("sch:")) {
        ++requests_["schedule1"];
        if (!schedule1_service) {
            soap_fault(ex, "ActionNotSupported", "The requested action is not supported");
            return;
        }
        soap_answer(ex, "<sch:GetSchedulesResponse><sch:Schedules/></sch:GetSchedulesResponse>",
                    " xmlns:sch=\"http://www.axis.com/vapix/ws/schedule1\"");
        return;
    }
    soap_fault(ex, "ActionNotSupported", "The requested action is not supported");
}

} // namespace casemire::test::fake_http
