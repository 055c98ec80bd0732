// Shell quoting: the one way any word reaches a POSIX shell.
//
// Every command line the suite hands to a shell (over SSH, under sudo's
// `sh -c`) is built from words passed through ShellQuote or ShellJoin, so no
// byte of an argument can change what the command does.
#pragma once

#include <cstddef>
#include <optional>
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

// The words of a command line that a remote login shell turns back into
// `program` and `args` unchanged, whichever shell the account has: the
// POSIX family (sh, dash, bash), zsh, the csh family and fish. They do not
// agree on single quotes: fish reads \\ and \' inside them as escapes, csh
// and tcsh refuse a newline inside them and expand a history '!' even
// there. A word without a newline, a backslash, a '!' or another control
// character than a tab reads back unchanged from ShellQuote in all of them,
// so a command made only of such words is sent as ShellQuote words, and
// the login shell runs `exec /bin/sh -c <script> sh <word>...`.
// Any other command is sent with every word written by LoginShellEscape
// instead, and the script (the decoder) has /bin/sh's own printf turn each
// back into the original bytes before the program is run with them.
// Either script first keeps only the absolute entries of PATH, so the
// program is never one found in the remote working directory through an
// empty or relative entry, and neither is anything the program runs.
std::vector<std::string> LoginShellWords(std::string_view program, const std::vector<std::string>& args);

// The word as a printf format that prints it: printable ASCII, a tab and
// the bytes above ASCII stay as they are, except ' \ and !, which with the
// other control bytes become three-digit octal escapes (% becomes %%). In
// single quotes no login shell changes it, and it is longer than the word
// only by what a plain word could not carry.
std::string LoginShellEscape(std::string_view word);

// The word LoginShellEscape made `escaped` from; none when it made no such.
std::optional<std::string> LoginShellUnescape(std::string_view escaped);

// True for the word, as LoginShellWords writes it, after which the words
// are LoginShellEscape forms.
bool IsLoginShellDecoder(std::string_view word);

// How many of the words from `at` on are the /bin/sh wrapper that
// LoginShellWords puts before a plain command's own ShellQuote words, so
// that a command line can be shown as the command it runs: 5 when they
// are, 0 otherwise.
std::size_t LoginShellWrapperWords(const std::vector<std::string>& words, std::size_t at);

// As LoginShellWrapperWords, for the wrapper before LoginShellEscape words:
// 5 when the words from `at` on are it, 0 otherwise.
std::size_t LoginShellDecoderWords(const std::vector<std::string>& words, std::size_t at);

// The printable form of a command line for logs and plans: the program and
// its arguments joined by single spaces, a word left bare when it is made
// only of ASCII letters, digits and : / @ . _ - = (not starting with =), and
// quoted with ShellQuote otherwise (the empty word included).
std::string PrettyPrintCmd(std::string_view program, const std::vector<std::string>& args);

}  // namespace rigkit::util
