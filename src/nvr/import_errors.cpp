/*
 * Turns recorder failures into sentences for the user. A connection error is sorted first by its
 * exception type and HTTP status, then by words found in its lower-cased message, and the first
 * match wins, so the order of the tests decides the answer. A download error arrives only as text
 * and is sorted by its words alone. Both functions keep no state, and text that matches nothing
 * comes back as it was.
 */
#include "nvr/import_errors.h"

#include <algorithm>
#include <cctype>

#include "nvr/acquisition.h"
#include "vtcore/axis/client.h"
#include "vtcore/hikvision/client.h"
#include "vtcore/http/http_client.h"
#include "vtcore/nx/client.h"

namespace casemire::nvr {
namespace {

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool contains(const std::string &haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string::npos;
}

// The part of a device's lock message that says when it opens again ("...; the device unlocks it
// in about 30 minutes"), when there is one.
std::string unlock_hint(const std::string &message)
{
    // The search is case-sensitive and runs on the message as it came, not on the lower-cased
    // copy.
    const auto at = message.find("unlocks it in");
    if (at == std::string::npos)
        return {};
    // Skips "unlocks it " but keeps "in" and all that follows: "unlocks it in about 30 minutes"
    // gives " It opens again in about 30 minutes."
    return " It opens again " + message.substr(at + std::string("unlocks it ").size()) + ".";
}

} // namespace

ConnectionProblem describe_connection_error(const std::exception &error,
                                            const NVRConnection &connection)
{
    const std::string address = address_without_credentials(connection.server_url);
    const std::string what = error.what();
    const std::string text = lower(what);
    // Stays 0 when the error is none of these three types; then only the message can show a
    // refused login.
    int status = 0;
    if (const auto *e = dynamic_cast<const vtcore::hikvision::HikvisionError *>(&error))
        status = e->status();
    else if (const auto *e = dynamic_cast<const vtcore::axis::AxisHttpError *>(&error))
        status = e->status();
    else if (const auto *e = dynamic_cast<const vtcore::nx::NxRequestError *>(&error))
        status = e->status();

    if (const auto *http = dynamic_cast<const vtcore::http::HttpError *>(&error)) {
        using K = vtcore::http::HttpError::Kind;
        switch (http->kind()) {
        case K::Tls:
            return {ConnectionProblem::Kind::CertificateNotTrusted,
                    "The recorder's certificate is not trusted (" + what +
                        "). If you know this recorder uses its own certificate, trust it for "
                        "this connection."};
        case K::Connect:
            return {ConnectionProblem::Kind::Unreachable,
                    "The recorder at " + address +
                        " cannot be reached. Check the address, the port and the network."};
        case K::Timeout:
            return {ConnectionProblem::Kind::NoAnswer,
                    "The recorder at " + address + " did not answer within " +
                        std::to_string(connection.timeout) + " seconds."};
        // Other HTTP failures go on to the tests below.
        default:
            break;
        }
    }
    if (dynamic_cast<const vtcore::nx::NxNeedsHttpsError *>(&error))
        return {ConnectionProblem::Kind::NeedsHttps,
                "The recorder at " + address + " needs HTTPS for the account \"" +
                    connection.username +
                    "\": it refused the Digest sign-in, and accounts made on version 5.0 and later "
                    "sign in only over HTTPS. Connect with an https:// address (if the recorder "
                    "refuses there too, the user name or password is wrong)."};
    // Tested before the 401 check, so a lock reported with status 401 is not shown as a wrong
    // password.
    if (contains(text, "locked"))
        return {ConnectionProblem::Kind::AccountLocked,
                "The account \"" + connection.username +
                    "\" is locked by the recorder after repeated failed logins." +
                    unlock_hint(what)};
    if (status == 401 || contains(text, "unauthorized") || contains(text, "bad username") ||
        contains(text, "invalid username"))
        return {ConnectionProblem::Kind::WrongPassword,
                "Wrong user name or password for " + address + "."};
    return {ConnectionProblem::Kind::Other, what};
}

std::string describe_export_error(const std::string &error)
{
    const std::string text = lower(error);
    // The original error stays in parentheses: "No matches" becomes "No recordings in the range
    // asked (No matches)".
    if (contains(text, "no recordings") || contains(text, "no matches") ||
        contains(text, "no footage") || contains(text, "no recorded"))
        return "No recordings in the range asked (" + error + ")";
    return error;
}

} // namespace casemire::nvr
