#pragma once

#include <stdexcept>
#include <string>

namespace vtcore {

// The general error of the device library. Its message is meant for the user: it never carries a
// password, a token or an address with credentials in it.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An answer that could not be read: malformed, truncated, HTML where JSON or XML was expected, or
// an XML document that declares a document type.
class ParseError : public Error
{
public:
    using Error::Error;
};

// A call that needs a connected adapter was made on a disconnected one.
class NotConnectedError : public Error
{
public:
    using Error::Error;
};

} // namespace vtcore
