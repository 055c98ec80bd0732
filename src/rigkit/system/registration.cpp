/*
 * Decides whether a host about to be registered is one that is registered already. Hostnames and
 * locality are compared first; then each host gets a fingerprint, the SHA-256 of its sorted ssh
 * host keys, and equal fingerprints mean the same machine unless both are separate tar installs.
 * CheckNewHost does this in parallel and returns a CheckedHost, which CheckAgain later holds
 * against a newer list, fingerprinting just the registrations not compared before. A host whose
 * fingerprint cannot be had causes a warning and is let through.
 */
#include "rigkit/system/registration.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "io/manager.h"
#include "util/commander/stream.h"
#include "util/libcrypto.h"
#include "util/parallel.h"

namespace rigkit::system {

namespace {

bool human(io::Manager& io) { return io.GetFormat() == io::output::Format::Human; }

// The text is masked before it is encoded: a secret holding a quote or a
// backslash no longer matches once JSON has escaped it.
void defaultJSONWarning(io::Manager& io, std::string_view warning) {
  nlohmann::ordered_json j;
  j["warning"] = io.Masked(warning);
  // DEL is the one control the encoder leaves bare, and the terminal's
  // escape of it is none of JSON's: it gets JSON's own.
  std::string text;
  // With the replace handler, invalid UTF-8 in the text becomes a replacement character; the
  // default handler would throw. The indent of -1 keeps the object on one line.
  for (char c : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
    if (c == '\x7f') {
      text += "\\u007f";
    } else {
      text += c;
    }
  }
  (void)io.WriteErrorLine(text + "\n");
}

// A skipped host-key comparison must never go unnoticed: in human format
// the warning is a line of output, in JSON format it goes to standard error
// so that standard output stays one document.
void warnFingerprint(io::Manager& io, const JSONWarningSink& sink, const std::string& hostname,
                     const Error& err) {
  std::string text = fmt::format(
      "failed to calculate unique fingerprint for host {}, skipping host-key based uniqueness check; please "
      "ensure that all registered hosts are unique; error = {}",
      hostname, err.What());
  if (human(io)) {
    (void)io.Writef("{}\n", text);
  } else if (io.GetFormat() == io::output::Format::JSON) {
    // The sink receives text that is already masked, whereas defaultJSONWarning does its own
    // masking.
    if (sink) {
      sink(io.Masked(text));
    } else {
      defaultJSONWarning(io, text);
    }
  }
}

// Without credentials the port is 0, which SSHKeyscan takes as "pass no -p", leaving ssh-keyscan
// its default port.
int portOf(const Host& h) {
  auto c = h.GetCredentials();
  return c ? c->Port : 0;
}

// Two empty values do not count as equal: an unset path says nothing about whether two hosts share
// it.
bool bothSetAndEqual(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a == b; }

}  // namespace

Result<std::string> SSHKeyscan(const Context& ctx, const util::commander::Commander& exec,
                               const std::string& hostname, int port) {
  // ssh-keyscan takes every word after the first host name as one more host
  // name, so the port has to come before it.
  std::vector<std::string> args{"-H"};
  if (port != 0) {
    args.emplace_back("-p");
    args.push_back(std::to_string(port));
  }
  args.push_back(hostname);
  auto out = std::make_shared<util::commander::BufferWriter>();
  // Standard error is kept apart so that diagnostics never mix with the keys; it is used only in
  // the failure message.
  auto err = std::make_shared<util::commander::BufferWriter>();
  auto cmd = exec(ctx, "ssh-keyscan", args);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto res = cmd->Run();
  if (!res.ok()) {
    return Fail(Wrapf(res.error(), "ssh-keyscan against host {} failed. STDERR: {}", hostname, err->Contents()));
  }
  return out->Contents();
}

// Keeps the third field of each line, the key itself: "|1|salt|hash ssh-ed25519 AAAA" gives
// "AAAA". The first field cannot be used, since -H hashes the host name with a random salt and it
// differs on every scan. Lines with fewer than three fields are skipped.
std::vector<std::string> GetKeys(const std::string& keyscanOutput) {
  std::vector<std::string> keys;
  std::istringstream lines(keyscanOutput);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string f1, f2, f3;
    if (fields >> f1 >> f2 >> f3) keys.push_back(f3);
  }
  // Keys may arrive in any order, and the digest depends on order, so without sorting one host
  // could get two fingerprints.
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<std::string> GetHostFingerprint(const Context& ctx, const util::commander::Commander& exec,
                                       const std::string& hostname, int port) {
  auto out = SSHKeyscan(ctx, exec, hostname, port);
  if (!out) return Fail(out.error());
  auto keys = GetKeys(*out);
  // Without this test, all hosts that returned no keys would share the digest of empty input and
  // look like duplicates of one another.
  if (keys.empty()) return Fail(Errorf("host {} does not have ssh host keys", hostname));

  auto crypto = util::Crypto();
  if (!crypto) return Fail(crypto.error());
  const util::LibCrypto& c = **crypto;
  // The context is freed by the library's own function on every return path, including the error
  // returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(c.EVP_MD_CTX_free)> md(c.EVP_MD_CTX_new(), c.EVP_MD_CTX_free);
  if (!md || c.EVP_DigestInit_ex(md.get(), c.EVP_sha256(), nullptr) != 1) {
    return Fail(Errorf("could not start a SHA-256 digest"));
  }
  for (const auto& k : keys) {
    if (c.EVP_DigestUpdate(md.get(), k.data(), k.size()) != 1) return Fail(Errorf("SHA-256 digest failed"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c.EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Fail(Errorf("SHA-256 digest failed"));
  std::string hex;
  hex.reserve(len * 2);
  // Two hex digits per byte, zero-padded, so the 32-byte digest becomes 64 characters and byte
  // 0x0a is written "0a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Tells whether two hosts with the same keys may both be registered, as two tar installs on one
// machine. Both need an install directory and these must differ; a dravinctl or configuration path
// that both set must differ too. Directories /opt/a and /opt/b with no other paths set give true;
// add the same dravinctl path to both and it is false.
bool isTarAndConfiguredSeparately(const Host& a, const Host& b) {
  if (a.TarInstallDir().empty() || b.TarInstallDir().empty()) return false;
  if (a.TarInstallDir() == b.TarInstallDir()) return false;
  if (bothSetAndEqual(a.DravinctlPath(), b.DravinctlPath())) return false;
  if (bothSetAndEqual(a.DravinctlConfigPath(), b.DravinctlConfigPath())) return false;
  return true;
}

Status parallelCheck(const Context& ctx, io::Manager& io, const util::Channel<Verdict>& verdicts,
                     std::stop_token finished) {
  (void)io.Spin("Performing host checks");
  // Receive waits on a single token, so this source merges the two reasons to stop waiting. A
  // callback registered after its token was already stopped runs at once, so an early finish or
  // cancellation is not missed.
  std::stop_source wake;
  std::stop_callback onFinished(finished, [&wake] { wake.request_stop(); });
  std::stop_callback onCtx(ctx.Token(), [&wake] { wake.request_stop(); });
  for (;;) {
    auto v = verdicts.Receive(wake.get_token());
    if (v) {
      // A passing verdict just leads to the next one. The first failing verdict ends the check
      // without waiting for the hosts still being compared.
      if (v->has_value()) continue;
      if (human(io)) (void)io.Fail("Host check failed.");
      return Fail(v->error());
    }
    // Nothing queued and woken. An ended context comes first: the executor
    // skips the units it had not started, so its end alone would not mean
    // that every host was compared.
    if (ctx.Done()) {
      Status err = ctx.Err();
      // Should the context report no error although it is done, ErrCanceled stands in, so this
      // branch can never return success.
      Error e = err ? ErrCanceled : err.error();
      if (human(io)) (void)io.Fail(fmt::format("Aborting ({})", e.What()));
      return Fail(e);
    }
    // Reached only when no verdict was queued, so a duplicate found by the last unit is reported
    // before success can be.
    if (finished.stop_requested()) {
      if (human(io)) (void)io.Succeed("Successfully performed host check. No duplicate hosts found.");
      return Ok();
    }
  }
}

FingerprintSource KeyscanFingerprints(const util::commander::Commander& exec) {
  // The commander is captured by copy, so the returned function does not depend on the caller's
  // reference staying valid.
  return [exec](const Context& ctx, const Host& host) {
    return GetHostFingerprint(ctx, exec, host.Hostname(), portOf(host));
  };
}

Status HostExists(const Context& ctx, io::Manager& io, const util::commander::Commander& exec, int workers,
                  const HostPtr& newHost, const HostList& registered, const JSONWarningSink& jsonWarnings) {
  return HostExists(ctx, io, workers, newHost, registered, KeyscanFingerprints(exec), jsonWarnings);
}

Status HostExists(const Context& ctx, io::Manager& io, int workers, const HostPtr& newHost,
                  const HostList& registered, const FingerprintSource& fingerprintOf,
                  const JSONWarningSink& jsonWarnings) {
  // Runs the full check and discards the CheckedHost; callers that mean to use CheckAgain need
  // CheckNewHost instead.
  auto checked = CheckNewHost(ctx, io, workers, newHost, registered, fingerprintOf, jsonWarnings);
  if (!checked) return Fail(checked.error());
  return Ok();
}

namespace {

// Needs no contact with any host. It knows no tar exception: a second tar install under the same
// hostname is refused here, before isTarAndConfiguredSeparately is ever asked.
Status cheapChecks(const Host& newHost, const HostList& registered) {
  for (const auto& h : registered) {
    if (newHost.IsLocal() && h->IsLocal()) return Fail(Errorf("existing local host found: {}", h->Hostname()));
    if (newHost.Hostname() == h->Hostname()) return Fail(Errorf("duplicate hostname: {}", h->Hostname()));
  }
  return Ok();
}

Error sameKeys(const Host& newHost, const Host& registered) {
  return Errorf("host {} has the same ssh host keys as {}, rigkit doesn't support registering the same host twice",
                newHost.Hostname(), registered.Hostname());
}

bool sameCredentials(const Host& a, const Host& b) {
  auto ca = a.GetCredentials(), cb = b.GetCredentials();
  // Two hosts without credentials match; if only one lacks them, they differ.
  if (!ca || !cb) return !ca && !cb;
  return ca->Port == cb->Port && ca->Username == cb->Username && ca->Host == cb->Host &&
         ca->IdentityFile == cb->IdentityFile;
}

// The same registration: whatever decided the check's verdict on it
// (hostname, address, paths) is unchanged.
bool sameRegistration(const Host& a, const Host& b) {
  return a.Hostname() == b.Hostname() && a.IsLocal() == b.IsLocal() && sameCredentials(a, b) &&
         a.DravinctlPath() == b.DravinctlPath() && a.DravinctlConfigPath() == b.DravinctlConfigPath() &&
         a.TarInstallDir() == b.TarInstallDir() && a.TarInstallState() == b.TarInstallState();
}

}  // namespace

Result<CheckedHost> CheckNewHost(const Context& ctx, io::Manager& io, const util::commander::Commander& exec,
                                 int workers, const HostPtr& newHost, const HostList& registered,
                                 const JSONWarningSink& jsonWarnings) {
  return CheckNewHost(ctx, io, workers, newHost, registered, KeyscanFingerprints(exec), jsonWarnings);
}

Result<CheckedHost> CheckNewHost(const Context& ctx, io::Manager& io, int workers, const HostPtr& newHost,
                                 const HostList& registered, const FingerprintSource& fingerprintOf,
                                 const JSONWarningSink& jsonWarnings) {
  CheckedHost checked{.host = newHost,
                      .compared = registered,
                      .fingerprint = std::nullopt,
                      .fingerprintOf = fingerprintOf,
                      .jsonWarnings = jsonWarnings};
  // With nothing to compare against, no host is contacted and the fingerprint stays unset, which
  // CheckAgain reads as "not yet taken".
  if (registered.empty()) return checked;
  if (auto st = cheapChecks(*newHost, registered); !st) return Fail(st.error());

  auto own = fingerprintOf(ctx, *newHost);
  // Stored before it is tested, so that a failed attempt is remembered as well: CheckAgain then
  // neither retries it nor repeats the warning.
  checked.fingerprint = own;
  if (!own) {
    warnFingerprint(io, jsonWarnings, newHost->Hostname(), own.error());
    return checked;
  }
  const std::string fingerprint = *own;

  // The queue has room for every verdict, and it is closed when the check
  // returns, so a unit that finishes late never waits on anyone.
  util::Channel<Verdict> verdicts;
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(registered.size());
  for (const auto& h : registered) {
    units.push_back([&io, &jsonWarnings, &fingerprintOf, verdicts, fingerprint, newHost, h](const Context& uctx) {
      auto fp = fingerprintOf(uctx, *h);
      if (!fp) {
        warnFingerprint(io, jsonWarnings, h->Hostname(), fp.error());
        // A host that could not be fingerprinted counts as passed, after its warning; a failing
        // verdict here would block every registration while one old host is unreachable.
        verdicts.Send(Ok());
        return;
      }
      if (*fp == fingerprint && !isTarAndConfiguredSeparately(*newHost, *h)) {
        verdicts.Send(Fail(sameKeys(*newHost, *h)));
        return;
      }
      verdicts.Send(Ok());
    });
  }
  // The units start here, and this thread turns to reading their verdicts. The token tells
  // parallelCheck when no more units will run.
  auto done = util::ParallelExecuteWithCancel(ctx, workers, std::move(units));
  Status outcome = parallelCheck(ctx, io, verdicts, done.Token());
  verdicts.Close();
  if (!outcome) return Fail(outcome.error());
  return checked;
}

Status CheckAgain(const Context& ctx, io::Manager& io, const CheckedHost& checked, const HostList& current) {
  // Marks the error as a duplicate, so callers can tell it from a cancelled context, which is
  // returned without this detail.
  auto duplicate = [](const Error& e) { return Fail(e.WithDetail(DuplicateHost{})); };
  const Host& newHost = *checked.host;
  // Covers the whole current list, including hosts compared earlier, since it costs no connection.
  if (auto st = cheapChecks(newHost, current); !st) return duplicate(st.error());

  HostList newcomers;
  for (const auto& h : current) {
    // Known means unchanged in every compared setting. A host that kept its name but changed, say,
    // its port counts as a newcomer and is fingerprinted again.
    bool known = std::any_of(checked.compared.begin(), checked.compared.end(),
                             [&h](const HostPtr& c) { return sameRegistration(*c, *h); });
    if (!known) newcomers.push_back(h);
  }
  if (newcomers.empty()) return Ok();

  // The check saw an empty registry and took no fingerprint of its own.
  Result<std::string> own = checked.fingerprint ? *checked.fingerprint : checked.fingerprintOf(ctx, newHost);
  if (!own) {
    // The warning is given only if the fingerprint was tried just now; a stored failure was
    // already reported by CheckNewHost.
    if (!checked.fingerprint) warnFingerprint(io, checked.jsonWarnings, newHost.Hostname(), own.error());
    return Ok();
  }
  for (const auto& h : newcomers) {
    // These hosts are compared one after another, so the context is tested before each one, and
    // its error ends the loop before another host is contacted.
    if (auto live = ctx.Err(); !live) return live;
    auto fp = checked.fingerprintOf(ctx, *h);
    if (!fp) {
      warnFingerprint(io, checked.jsonWarnings, h->Hostname(), fp.error());
      continue;
    }
    if (*fp == *own && !isTarAndConfiguredSeparately(newHost, *h)) return duplicate(sameKeys(newHost, *h));
  }
  return Ok();
}

}  // namespace rigkit::system
