// Puts bound values into a statement's text, the client-side form of
// parameter binding: every value is written as a literal through the
// connection's own escaping, so no value can change what the statement does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dravin/sql/values.h"
#include "util/error.h"

namespace rigkit::dravin::sql {

// Escapes the bytes of a text for use between single quotes on one
// connection (its character set and quoting mode).
using EscapeFunc = std::function<Result<std::string>(std::string_view)>;

// How the connection reads quoted texts: `escape` writes a value's text,
// and `backslash_escapes` is false when the session's sql_mode holds
// NO_BACKSLASH_ESCAPES (a backslash is then an ordinary character).
struct Quoting {
  EscapeFunc escape;
  bool backslash_escapes = true;
};

// The value as a SQL literal: NULL, a number, a quoted and escaped text, or
// a quoted UTC date and time. Not-a-number and infinities have no literal.
[[nodiscard]] Result<std::string> Literal(const SqlValue& value, const Quoting& quoting);

// Replaces each `?` outside quoted texts, quoted names and comments by the
// next of `args`; their numbers must match.
[[nodiscard]] Result<std::string> BindPositional(std::string_view statement, const SqlArgs& args,
                                                 const Quoting& quoting);

// Replaces each `:name` outside quoted texts, quoted names and comments by
// the value of that name; "::" stands for one colon. Every name must have a
// value.
[[nodiscard]] Result<std::string> BindNamed(std::string_view statement, const NamedArgs& args,
                                            const Quoting& quoting);

}  // namespace rigkit::dravin::sql
