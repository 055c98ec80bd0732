// Shell quoting: the one way any word reaches a POSIX shell.
//
// Every command line the suite hands to a shell (over SSH, under sudo's
// `sh -c`) is built from words passed through ShellQuote or ShellJoin, so no
// byte of an argument can change what the command does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rigkit::util {

// The word in single quotes, each single quote inside written as '\''.
// Always quotes: the empty word becomes ''. Safe for any bytes (newlines,
// $, `, \, quotes, non-ASCII) since a POSIX shell takes everything between
// single quotes literally. A NUL byte cannot travel in a command line at
// all; as execve does with an argument, the word ends at the first NUL.
std::string ShellQuote(std::string_view word);

// ShellQuote of each word, in order.
std::vector<std::string> ShellQuoteMany(const std::vector<std::string>& words);

// The words quoted and joined by single spaces: a command line for `sh -c`.
// No words give the empty text.
std::string ShellJoin(const std::vector<std::string>& words);

// The printable form of a command line for logs and plans: the program and
// its arguments joined by single spaces, a word left bare when it is made
// only of ASCII letters, digits and : / @ . _ - = (not starting with =), and
// quoted with ShellQuote otherwise (the empty word included).
std::string PrettyPrintCmd(std::string_view program, const std::vector<std::string>& args);

}  // namespace rigkit::util
