/*
 * Runs dravinctl on a host and turns what it prints into values or errors. Subcommands go through
 * exec, which puts the default arguments before the caller's and returns standard output, or an
 * error with masked detail. Version-dependent callers go through getAPIVersion, which asks the
 * program at most until an answer is cached. Passwords go through encryptPassword, which fetches
 * the host's key, seals the text and registers each secret with the hide function before handing
 * the result back. Copies of a client share the version and key caches through shared pointers.
 */
#include "dravinctl/client/client.h"

#include "dravinctl/outputv1/api_version.h"
#include "dravinctl/outputv1/secure.h"
#include "io/secret_mask.h"
#include "rigkit/system/connection/connection.h"
#include "util/commander_util/lookpath.h"
#include "util/encrypt.h"
#include "util/text.h"

namespace rigkit::dravinctl::client {

// The body reads configPath_, since the config_path parameter has been moved from by then. A
// version of 0 means "not asked yet", and sharedAPIVersion_ stays null until ShareAPIVersion is
// called.
Client::Client(util::commander::Commander comm, std::string binary_path, std::string config_path, HideFunc hide)
    : comm_(std::move(comm)),
      binaryPath_(binary_path.empty() ? "dravinctl" : std::move(binary_path)),
      configPath_(std::move(config_path)),
      defaultArgs_{"--json", "--yes"},
      hide_(std::move(hide)),
      apiVersion_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      secureKey_(std::make_shared<KeyCache>()) {
  if (!configPath_.empty()) {
    defaultArgs_.push_back("--config");
    defaultArgs_.push_back(configPath_);
  }
}

Client newClient(util::commander::Commander comm, std::string binary_path, std::string config_path, HideFunc hide) {
  return Client(std::move(comm), std::move(binary_path), std::move(config_path), std::move(hide));
}

Client Client::New(util::commander::Commander comm, Config config, HideFunc hide) {
  return newClient(std::move(comm), std::move(config.BinaryPath), std::move(config.ConfigPath), std::move(hide));
}

Client Client::New(const system::connection::Connection& conn, Config config, HideFunc hide) {
  return New(conn.Commander(), std::move(config), std::move(hide));
}

// The binary path comes back with its default filled in: a client made from an empty BinaryPath
// returns "dravinctl", so the result does not compare equal to the Config it was built from.
Config Client::GetConfig() const { return Config{binaryPath_, configPath_}; }

std::vector<std::string> Client::CommandLine(const Config& config, const std::vector<std::string>& args) {
  // A throwaway client with no runner applies the same defaults as a real one; nothing is
  // executed. With both paths empty and args {"env"}, the line is dravinctl --json --yes env.
  Client c(nullptr, config.BinaryPath, config.ConfigPath, nullptr);
  std::vector<std::string> line{c.binaryPath_};
  line.insert(line.end(), c.defaultArgs_.begin(), c.defaultArgs_.end());
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

Result<bool> Client::BinaryExists(const Context& ctx) const {
  auto path = util::commander_util::CmdLookPath(ctx, comm_, binaryPath_);
  if (!path) {
    if (util::commander_util::IsProgramNotFound(path.error())) return false;
    return Fail(path.error());
  }
  return !path->empty();
}

Result<std::string> Client::exec(const Context& ctx, const std::vector<std::string>& args) const {
  std::vector<std::string> full = defaultArgs_;
  full.insert(full.end(), args.begin(), args.end());
  util::commander::Captured run = util::commander::RunCaptured(ctx, comm_, binaryPath_, full);
  if (!run.result.ok()) {
    std::string detail = util::TrimSpace(run.stderr_text);
    // When standard error is blank, standard output takes its place, still under the "stderr:"
    // label.
    if (detail.empty()) detail = util::TrimSpace(run.stdout_text);
    // dravinctl may quote the statement it ran, secrets and all.
    return Fail(Errorf("error running dravinctl: {}\nstderr: {}", run.result.error().What(), io::MaskSecrets(detail)));
  }
  return std::move(run.stdout_text);
}

namespace {

// The answer of `api-version`, none when the run or its answer failed.
std::optional<std::uint64_t> askAPIVersion(const Result<std::string>& out) {
  if (!out) return std::nullopt;
  outputv1::APIVersion v;
  if (!v.UnmarshalJSON(*out)) return std::nullopt;
  return v.Version;
}

}  // namespace

std::uint64_t Client::APIVersion(const Context& ctx) const {
  return askAPIVersion(exec(ctx, {"api-version"})).value_or(1);
}

void Client::ShareAPIVersion(std::shared_ptr<std::atomic<std::uint64_t>> cell) { sharedAPIVersion_ = std::move(cell); }

std::uint64_t Client::getAPIVersion(const Context& ctx) const {
  // The client's own cache is read before the shared cell, so a value already held here wins over
  // a cell attached later.
  std::uint64_t v = apiVersion_->load();
  if (v != 0) return v;
  if (sharedAPIVersion_) {
    v = sharedAPIVersion_->load();
    if (v != 0) return v;
  }
  auto asked = askAPIVersion(exec(ctx, {"api-version"}));
  // A failed answer counts as 1 for this client only: the other clients of
  // the host ask for themselves.
  if (!asked) {
    // Later calls by this client and its copies now return 1 without running dravinctl again, even
    // if the shared cell is filled afterwards.
    apiVersion_->store(1);
    return 1;
  }
  (sharedAPIVersion_ ? sharedAPIVersion_ : apiVersion_)->store(*asked);
  return *asked;
}

Result<std::string> Client::encryptPassword(const Context& ctx, const std::string& password, bool upsert) const {
  if (!hide_) {
    return Fail(Wrap(Error("no secret filter is set for this client, so a password cannot be passed to dravinctl"),
                     "failed to encrypt password"));
  }
  // The plain text is registered first, so that even a failure that quotes
  // it cannot show it.
  hide_({password});
  std::optional<std::string> known;
  {
    // The key is copied out so that the lock is not held while dravinctl runs.
    std::lock_guard lock(secureKey_->mu);
    known = secureKey_->key;
  }
  // A cached key is used whatever `upsert` says; the flag matters only for the first fetch.
  Result<std::string> key = known ? Result<std::string>(*known) : upsert ? UpsertSecureKey(ctx) : PrintSecureKey(ctx);
  if (!key) return Fail(Wrap(key.error(), "failed to encrypt password"));
  hide_({outputv1::base64EncodedBytes{*key}.MarshalText()});
  auto sealed = util::Encrypt(password, *key, util::Cipher::AES256);
  if (!sealed) return Fail(Wrap(sealed.error(), "failed to encrypt password"));
  hide_({*sealed});
  // The key is cached only once it has sealed a password. Two callers may both get here after
  // fetching it; the later one overwrites the cache.
  if (!known) {
    std::lock_guard lock(secureKey_->mu);
    secureKey_->key = *key;
  }
  return sealed;
}

Result<std::string> Client::PrintSecureKey(const Context& ctx) const {
  auto out = exec(ctx, {"print-secure-key"});
  if (!out) return Fail(out.error());
  outputv1::SecureKey k;
  if (Status st = k.UnmarshalJSON(*out); !st) return Fail(st.error());
  return std::move(k.Secure.Bytes);
}

Result<std::string> Client::UpsertSecureKey(const Context& ctx) const {
  auto out = exec(ctx, {"upsert-secure-key"});
  if (!out) return Fail(out.error());
  outputv1::SecureKey k;
  if (Status st = k.UnmarshalJSON(*out); !st) return Fail(st.error());
  return std::move(k.Secure.Bytes);
}

}  // namespace rigkit::dravinctl::client
