#pragma once

#include <exception>
#include <string>

#include "nvr/nvr.h"

namespace casemire::nvr {

// A failed connection or camera listing, in words for the person at the keyboard.
struct ConnectionProblem
{
    enum class Kind {
        WrongPassword,
        // The recorder refused the Digest sign-in over plain HTTP for an account that may sign
        // in only with a session, which is made over HTTPS only.
        NeedsHttps,
        AccountLocked,
        CertificateNotTrusted,
        Unreachable,
        NoAnswer,
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;
};

// What went wrong when connecting to the recorder at `connection` (its address is named without
// credentials; the password never appears).
ConnectionProblem describe_connection_error(const std::exception &error,
                                            const NVRConnection &connection);

// The text of a failed download in the same words, when its error reads as one of the kinds
// above or as "no recordings in the range"; the error as it came otherwise.
std::string describe_export_error(const std::string &error);

} // namespace casemire::nvr
