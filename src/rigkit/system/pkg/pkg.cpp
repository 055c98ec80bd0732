/*
 * Decides which package manager a host uses, identifies package files, and holds small helpers for
 * names and links. Inspect tries the rpm, deb and tar readers in turn, each through withFile,
 * which opens the file again so that every reader starts at the first byte. Host questions keep a
 * definite "no" apart from a command that failed to run, since callers may act only on the former.
 */
#include "rigkit/system/pkg/pkg.h"

#include <fcntl.h>

#include <algorithm>
#include <regex>
#include <utility>

#include "rigkit/system/pkg/readers.h"
#include "util/commander_util/lookpath.h"
#include "util/file_system.h"

namespace rigkit::system::pkg {

using util::commander::RunCaptured;

Result<TypePtr> Detect(const Context& ctx, const util::commander::Commander& exec) {
  auto rpm = util::commander_util::CmdLookPath(ctx, exec, "rpm");
  auto dpkg = util::commander_util::CmdLookPath(ctx, exec, "dpkg");
  if (rpm && dpkg) return Fail(ErrMultiplePackageManagers);
  // Only the host's answer that one tool is missing picks the other: a
  // look-up cut short (time limit, interrupt, connection) may hide a tool
  // that is there, and the wrong kind would install beside the right one.
  for (const auto& [name, found] : {std::pair{"rpm", &rpm}, std::pair{"dpkg", &dpkg}}) {
    // With rpm found and the dpkg look-up timed out, this returns an error and not RPM.
    if (!*found && !util::commander_util::IsProgramNotFound(found->error())) {
      return Fail(Wrapf(found->error(), "could not tell whether {} is installed", name));
    }
  }
  if (rpm) return RPM();
  if (dpkg) return Dpkg();
  // Both look-ups have failed by now, so both error() calls are valid.
  return Fail(Errorf("could not find dpkg or rpm\ndpkg: {}\nrpm: {}", dpkg.error().What(), rpm.error().What()));
}

namespace {

// Runs `reader` over the file opened anew; the file is closed on every way out.
template <class F>
auto withFile(util::FileSystem& fs, const std::string& path, F reader) -> decltype(reader(ReadFunc{})) {
  // The return type is the reader's own Result, so a failed open is reported in the same form as a
  // failed read.
  auto f = fs.OpenFile(path, O_RDONLY, 0);
  if (!f) return Fail(Wrapf(f.error(), "could not open {}", path));
  util::File& file = **f;
  // The callback refers to the local file, so a reader must not keep it after returning.
  ReadFunc read = [&file](std::span<char> buf) { return file.Read(buf); };
  auto out = reader(read);
  (void)file.Close();
  return out;
}

Result<Metadata> inspectRpmFile(util::FileSystem& fs, const std::string& path) {
  auto nv = withFile(fs, path, [](const ReadFunc& read) { return ReadRpmHeader(read); });
  if (!nv) return Fail(nv.error());
  return Metadata{std::move(nv->Name), std::move(nv->Version), RPM()};
}

Result<Metadata> inspectDebFile(util::FileSystem& fs, const std::string& path) {
  auto nv = withFile(fs, path, [](const ReadFunc& read) { return ReadDebControl(read); });
  if (!nv) return Fail(nv.error());
  return Metadata{std::move(nv->Name), DebianUpstreamVersion(nv->Version), Dpkg()};
}

Result<std::string> tarVersion(const std::string& dir) {
  static const std::string kPrefix = "dravin-server-";
  auto at = dir.find(kPrefix);
  // The prefix has 14 characters: "dravin-server-7.1.0" gives "7.1.0", while the bare prefix has
  // no version left and fails. The prefix may also stand further along in the name.
  if (at == std::string::npos || at + kPrefix.size() == dir.size()) {
    return Fail(Errorf("could not parse version: {}", dir));
  }
  return dir.substr(at + kPrefix.size());
}

Result<Metadata> inspectTarFile(util::FileSystem& fs, const std::string& path) {
  auto top = withFile(fs, path, [](const ReadFunc& read) { return TarTopLevel(read); });
  if (!top) return Fail(top.error());
  auto version = tarVersion(*top);
  if (!version) return Fail(version.error());
  // Name is the whole top directory, version included.
  return Metadata{*top, std::move(*version), Tar()};
}

}  // namespace

Result<Metadata> Inspect(util::FileSystem& fs, const std::string& path) {
  {
    // A trial open, so that a mistyped path is reported as such and not as an unknown package
    // format.
    auto f = fs.OpenFile(path, O_RDONLY, 0);
    if (!f) return Fail(Errorf("unable to open file {}, the path might be incorrect", path));
    (void)(*f)->Close();
  }
  for (auto reader : {inspectRpmFile, inspectDebFile, inspectTarFile}) {
    // The first reader to succeed wins; the errors of the others are dropped.
    if (auto md = reader(fs, path)) return md;
  }
  return Fail(Errorf("could not identify {} as a dravin-server Debian, Red Hat, or tar package", path));
}

Status PackageFormatFlag::Set(std::string_view text) {
  std::string lower(text);
  // tolower needs an unsigned char value, as a negative char would be undefined behaviour.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != "deb" && lower != "rpm" && lower != "tar") {
    return Fail(Error(R"(must specify one of "deb", "rpm", or "tar")"));
  }
  // Reached only for an accepted format, so a rejected text leaves the earlier value in place.
  value_ = std::move(lower);
  return Ok();
}

TypePtr PackageFormatFlag::PackageManager() const {
  if (value_ == "deb") return Dpkg();
  if (value_ == "rpm") return RPM();
  if (value_ == "tar") return Tar();
  // Callers have to expect null when value_ is none of the three formats.
  return nullptr;
}

struct VersionedName::Impl {
  std::regex re;
};

Result<VersionedName> VersionedName::Compile(const std::string& base) {
  VersionedName out;
  try {
    // The base is inserted as regex text, not escaped. With base "pkg-", "pkg-1.2.3" and
    // "pkg-1.2.3-rc1" match, but "pkg-1.2" does not.
    out.impl_ = std::make_shared<const Impl>(Impl{std::regex("^(" + base + R"()(\d+\.\d+\.\d+(-.*?)?)$)")});
  } catch (const std::regex_error& e) {
    return Fail(Errorf("invalid package name pattern {}: {}", base, e.what()));
  }
  return out;
}

bool VersionedName::Match(std::string_view name) const {
  return std::regex_search(name.begin(), name.end(), impl_->re);
}

bool IsNotThere(const Error& err) {
  return err.As<NotThere>() != nullptr || util::commander_util::IsProgramNotFound(err);
}

Result<std::string> Readlink(const Context& ctx, const util::commander::Commander& exec, const std::string& path) {
  // "--" keeps a path that begins with "-" from being read as an option.
  auto c = RunCaptured(ctx, exec, "readlink", {"--canonicalize", "--no-newline", "--", path});
  if (!c.result.ok()) {
    // Only a real "no" from the host gets the NotThere detail that IsNotThere looks for; other
    // failures pass through unmarked.
    if (util::commander_util::AnsweredNo(ctx, c.result)) return Fail(c.result.error().WithDetail(NotThere{}));
    return Fail(c.result.error());
  }
  return c.stdout_text;
}

}  // namespace rigkit::system::pkg
