// The one way a value from outside (a host, a catalogue table, the operator)
// is put into a SQL statement.
//
// Statements are built as fixed text with values passed through these
// helpers; nothing else may splice a name into SQL, so no name can end a
// literal or an identifier early and change what the statement does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rigkit::util {

// A string literal: between single quotes, a backslash written as two, a
// single quote written as two single quotes, and NUL, line feed and
// carriage return as \0, \n and \r. The doubled quote reads the same
// whether or not the server takes backslash escapes, so the literal cannot
// be ended early in either mode.
std::string SqlLiteral(std::string_view value);

// The same between double quotes (a double quote inside written as two),
// for the statements whose grammar wants a double-quoted text.
std::string SqlDoubleQuotedLiteral(std::string_view value);

// An identifier (database, table): between backticks, a backtick inside
// written as two.
std::string SqlIdentifier(std::string_view name);

}  // namespace rigkit::util
