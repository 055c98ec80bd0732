// Masking secrets in text the suite captures or shows (process lists, command
// lines, statements, logs). Unlike io::SensitiveDataFilter, which hides
// strings it was told about, this finds secrets by their syntax.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rigkit::io {

// How far a literal, and the blanks between a keyword and its value, may
// reach, and what of a literal that never closes is masked.
enum class MaskMode {
  // One statement or value: to the end of the text; a literal that never
  // closes is masked to the end.
  Statement,
  // Lines of their own (process lists, messages): every line is an entry;
  // a literal ends with its line.
  Lines,
  // A server log (trace log, command log): an entry begins with a line that
  // starts with the log's entry header (digits, a blank and a date, or a
  // date), and a literal may go on over the lines of its entry, up to
  // kLogEntryReach bytes. A literal left open at a line's end is ended only
  // by a header as the logs' writers write it, with the time of day after
  // the date and one blank: a line of the literal's own that begins with a
  // date goes on the literal.
  Log,
  // Statements ended by ";" at the end of a line (a schema dump): a literal
  // may span lines when it closes; one that never closes is masked to the
  // end of the line that ends its statement.
  Dump,
};

// How far past its start a literal in a log may reach: far beyond any
// statement's cloud keys, while a quote left open by a cut can hide no more
// than this of the log's entry.
inline constexpr std::size_t kLogEntryReach = 64 * 1024;

// The text with "*****" in place of:
// - the string literal after CREDENTIALS;
// - the value of "x-amz-server-side-encryption-customer-key" inside the
//   literal after CONFIG;
// - the string literal after IDENTIFIED BY, IDENTIFIED BY PASSWORD,
//   IDENTIFIED WITH <plugin> BY and IDENTIFIED WITH <plugin> AS;
// - the literal inside PASSWORD(...) and OLD_PASSWORD(...), and the one
//   that SET PASSWORD [FOR <user>] = gives;
// - the current password that REPLACE names after the new one of those
//   clauses (or after IDENTIFIED BY RANDOM PASSWORD and SET PASSWORD
//   [FOR <user>] TO RANDOM);
// - the password of user:password@host within one blank-free word;
// - the value of a --password option ("--password X", "--password=X");
// - the value attached to -p in the arguments of a MySQL-protocol client
//   program (MaskClientPasswords).
// Keywords match in any letter case as words of their own, with blanks or
// SQL comments between them; literals are followed through backslash and
// doubled-quote escapes. In Lines and Log a
// literal cut short (it does not close within its reach) keeps the text that
// follows its secret: after CREDENTIALS and CONFIG the values inside the
// JSON object are masked, each value that the cut left open up to its first
// blank or its line's end; a cut password is masked to the end of its line or to the mark
// " (truncated)" a log writes where it cut a statement (the line's last
// one), whichever comes first.
// There a JSON object that the literal's closing quote does not end counts
// as cut too: the quote that seemed to close it is one of the log's words.
// Everything else stays byte for byte.
std::string MaskSecrets(std::string_view text, MaskMode mode = MaskMode::Statement);

// Where the first entry of a log's text begins, as MaskMode::Log reads
// entries (a line that starts with an entry header); the text's size when
// no line does. The last part of a log may begin inside an entry, whose
// keyword a literal's value can no longer be told by: such text before the
// first entry, or all of it when no entry begins there, is no part to keep.
std::size_t FirstLogEntry(std::string_view text);

// The secrets MaskSecrets masks in the text, each as it stands there, for a
// filter that hides them wherever else they show: a server's error quotes
// the part of a statement where it stopped reading, which may hold a
// statement's password without the words that make it one.
std::vector<std::string> FindSecrets(std::string_view text, MaskMode mode = MaskMode::Statement);

// The words of one command's argument list, in order, with the value of an
// attached -p masked ("-p*****") in each word that follows the name (or
// path) of a MySQL-protocol client program (mysql, mariadb, mysqldump,
// mysqladmin and their kin) before any shell control operator (";", "|",
// "&", "&&", "||"). A -p alone asks for a password and is left as it is, as
// is every -p of any other program (ssh -p2201, mkdir -p).
std::vector<std::string> MaskClientPasswords(const std::vector<std::string_view>& words);

}  // namespace rigkit::io
