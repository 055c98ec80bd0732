#include "util/file_system.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include <fmt/core.h>

#include "util/glob.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::util {
namespace {

std::string randomDigits() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{}", gen() % 1000000000ULL);
}

std::string tempParent(const std::string& dir) { return dir.empty() ? TempDir() : dir; }

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string context = fmt::format("{} {}", op, path);
  switch (err) {
    case ENOENT:
      return Wrap(ErrNotExist, std::move(context)).WithDetail(Errno{err});
    case EEXIST:
      return Wrap(ErrExist, std::move(context)).WithDetail(Errno{err});
    case EACCES:
    case EPERM:
      return Wrap(ErrPermission, std::move(context)).WithDetail(Errno{err});
    default:
      return Wrap(Error(std::strerror(err)), std::move(context)).WithDetail(Errno{err});
  }
}

Result<std::string> FileSystem::Readlink(const std::string& path) {
  if (auto st = Lstat(path); !st) return Fail(st.error());
  return Fail(PathError("readlink", path, EINVAL));
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

Result<std::int64_t> File::Seek(std::int64_t, int) { return Fail(PathError("seek", Name(), ESPIPE)); }

Result<std::size_t> File::ReadAt(std::span<char>, std::int64_t) { return Fail(PathError("read", Name(), ESPIPE)); }

Status File::Chmod(mode_t) { return Fail(PathError("chmod", Name(), ENOTSUP)); }

Status File::Chown(std::uint32_t, std::uint32_t) { return Fail(PathError("chown", Name(), ENOTSUP)); }

namespace {

Status walkDir(FileSystem& fs, const std::string& path, const FileInfo& info, const FileSystem::WalkFn& fn) {
  if (!info.IsDir()) return fn(path, &info, nullptr);
  auto entries = fs.ReadDir(path);
  if (auto s = fn(path, &info, nullptr); !s) return s;
  if (!entries) return fn(path, &info, &entries.error());
  for (const auto& e : *entries) {
    auto s = walkDir(fs, JoinPath(path, e.name), e, fn);
    if (!s) {
      if (!Is(s.error(), ErrSkipDir)) return s;
      if (!e.IsDir()) return Ok();  // the rest of this directory is passed over
    }
  }
  return Ok();
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[{\\") != std::string_view::npos; }

}  // namespace

Status FileSystem::Walk(const std::string& root, const WalkFn& fn) {
  auto info = Lstat(root);
  Status s = info ? walkDir(*this, root, *info, fn) : fn(root, nullptr, &info.error());
  if (!s && Is(s.error(), ErrSkipDir)) return Ok();
  return s;
}

Result<std::vector<std::string>> FileSystem::Glob(const std::string& pattern) {
  // Every component is compiled first, so a malformed pattern fails even
  // where no directory would have been read.
  const std::vector<std::string> parts = SplitText(pattern, '/');
  std::vector<std::optional<util::Glob>> globs;
  for (const auto& p : parts) {
    if (!hasMeta(p)) {
      globs.emplace_back();
      continue;
    }
    auto g = util::Glob::Compile(p);
    if (!g) return Fail(Wrapf(g.error(), "syntax error in pattern"));
    globs.emplace_back(std::move(*g));
  }
  if (!hasMeta(pattern)) {
    if (Lstat(pattern)) return std::vector<std::string>{pattern};
    return std::vector<std::string>{};
  }
  // Candidates grow one component at a time; "" stands for the relative start.
  std::vector<std::string> current{IsAbsPath(pattern) ? "/" : ""};
  std::size_t first = IsAbsPath(pattern) ? 1 : 0;
  for (std::size_t i = first; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    std::vector<std::string> next;
    for (const auto& base : current) {
      auto join = [&](const std::string& name) { return base.empty() ? name : (base == "/" ? "/" + name : base + "/" + name); };
      if (parts[i].empty()) {
        next.push_back(base);  // repeated or trailing separator
        continue;
      }
      if (!globs[i]) {
        std::string p = join(parts[i]);
        if (last ? Lstat(p).has_value() : Stat(p).has_value()) next.push_back(p);
        continue;
      }
      auto entries = ReadDir(base.empty() ? "." : base);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (globs[i]->Match(e.name)) next.push_back(join(e.name));
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  return current;
}

Result<bool> FileSystem::Exists(const std::string& path) {
  auto st = Stat(path);
  if (st) return true;
  if (Is(st.error(), ErrNotExist)) return false;
  return Fail(st.error());
}

namespace {

Result<std::string> readOpened(std::unique_ptr<File> f);

}  // namespace

Result<std::string> FileSystem::ReadFile(const std::string& path) {
  auto f = OpenFile(path, O_RDONLY, 0);
  if (!f) return Fail(f.error());
  return readOpened(std::move(*f));
}

Result<std::string> FileSystem::ReadRegularFile(const std::string& path) {
  const auto notRegular = [&] { return Fail(Errorf("open {}: not a regular file", path)); };
  // An open alone may act on a device, so only what looks regular is
  // opened; what is swapped in after this look is caught on the open file.
  // A path that cannot be examined fails at the open below, as ReadFile's.
  if (auto seen = Stat(path); seen && !seen->IsRegular()) return notRegular();
  // Non-blocking, so that a FIFO swapped in cannot hold the open until a
  // writer comes; a regular file reads the same either way.
  auto f = OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!f) return Fail(f.error());
  auto opened = (*f)->Stat();
  if (!opened) return Fail(opened.error());
  if (!opened->IsRegular()) return notRegular();
  return readOpened(std::move(*f));
}

namespace {

Result<std::string> readOpened(std::unique_ptr<File> f) {
  // Read straight into the result. The size the file reports is only a
  // hint (files of /proc report 0, and a file may grow), so reading goes on
  // until the end; one byte of room past the hint lets that last read need
  // no new buffer. Most files the suite reads are a few hundred bytes, and
  // every fresh page costs time at each program start.
  std::size_t want = 4096;
  if (auto info = f->Stat(); info && info->size > 0) want = static_cast<std::size_t>(info->size) + 1;
  std::string out;
  for (;;) {
    std::size_t have = out.size();
    std::size_t room = out.capacity() - have;
    if (room == 0) room = want;
    out.resize(have + room);
    auto n = f->Read(std::span<char>(out.data() + have, room));
    if (!n) return Fail(n.error());
    out.resize(have + *n);
    if (*n == 0) break;
    if (*n == room && want < (std::size_t{1} << 20)) want *= 2;
  }
  if (auto c = f->Close(); !c) return Fail(c.error());
  return out;
}

}  // namespace

Status FileSystem::WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f) return Fail(f.error());
  auto w = (*f)->Write(data);
  auto c = (*f)->Close();
  if (!w) return w;
  return c;
}

Result<std::unique_ptr<File>> FileSystem::CreateTemp(const std::string& dir, std::string_view prefix) {
  std::string parent = tempParent(dir);
  for (int attempt = 0;; ++attempt) {
    std::string path = JoinPath(parent, fmt::format("{}{}", prefix, randomDigits()));
    auto f = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f || !Is(f.error(), ErrExist) || attempt >= 10000) return f;
  }
}

Result<std::string> FileSystem::MkdirTemp(const std::string& dir, std::string_view prefix) {
  std::string parent = tempParent(dir);
  for (int attempt = 0;; ++attempt) {
    std::string path = JoinPath(parent, fmt::format("{}{}", prefix, randomDigits()));
    auto m = Mkdir(path, 0700);
    if (m) return path;
    if (!Is(m.error(), ErrExist) || attempt >= 10000) return Fail(m.error());
  }
}

}  // namespace rigkit::util
