#pragma once
// The one password masker: whatever shows a connection string or a message
// that may hold one (the operator's message box, the service log, the status
// line, the database layer's own messages) passes it through here first.

#include <string>
#include <string_view>

namespace text {

// `text` with every password replaced by "***". Each form is read the way
// its library reads it, and where the text could be read more than one way
// the longer reading is masked, so that no part of a password is left:
// - URL user information, scheme://user:password@host (libpq URIs): the
//   password runs from the first ':' to the last '@' before the host's path
//   (or, when a raw '/' in the password hides it, before the query);
// - URL query parameters, ...?password=x&...: to the next '&' that starts
//   another parameter;
// - libpq key=value text, password=x or password = 'x y': an unquoted value
//   runs to the blank that starts the next pair (backslash escapes a blank),
//   a quoted one to its closing quote (\' and '' stay inside);
// - ODBC and OLE DB pairs, PWD=x;... or Password=x y;...: blanks belong to
//   the value, which runs to the ';' that starts the next pair; {braced}
//   values end at a single '}', quoted ones at a single quote.
// Keys are matched without regard to case: Password, PWD, Passwd and
// sslpassword.
std::string MaskPasswords(std::string_view text);

}  // namespace text
